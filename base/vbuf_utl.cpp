// Byte buffer with head room.
#include "vbuf_utl.h"

static constexpr char kModule[] = "vbuf_utl";

namespace {
// A private copy of bytes that an operation is about to move or overwrite.
class VbufCopy {
public:
    // Asks for at least one byte, so that n of 0 still requests a block; a failed allocation is
    // recorded and leaves data() null.
    VbufCopy(const void* bytes, uint64_t n, const char* file, const char* function)
        : data_(static_cast<uint8_t*>(MEM_Malloc(n ? n : 1, file, __LINE__))), file_(file)
    {
        if (data_) {
            memcpy(data_, bytes, n);
        } else {
            ERR_Set(ERR_NO_MEMORY, nullptr, file, function, __LINE__);
        }
    }
    // Frees the block whenever the copy leaves scope, including on the early error returns.
    // Copying is deleted, so the block is freed once.
    ~VbufCopy() { MEM_Free(data_, file_, __LINE__); }
    VbufCopy(const VbufCopy&) = delete;
    VbufCopy& operator=(const VbufCopy&) = delete;
    const uint8_t* data() const { return data_; }

private:
    uint8_t* data_;
    const char* file_;
};
}  // namespace

int _vbuf_add_data_via_copy(VBUF* vb, const void* bytes, uint64_t n, const char* file)
{
    VbufCopy copy(bytes, n, file, "VBUF_AddData");
    if (!copy.data()) {
        return ERR_NO_MEMORY;
    }
    // VBUF_AddData reads from the private copy, and the copy is freed only after it returns.
    return VBUF_AddData(vb, copy.data(), n, file);
}

int VBUF_ReserveHead(VBUF* vb, uint64_t n)
{
    // With enough head room the start only moves back: offset 4, length 10 and n 3 become offset
    // 1, length 13. The new bytes are not written.
    if (vb->offset >= n) {
        vb->offset -= n;
        vb->length += n;
        return 0;
    }
    int rc = _vbuf_grow(vb, n, kModule);
    if (rc != 0) {
        return rc;
    }
    // After growing, the content is moved so that it starts n bytes in, with offset 0.
    if (vb->length) {
        memmove(vb->data + n, vb->data + vb->offset, vb->length);
    }
    vb->offset = 0;
    vb->length += n;
    return 0;
}

int VBUF_ReserveTail(VBUF* vb, uint64_t n)
{
    int rc = _vbuf_tail_room(vb, n, kModule);
    // length changes only when the tail room was obtained.
    if (rc == 0) {
        vb->length += n;
    }
    return rc;
}

int VBUF_Prepend(VBUF* vb, const void* bytes, uint64_t n)
{
    // Bytes that lie inside vb could be moved by ReserveHead, so they are copied first and the
    // call is repeated with the copy.
    if (n && _vbuf_inside(vb, bytes)) {
        VbufCopy copy(bytes, n, kModule, "VBUF_Prepend");
        return copy.data() ? VBUF_Prepend(vb, copy.data(), n) : ERR_NO_MEMORY;
    }
    int rc = VBUF_ReserveHead(vb, n);
    if (rc == 0 && n) {
        memcpy(vb->data + vb->offset, bytes, n);
    }
    return rc;
}

int VBUF_AppendBuf(VBUF* dst, const VBUF* src)
{
    return VBUF_AddData(dst, src->data + src->offset, src->length, kModule);
}

int VBUF_Insert(VBUF* vb, uint64_t pos, uint64_t n)
{
    // pos may equal length, which appends.
    if (pos > vb->length) {
        ERR_Set(ERR_ERROR, "Insert out of range", kModule, "VBUF_Insert", 104);
        return ERR_ERROR;
    }
    if (pos == 0) {
        return VBUF_ReserveHead(vb, n);
    }
    // Taken before ReserveTail, which raises length. For length 10, pos 4 and n 3, bytes 4..9 move
    // to 7..12 and leave a gap at 4..6, which this call does not fill.
    uint64_t tail = vb->length - pos;
    int rc = VBUF_ReserveTail(vb, n);
    if (rc == 0 && tail) {
        uint8_t* at = vb->data + vb->offset + pos;
        memmove(at + n, at, tail);
    }
    return rc;
}

int VBUF_InsertData(VBUF* vb, uint64_t pos, const void* bytes, uint64_t n)
{
    // As in VBUF_Prepend, source bytes inside vb are copied before the buffer is changed.
    if (n && _vbuf_inside(vb, bytes)) {
        VbufCopy copy(bytes, n, kModule, "VBUF_InsertData");
        return copy.data() ? VBUF_InsertData(vb, pos, copy.data(), n) : ERR_NO_MEMORY;
    }
    int rc = VBUF_Insert(vb, pos, n);
    if (rc == 0 && n) {
        memcpy(vb->data + vb->offset + pos, bytes, n);
    }
    return rc;
}

int VBUF_CmpData(const VBUF* vb, const void* bytes, uint64_t n)
{
    // Only the shorter length is compared, so a prefix compares equal: content "abc" against "ab"
    // gives 0, and so does n of 0.
    uint64_t len = vb->length < n ? vb->length : n;
    return len ? memcmp(vb->data + vb->offset, bytes, len) : 0;
}

int VBUF_Cmp(const VBUF* a, const VBUF* b)
{
    if (!a || !b) {
        // A null buffer orders before a non-null one; two nulls are equal.
        return a ? 1 : (b ? -1 : 0);
    }
    return VBUF_CmpData(a, b->data + b->offset, b->length);
}

int64_t VBUF_OffsetOf(const VBUF* vb, const void* p)
{
    uintptr_t start = (uintptr_t)(vb->data + vb->offset);
    uintptr_t at = (uintptr_t)p;
    // at < start is tested first so that the unsigned difference can't wrap. Anything outside
    // [start, start + length) gives -1.
    if (!vb->data || at < start || at - start >= vb->length) {
        return -1;
    }
    return (int64_t)(at - start);
}
