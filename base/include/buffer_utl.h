// A write-through output buffer: bytes gather in a fixed data area and go
// to a flush function when the area would fill, when the owner flushes, or
// directly when one write is at least as large as the area. Output order
// is always kept.
#pragma once

#include <stdint.h>

#include "sprintf_utl.h"

#define BUFFER_USER_SIZE 32

// Receives data[0 .. length) and the buffer's user bytes. When data is the
// buffer's own area, data[length] may be written (an owned area has one
// spare byte behind its capacity).
typedef void (*BUFFER_FLUSH_FN)(const char* data, uint32_t length, void* user);

enum {
    BUFFER_F_OWNED = 1,   // the area was allocated by the buffer and is freed by it
};

struct BUFFER {
    BUFFER_FLUSH_FN fn;
    uint8_t user[BUFFER_USER_SIZE];
    uint32_t capacity;
    uint32_t used;        // bytes pending, at most capacity - 1
    uint8_t flags;        // BUFFER_F_*
    char* data;
};

void BUFFER_Init(BUFFER* buf);
// An owned area of capacity + 1 bytes; 0, or -10 (recorded). Pending bytes
// of an earlier area are flushed first.
int BUFFER_AllocBuf(BUFFER* buf, uint32_t capacity);
// Attaches the caller's area (not owned). Pending bytes of the old area are
// flushed first; an owned old area is then freed.
void BUFFER_SetBuf(BUFFER* buf, char* data, uint32_t capacity);
// Frees an owned area (its pending bytes are dropped); a caller's area is
// left alone.
void BUFFER_FreeBuf(BUFFER* buf);
// user points at 32 bytes or is NULL.
void BUFFER_SetOutput(BUFFER* buf, BUFFER_FLUSH_FN fn, const void* user);

// 0, or -1 for a NULL buffer.
int BUFFER_Write(BUFFER* buf, const void* data, uint32_t length);
int BUFFER_WriteStr(BUFFER* buf, const char* text);
int BUFFER_WriteLine(BUFFER* buf, const void* data, int length);
int BUFFER_WriteStrLine(BUFFER* buf, const char* text);
// Lower-case hex digits, 512 bytes (1024 digits) a write.
int BUFFER_WriteHex(BUFFER* buf, const void* data, int count);
// At most 1023 characters of formatted text.
int BUFFER_Printf(BUFFER* buf, const char* format, ...) VORN_PRINTF(2, 3);
int BUFFER_Flush(BUFFER* buf);
