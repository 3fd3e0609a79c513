// Execution contexts.
#include "exec_utl.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "err_utl.h"
#include "mem_alloc.h"
#include "mem_utl.h"
#include "os_linux.h"

static constexpr char kModule[] = "exec_utl";

static constexpr int kTextSize = 1024;

// The context a buffer or log sink belongs to, kept in its user bytes.
static EXEC* _exec_of(const void* user)
{
    EXEC* exec;
    memcpy(&exec, user, sizeof(exec));
    return exec;
}

// Hands bytes to the output function as NUL-terminated pieces of at most
// the area's size, copied to a local buffer: nothing is ever written behind
// the caller's bytes, nor into the context's area.
static void _exec_out_pieces(EXEC* exec, const char* data, uint32_t length)
{
    char piece[EXEC_BUF_SIZE + 1];
    for (uint32_t at = 0; at < length;) {
        uint32_t n = std::min<uint32_t>(length - at, EXEC_BUF_SIZE);
        memcpy(piece, data + at, n);
        piece[n] = '\0';
        exec->out(exec, piece);
        at += n;
    }
}

// Hands flushed bytes to the output function as NUL-terminated text. Bytes
// pending in the context's own area are terminated in its spare byte; a
// large write that bypassed the area goes out in pieces.
static void _exec_flush(const char* data, uint32_t length, void* user)
{
    EXEC* exec = _exec_of(user);
    if (!exec->out) {
        return;
    }
    const char* area = exec->buf.data;
    if (area && data == area && length <= exec->buf.capacity) {
        exec->buf.data[length] = '\0';
        exec->out(exec, area);
        return;
    }
    _exec_out_pieces(exec, data, length);
}

// The log mirror. On the thread whose current context this is, the line
// joins what the owner has pending and everything is flushed, so the output
// keeps the order of the writes. Any other thread leaves the buffer alone
// (the context has no lock and its buffer belongs to its own thread) and
// hands the line straight to the output function, in pieces of the area's
// size.
static void _exec_log_sink(const char* text, void* user, uint32_t /*matched*/)
{
    EXEC* exec = _exec_of(user);
    if (OS_GetCurExec() == exec) {
        BUFFER_WriteStr(&exec->buf, text);
        BUFFER_Flush(&exec->buf);
    } else if (exec->out) {
        _exec_out_pieces(exec, text, (uint32_t)strlen(text));
    }
}

static int _exec_free(DEFER_NODE* node)
{
    EXEC* exec = reinterpret_cast<EXEC*>(reinterpret_cast<char*>(node) - offsetof(EXEC, release));
    BUFFER_FreeBuf(&exec->buf);
    MEM_Free(exec, kModule, __LINE__);
    return 0;
}

EXEC* EXEC_Create(EXEC_OUT_FN out, EXEC_CTRL_FN ctrl)
{
    EXEC* exec = (EXEC*)MEM_Malloc(sizeof(EXEC), kModule, __LINE__);
    if (!exec) {
        return nullptr;
    }
    memset(exec, 0, sizeof(*exec));
    exec->out = out;
    exec->ctrl = ctrl;
    BUFFER_Init(&exec->buf);
    if (BUFFER_AllocBuf(&exec->buf, EXEC_BUF_SIZE) != 0) {
        MEM_Free(exec, kModule, __LINE__);
        return nullptr;
    }
    uint8_t user[BUFFER_USER_SIZE] = {};
    memcpy(user, &exec, sizeof(exec));
    BUFFER_SetOutput(&exec->buf, _exec_flush, user);
    return exec;
}

int EXEC_Delete(EXEC* exec)
{
    if (!exec) {
        ERR_Set(ERR_NULL_PARAM, nullptr, kModule, "EXEC_Delete", 106);
        return ERR_NULL_PARAM;
    }
    LOG_DelSink(exec->mirror);
    exec->mirror = nullptr;
    OS_ClearCurExec(exec);
    // A log line on another thread may still be inside the mirror.
    LOG_DeferFree(&exec->release, _exec_free);
    return 0;
}

void EXEC_SetUser(EXEC* exec, uint32_t index, uint64_t value)
{
    if (index >= EXEC_USER_WORDS) {
        LOG_Warning(kModule, 133, "Out of range");
        return;
    }
    if (exec) {
        exec->user[index] = value;
    }
}

uint64_t EXEC_GetUser(EXEC* exec, uint32_t index)
{
    if (index >= EXEC_USER_WORDS) {
        LOG_Warning(kModule, 144, "Out of range");
        return 0;
    }
    return exec ? exec->user[index] : 0;
}

void EXEC_Write(const char* text)
{
    EXEC* exec = OS_GetCurExec();
    if (exec) {
        BUFFER_WriteStr(&exec->buf, text);
    }
}

int EXEC_Printf(const char* format, ...)
{
    EXEC* exec = OS_GetCurExec();
    if (!exec) {
        return 0;
    }
    char text[kTextSize];
    va_list ap;
    va_start(ap, format);
    VORN_Vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    EXEC_Write(text);
    return 0;
}

int EXEC_Flush()
{
    EXEC* exec = OS_GetCurExec();
    return exec ? BUFFER_Flush(&exec->buf) : 0;
}

int EXEC_Ctrl(uintptr_t ignored, ...)
{
    EXEC* exec = OS_GetCurExec();
    if (!exec || !exec->ctrl) {
        return 0;
    }
    va_list ap;
    va_start(ap, ignored);
    int rc = exec->ctrl(exec, ap);
    va_end(ap);
    return rc;
}

void EXEC_DumpHex(const void* data, int length) { MEM_PrintHex(data, length, EXEC_Write); }

void EXEC_PrintErr(const char* prefix)
{
    char text[kTextSize];
    ERR_Format(text, sizeof(text));
    if (prefix) {
        EXEC_Printf("%s %s \r\n", prefix, text);
    } else {
        EXEC_Printf("%s \r\n", text);
    }
}

int EXEC_TM()
{
    EXEC* exec = OS_GetCurExec();
    if (!exec) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "EXEC_TM", 199);
        return ERR_ERROR;
    }
    if (exec->mirror) {
        return 0;
    }
    uint8_t user[LOG_SINK_USER_SIZE] = {};
    memcpy(user, &exec, sizeof(exec));
    exec->mirror = LOG_AddSink(_exec_log_sink, user, (int32_t)LOG_LEVEL_ALL);
    if (!exec->mirror) {
        ERR_Set(ERR_NO_RESOURCE, nullptr, kModule, "EXEC_TM", 205);
        return ERR_NO_RESOURCE;
    }
    return 0;
}

int EXEC_NoTM()
{
    EXEC* exec = OS_GetCurExec();
    if (!exec) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "EXEC_NoTM", 218);
        return ERR_ERROR;
    }
    LOG_DelSink(exec->mirror);
    exec->mirror = nullptr;
    return 0;
}
