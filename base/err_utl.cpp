// Error record and error codes.
#include "err_utl.h"

#include <array>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// Indexed by the negated error code: code 0 gives "OK" and code -8 gives "Out of range", so the 42
// texts cover codes 0 down to -41.
constexpr std::array<const char*, 42> kErrText = {
    "OK", "Error", "No such", "Already exist", "Bad ptr", "Can not open",
    "Wrong file", "Not support", "Out of range", "Time out", "No memroy",
    "Null param", "No resource", "Bad params", "No permit", "Full", "Empty",
    "Pause", "Stop", "Continue", "Not found", "Not complete",
    "Can not connect", "Conflict", "Too long", "Too small", "Bad request",
    "Try again", "Can not write", "Not ready", "Already processed",
    "Peer closed", "Not matched", "Verify failed", "Not init",
    "Ref not zero", "Busy", "Parse failed", "Reach max", "Stolen",
    "Quit app", "Force quit app",
};

// Zero-initialised per thread; no constructor runs.
thread_local ERR_RECORD g_err;

// The file, line and code of the record, in that order.
constexpr char kCodeLine[] = "ErrCode: %s(%d):%d \r\n";
constexpr char kInfoLine[] = "ErrInfo: %s \r\n";

}  // namespace

// Overwrites the calling thread's record. Info longer than ERR_INFO_SIZE - 1 characters is cut,
// and the zero-filled copy keeps the stored text terminated.
void ERR_Set(int code, const char* info, const char* file, const char* function, int line)
{
    // info may point into the record itself (ERR_GetInfo()); copy before
    // the field is emptied.
    char copy[ERR_INFO_SIZE] = {0};
    if (info) {
        size_t n = strnlen(info, ERR_INFO_SIZE - 1);
        memmove(copy, info, n);
    }
    g_err.file = file;
    g_err.function = function;
    g_err.line = line;
    g_err.code = code;
    memcpy(g_err.info, copy, sizeof(copy));

    // Only bit 0 of flags turns printing on, and a zero code is stored without printing.
    if (code != 0 && (g_err.flags & 1)) {
        ERR_Print();
    }
}

void ERR_SetPrintFlag(int on)
{
    // Other flag bits are kept, and only the low bit of on counts: on = 2 turns printing off.
    g_err.flags = (uint8_t)((g_err.flags & ~1u) | (on & 1));
}

// Flags are left as they are, so the print setting outlives a clear.
void ERR_Clear()
{
    g_err.file = nullptr;
    g_err.function = nullptr;
    g_err.info[0] = '\0';
    g_err.line = 0;
    g_err.code = 0;
}

const char* ERR_GetFile() { return g_err.file ? g_err.file : "null"; }
int ERR_GetLine() { return g_err.line; }
int ERR_GetCode() { return g_err.code; }

const char* ERR_GetInfo()
{
    // An empty info falls back to the code's text. An unknown code gives "", which the printers
    // then skip.
    return g_err.info[0] ? g_err.info : ERR_CodeToStr(g_err.code);
}

const char* ERR_CodeToStr(int code)
{
    // With 42 texts, -41 is the lowest accepted code; -42 or any positive code gives "".
    if (code > 0 || code < -(int)(kErrText.size() - 1)) {
        return "";
    }
    return kErrText[-code];
}

void ERR_PrintBy(ERR_PRINT_FUNC print)
{
    // A line of 0, as after ERR_Clear, means no location, so only the info line is printed.
    if (g_err.line != 0) {
        print(kCodeLine, ERR_GetFile(), g_err.line, g_err.code);
    }
    const char* info = ERR_GetInfo();
    if (info[0]) {
        print(kInfoLine, info);
    }
}

static int _err_print_stderr(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

static int _err_print_stderr(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(stderr, format, ap);
    va_end(ap);
    return n;
}

void ERR_Print() { ERR_PrintBy(_err_print_stderr); }

void ERR_PrintInfo()
{
    const char* info = ERR_GetInfo();
    if (info[0]) {
        fprintf(stderr, kInfoLine, info);
    }
}

// Builds the same two lines as ERR_PrintBy into buffer and returns buffer, even when the text was
// cut.
char* ERR_Format(char* buffer, int size)
{
    if (!buffer || size <= 0) {
        return buffer;
    }
    buffer[0] = '\0';
    int used = 0;
    if (g_err.line != 0) {
        used = snprintf(buffer, (size_t)size, kCodeLine, ERR_GetFile(), g_err.line, g_err.code);
        if (used < 0) {
            buffer[0] = '\0';
            return buffer;
        }
        // snprintf returns the length it wanted to write; at size or more, buffer + used would
        // point past the end.
        if (used >= size) {
            return buffer;  // first line was cut; no room for the second
        }
    }
    const char* info = ERR_GetInfo();
    if (info[0]) {
        // Appends behind the first line, in the space that is left.
        snprintf(buffer + used, (size_t)(size - used), kInfoLine, info);
    }
    return buffer;
}
