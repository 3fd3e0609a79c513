// Write-through output buffer.
#include "buffer_utl.h"

#include <stdarg.h>
#include <string.h>

#include <algorithm>

#include "data2hex_utl.h"
#include "err_utl.h"
#include "mem_alloc.h"

static constexpr char kModule[] = "buffer_utl";

// Printf text is formatted into a stack array of this size, so at most 1023 characters of one call
// reach the buffer.
static constexpr int kPrintfSize = 1024;
// Hex output is made 512 bytes at a time, which needs 1024 digits plus the terminator on the
// stack.
static constexpr uint32_t kHexChunk = 512;

// With no output function set, the bytes are dropped.
static void _buffer_out(BUFFER* buf, const char* data, uint32_t length)
{
    if (buf->fn) {
        buf->fn(data, length, buf->user);
    }
}

// Hands the pending bytes on and empties the area.
static void _buffer_drain(BUFFER* buf)
{
    if (buf->used > 0 && buf->data) {
        _buffer_out(buf, buf->data, buf->used);
    }
    buf->used = 0;
}

// Only an owned area is freed; a caller's area is just forgotten. Capacity is left as it was, so
// each caller sets it afterwards.
static void _buffer_release(BUFFER* buf)
{
    if (buf->flags & BUFFER_F_OWNED) {
        MEM_Free(buf->data, kModule, __LINE__);
    }
    buf->flags &= (uint8_t)~BUFFER_F_OWNED;
    buf->data = nullptr;
}

void BUFFER_Init(BUFFER* buf)
{
    if (buf) {
        memset(buf, 0, sizeof(*buf));
    }
}

int BUFFER_AllocBuf(BUFFER* buf, uint32_t capacity)
{
    if (!buf) {
        return ERR_NULL_PARAM;
    }
    _buffer_drain(buf);
    _buffer_release(buf);
    buf->capacity = 0;
    // One byte past capacity is allocated, and a capacity of UINT32_MAX is refused as no memory.
    // On failure the old area is already gone and capacity stays 0.
    char* area = capacity < UINT32_MAX ? (char*)MEM_Malloc((size_t)capacity + 1, kModule, __LINE__) : nullptr;
    if (!area) {
        ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "BUFFER_AllocBuf", 57);
        return ERR_NO_MEMORY;
    }
    buf->data = area;
    buf->capacity = capacity;
    buf->flags |= BUFFER_F_OWNED;
    return 0;
}

void BUFFER_SetBuf(BUFFER* buf, char* data, uint32_t capacity)
{
    if (!buf) {
        return;
    }
    _buffer_drain(buf);
    _buffer_release(buf);
    buf->data = data;
    buf->capacity = data ? capacity : 0;
}

// Pending bytes in an owned area are dropped here without being handed on; only BUFFER_Flush or a
// later write passes them out.
void BUFFER_FreeBuf(BUFFER* buf)
{
    if (buf && (buf->flags & BUFFER_F_OWNED)) {
        _buffer_release(buf);
        buf->capacity = 0;
        buf->used = 0;
    }
}

// user must point at sizeof(buf->user) bytes, which are copied in; null keeps the bytes stored
// before.
void BUFFER_SetOutput(BUFFER* buf, BUFFER_FLUSH_FN fn, const void* user)
{
    if (!buf) {
        return;
    }
    buf->fn = fn;
    if (user) {
        memcpy(buf->user, user, sizeof(buf->user));
    }
}

int BUFFER_Write(BUFFER* buf, const void* data, uint32_t length)
{
    if (!buf) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    // Pending bytes go out first whenever the new data would reach capacity, which keeps output in
    // order: with capacity 100 and used 60, a 40-byte write drains the 60 and then stores the 40.
    if (buf->used > 0 && (uint64_t)buf->used + length >= buf->capacity) {
        _buffer_drain(buf);
    }
    // Data as long as the capacity or longer bypasses the area, so with capacity 0 every write
    // goes straight to the output function.
    if (length >= buf->capacity) {
        _buffer_out(buf, (const char*)data, length);
        return 0;
    }
    memcpy(buf->data + buf->used, data, length);
    buf->used += length;
    return 0;
}

int BUFFER_WriteStr(BUFFER* buf, const char* text)
{
    return BUFFER_Write(buf, text, text ? (uint32_t)strlen(text) : 0);
}

int BUFFER_WriteLine(BUFFER* buf, const void* data, int length)
{
    if (!buf) {
        return -1;
    }
    if (length > 0) {
        BUFFER_Write(buf, data, (uint32_t)length);
    }
    return BUFFER_Write(buf, "\n", 1);
}

int BUFFER_WriteStrLine(BUFFER* buf, const char* text)
{
    return BUFFER_WriteLine(buf, text, text ? (int)strlen(text) : 0);
}

int BUFFER_WriteHex(BUFFER* buf, const void* data, int count)
{
    if (!buf) {
        return -1;
    }
    char digits[kHexChunk * 2 + 1];
    const uint8_t* p = (const uint8_t*)data;
    // A count of 0 or below writes nothing; 1300 bytes go out as chunks of 512, 512 and 276.
    for (uint32_t left = count > 0 ? (uint32_t)count : 0; left > 0;) {
        uint32_t n = std::min(left, kHexChunk);
        DH_Data2HexStr(p, n, digits);
        BUFFER_Write(buf, digits, n * 2);
        p += n;
        left -= n;
    }
    return 0;
}

static int _buffer_vprintf(BUFFER* buf, const char* format, va_list args)
{
    if (!buf) {
        return -1;
    }
    char text[kPrintfSize];
    int n = VORN_Vsnprintf(text, sizeof(text), format, args);
    // A negative result writes nothing, and a longer one is cut to the 1023 characters held in
    // text.
    return BUFFER_Write(buf, text, (uint32_t)std::clamp(n, 0, kPrintfSize - 1));
}

int BUFFER_Printf(BUFFER* buf, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = _buffer_vprintf(buf, format, ap);
    va_end(ap);
    return rc;
}

int BUFFER_Flush(BUFFER* buf)
{
    if (!buf) {
        return -1;
    }
    _buffer_drain(buf);
    return 0;
}
