// VBUF: a growable byte buffer whose data need not start at the beginning
// of its storage, so that bytes are consumed from the front by moving an
// offset and room is made in front of the data (for a header) or behind
// it (for arriving bytes) without copying in the common case.
//
// The operations that the endpoint code runs on every read and write are
// inline here; they take the name of the module that runs them (default
// "vbuf_utl"), which their allocations and error records carry.
#pragma once

#include <stdint.h>
#include <string.h>

#include "err_utl.h"
#include "mem_alloc.h"

inline constexpr char kVbufModule[] = "vbuf_utl";

enum {
    VBUF_F_DOUBLE = 1,  // grow by doubling, else to the exact size needed
};

// Embedded in its owner's record, which zeroes it before first use.
// offset + length <= capacity; data[offset .. offset + length) are the bytes.
struct VBUF {
    uint64_t capacity;
    uint64_t length;
    uint64_t offset;
    uint8_t flags;
    uint8_t* data;      // MEM_Malloc'd; NULL when capacity is 0
};

// Whether p points into vb's storage.
inline bool _vbuf_inside(const VBUF* vb, const void* p)
{
    uintptr_t a = (uintptr_t)p;
    uintptr_t start = (uintptr_t)vb->data;
    return vb->data && a >= start && a < start + vb->capacity;
}

// Replaces the storage with exactly size bytes holding the data at offset 0.
inline int _vbuf_expand_to(VBUF* vb, uint64_t size, const char* file = kVbufModule)
{
    auto* p = static_cast<uint8_t*>(MEM_Malloc(size, file, 30));
    if (!p) {
        ERR_Set(ERR_NO_MEMORY, nullptr, file, "_vbuf_expand_to", 50);
        return ERR_NO_MEMORY;
    }
    uint64_t n = vb->length < size ? vb->length : size;
    if (n) {
        memcpy(p, vb->data + vb->offset, n);
    }
    MEM_Free(vb->data, file, 54);
    vb->data = p;
    vb->capacity = size;
    vb->offset = 0;
    return 0;
}

// Makes the storage hold at least length + n bytes, by the growth rule.
inline int _vbuf_grow(VBUF* vb, uint64_t n, const char* file = kVbufModule)
{
    uint64_t need = vb->length + n;
    if (need < n) {  // no storage can be that large
        ERR_Set(ERR_NO_MEMORY, nullptr, file, "_vbuf_expand_to", 50);
        return ERR_NO_MEMORY;
    }
    if (vb->capacity >= need) {
        return 0;
    }
    uint64_t size = need;
    if (vb->flags & VBUF_F_DOUBLE) {
        size = vb->capacity ? vb->capacity : 1;
        while (size < need && size <= UINT64_MAX / 2) {
            size *= 2;
        }
        if (size < need) {
            size = need;
        }
    }
    return _vbuf_expand_to(vb, size, file);
}

// Room for n more bytes behind the data: the tail room when it suffices,
// else compaction when the storage suffices, else growth.
inline int _vbuf_tail_room(VBUF* vb, uint64_t n, const char* file = kVbufModule)
{
    if (vb->capacity - vb->offset - vb->length >= n) {
        return 0;
    }
    if (vb->capacity - vb->length >= n) {
        memmove(vb->data, vb->data + vb->offset, vb->length);
        vb->offset = 0;
        return 0;
    }
    return _vbuf_grow(vb, n, file);
}

// The data becomes a copy of n bytes; the bytes may lie in vb's storage.
inline int _vbuf_copy_in(VBUF* vb, const void* bytes, uint64_t n, const char* file)
{
    if (vb->capacity < n) {
        auto* p = static_cast<uint8_t*>(MEM_Malloc(n, file, 229));
        if (!p) {
            ERR_Set(ERR_NO_MEMORY, nullptr, file, "VBUF_CpyBuf", 231);
            return ERR_NO_MEMORY;
        }
        memcpy(p, bytes, n);
        MEM_Free(vb->data, file, 235);
        vb->data = p;
        vb->capacity = n;
    } else if (n) {
        memmove(vb->data, bytes, n);
    }
    vb->length = n;
    vb->offset = 0;
    return 0;
}

int _vbuf_add_data_via_copy(VBUF* vb, const void* bytes, uint64_t n, const char* file);

inline int VBUF_CpyBuf(VBUF* dst, const VBUF* src, const char* file = kVbufModule)
{
    return _vbuf_copy_in(dst, src->data + src->offset, src->length, file);
}

inline int VBUF_AddData(VBUF* vb, const void* bytes, uint64_t n, const char* file = kVbufModule)
{
    if (vb->length == 0) {
        return _vbuf_copy_in(vb, bytes, n, file);
    }
    if (n == 0) {
        return 0;
    }
    if (_vbuf_inside(vb, bytes) && vb->capacity - vb->offset - vb->length < n) {
        return _vbuf_add_data_via_copy(vb, bytes, n, file);  // the bytes would move
    }
    int rc = _vbuf_tail_room(vb, n, file);
    if (rc != 0) {
        return rc;
    }
    memmove(vb->data + vb->offset + vb->length, bytes, n);
    vb->length += n;
    return 0;
}

// Counts n bytes that the caller wrote into the tail room; -8 when they
// would pass the storage's end.
inline int VBUF_AddDataLength(VBUF* vb, uint64_t n, const char* file = kVbufModule)
{
    if (n > vb->capacity - vb->offset - vb->length) {
        ERR_Set(ERR_OUT_OF_RANGE, nullptr, file, "VBUF_AddDataLength", 355);
        return ERR_OUT_OF_RANGE;
    }
    vb->length += n;
    return 0;
}

inline int VBUF_CutHead(VBUF* vb, uint64_t n)
{
    if (n < vb->length) {
        vb->offset += n;
        vb->length -= n;
    } else {
        vb->length = 0;
        vb->offset = 0;
    }
    return 0;
}

inline void VBUF_Free(VBUF* vb, const char* file = kVbufModule)
{
    if (!vb->data) {
        return;
    }
    MEM_Free(vb->data, file, 144);
    vb->data = nullptr;
    vb->capacity = 0;
    vb->length = 0;
    vb->offset = 0;
    vb->flags = 0;
}

// Results are 0 or a negative ERR_CODE; a failure leaves the VBUF as it was.
// New front or end bytes of the Reserve and Insert operations are
// uninitialised. Bytes passed in may lie inside the same buffer.
int VBUF_ReserveHead(VBUF* vb, uint64_t n);
int VBUF_Prepend(VBUF* vb, const void* bytes, uint64_t n);
int VBUF_ReserveTail(VBUF* vb, uint64_t n);
int VBUF_AppendBuf(VBUF* dst, const VBUF* src);
// Opens a gap of n bytes at data position pos (0 .. length); -1 beyond.
int VBUF_Insert(VBUF* vb, uint64_t pos, uint64_t n);
int VBUF_InsertData(VBUF* vb, uint64_t pos, const void* bytes, uint64_t n);
// memcmp over min(length, n) bytes.
int VBUF_CmpData(const VBUF* vb, const void* bytes, uint64_t n);
int VBUF_Cmp(const VBUF* a, const VBUF* b);
// Position of p in the data, or -1 outside it.
int64_t VBUF_OffsetOf(const VBUF* vb, const void* p);
