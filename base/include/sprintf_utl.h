// The system's own formatter: snprintf for integers, characters and texts,
// plus %pM/%pI4/%pI6 and friends that print MAC and IP addresses straight
// from their bytes. Also a compiled-format path, a bounded wrapper over the
// C library and a few character-class tests.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#define VORN_PRINTF(f, a) __attribute__((format(printf, f, a)))

// One piece of a compiled format.
struct VORN_FMT_PIECE {
    uint8_t kind;       // 0 text, 1 '*' width, 2 '*' precision, 3 char, 4 string, 5 pointer,
                        // 6 "%%", 7 unknown conversion, 8 long long, 9 unsigned long, 10 long,
                        // 11 unsigned char, 12 signed char, 13 unsigned short, 14 short,
                        // 15 unsigned int, 16 int, 17 %n, 18 size, 19 pointer difference
    uint8_t flags;      // VORN_FMT_F_*
    uint8_t base;       // 8, 10 or 16
    uint8_t len_letter; // 'h', 'H' (hh), 'l', 'L' (ll), 'z', 'Z', 't', or 255 for none
    int16_t width;      // -1 when none
    int16_t precision;  // -1 when none
    const char* text;   // where the piece starts in the format; NULL ends the list
    int32_t length;     // format characters the piece covers
};

enum {
    VORN_FMT_F_ZEROPAD = 1 << 0,
    VORN_FMT_F_SIGN = 1 << 1,
    VORN_FMT_F_PLUS = 1 << 2,
    VORN_FMT_F_SPACE = 1 << 3,
    VORN_FMT_F_LEFT = 1 << 4,
    VORN_FMT_F_SMALL = 1 << 5,
    VORN_FMT_F_SPECIAL = 1 << 6,
};

#define VORN_FMT_MAX_PIECES 127
// A caller's zeroed piece list: 127 pieces and the terminating NULL piece.
#define VORN_FMT_LIST_SIZE (VORN_FMT_MAX_PIECES + 1)

// Returns the length of the whole output, even when only part of it fit
// (held at INT32_MAX). Size 0 writes nothing and returns 0; otherwise at
// most size - 1 characters are stored and a NUL ends them. Widths and
// precisions are held at 32767.
int VORN_Vsnprintf(char* buffer, uint64_t size, const char* format, va_list args);
int VORN_Snprintf(char* buffer, int size, const char* format, ...) VORN_PRINTF(3, 4);
// Without a bound (size 0x7fffffff).
int VORN_Sprintf(char* buffer, const char* format, ...) VORN_PRINTF(2, 3);
// At most 2046 characters to standard output; returns the full length.
int VORN_Printf(const char* format, ...) VORN_PRINTF(1, 2);
// The C library's vsnprintf (no extensions); returns the characters
// actually stored, 0 when buffer is NULL, size is below 2 or the C library
// fails.
int VORN_SafeSnprintf(char* buffer, int size, const char* format, ...) VORN_PRINTF(3, 4);

// Decodes format into the caller's zeroed list of VORN_FMT_LIST_SIZE
// pieces; -8 (recorded) when it needs more than VORN_FMT_MAX_PIECES, the
// list then left as it was. The runners print what VORN_Vsnprintf prints.
int VORN_FormatCompile(VORN_FMT_PIECE* pieces, const char* format);
int VORN_FormatRunV(const VORN_FMT_PIECE* pieces, char* buffer, uint64_t size, va_list args);
int VORN_FormatSprintf(const VORN_FMT_PIECE* pieces, char* buffer, ...);
int VORN_FormatSnprintf(const VORN_FMT_PIECE* pieces, char* buffer, int size, ...);

// Tests over the counted characters of text.
bool VORN_IsNumStr(const char* text, int length);     // '-'? digit+
bool VORN_IsAlnumStr(const char* text, int length);   // letters and digits, length > 0
bool VORN_IsHostStr(const char* text, int length);    // letters, digits, '-', '.'
bool VORN_IsAllInSet(const char* text, int length, const char* set);  // NUL is a member

// Text built piece by piece in a fixed buffer. Each VORN_TextAdd formats
// behind what is already there, in the room that is left; once the buffer
// is full the text stays cut and nothing is written past its end.
struct VORN_TEXT {
    char* buf;
    int size;   // bytes in buf, NUL included
    int len;    // characters stored, always < size (when size > 0)
};

void VORN_TextInit(VORN_TEXT* text, char* buffer, int size);
int VORN_TextAdd(VORN_TEXT* text, const char* format, ...) VORN_PRINTF(2, 3);
int VORN_TextAddV(VORN_TEXT* text, const char* format, va_list args);
