// Packet buffers: block chains over reference-counted clusters.
#include "mbuf_utl.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "data2hex_utl.h"
#include "err_utl.h"
#include "mem_alloc.h"

// Keeps a byte buffer as a circular doubly linked chain of blocks, each a run (data, len) inside a
// reference-counted cluster, headed by the buffer's own sentinel link with running count and
// length totals. The static link helpers are where count and length change as blocks move, so code
// that changes a linked block's len in place must fix length itself. Blocks that may share a
// cluster get a private copy before their bytes are written. Public calls shape the chain at
// either end or at a position, copy bytes in and out by position, search and trim it, and print
// it; failures are recorded through ERR_Set or reported as a null result.
static constexpr char kModule[] = "mbuf_utl";

// ---- list plumbing: every link and unlink keeps count and length exact

static void _mbuf_link_after(MBUF* m, MBUF_LINK* at, MBUF_BLOCK* b)
{
    // Splices b in right after at; at may be the sentinel, so linking after &m->blocks makes b
    // first and linking after blocks.prev makes it last.
    b->link.prev = at;
    b->link.next = at->next;
    at->next->prev = &b->link;
    at->next = &b->link;
    b->owner = &m->blocks;
    m->count++;
    // Adds b->len as it stands at this moment, so a len changed after linking is not reflected in
    // length unless the caller adjusts it.
    m->length += b->len;
}

// blocks.prev is the last block, or the sentinel itself when the chain is empty, so this works on
// an empty buffer too.
static void _mbuf_link_tail(MBUF* m, MBUF_BLOCK* b) { _mbuf_link_after(m, m->blocks.prev, b); }
// Linking after at's predecessor puts b directly in front of at.
static void _mbuf_link_before(MBUF* m, MBUF_BLOCK* at, MBUF_BLOCK* b) { _mbuf_link_after(m, at->link.prev, b); }

static void _mbuf_unlink(MBUF* m, MBUF_BLOCK* b)
{
    b->link.prev->next = b->link.next;
    b->link.next->prev = b->link.prev;
    b->link.prev = b->link.next = nullptr;
    b->owner = nullptr;
    m->count--;
    // Subtracts the len b has now; callers that have moved b's bytes into a neighbour set len to 0
    // first, so the total stays unchanged.
    m->length -= b->len;
}

// A block with its cluster reference, not linked anywhere.
static void _mbuf_free_unlinked(MBUF_BLOCK* b)
{
    // Drops this block's one reference to its cluster; the cluster memory goes only when that was
    // the last reference.
    _MBUF_FreeCluster(b->cluster);
    _MBUF_FreeBlock(b);
}

static void _mbuf_drop(MBUF* m, MBUF_BLOCK* b)
{
    _mbuf_unlink(m, b);
    _mbuf_free_unlinked(b);
}

// The zeroed header leaves count, length and both hooks at zero, and a sentinel that points to
// itself is the empty chain.
static MBUF* _mbuf_alloc(uint8_t type)
{
    auto* m = static_cast<MBUF*>(MEM_Malloc(sizeof(MBUF), kModule, __LINE__));
    if (!m) {
        return nullptr;
    }
    memset(m, 0, sizeof(*m));
    m->blocks.prev = m->blocks.next = &m->blocks;
    m->type = type;
    return m;
}

// A block over a fresh cluster, its run of len bytes at offset.
static MBUF_BLOCK* _mbuf_new_run(uint32_t offset, uint32_t len)
{
    MBUF_BLOCK* b = _MBUF_NewBlock();
    if (!b) {
        return nullptr;
    }
    b->cluster = _MBUF_NewCluster();
    if (!b->cluster) {
        _MBUF_FreeBlock(b);
        return nullptr;
    }
    b->data = b->cluster->data + offset;
    b->len = len;
    return b;
}

// Gives the block a cluster of its own when it shares one, so that its
// bytes can change; the run keeps its offset. 0 or -10.
static int _mbuf_own(MBUF_BLOCK* b, const char* function)
{
    // A private cluster is written in place; only a shared one is copied.
    if (!_mbuf_shared(b)) {
        return 0;
    }
    MBUF_CLUSTER* c = _MBUF_NewCluster();
    if (!c) {
        ERR_Set(ERR_NO_MEMORY, nullptr, kModule, function, __LINE__);
        return ERR_NO_MEMORY;
    }
    // The copy keeps the run at the same offset from the cluster start, so the head and tail room
    // the block had stay the same.
    uint8_t* data = c->data + (b->data - b->cluster->data);
    memcpy(data, b->data, b->len);
    // The old cluster loses only this block's reference; the other holders still see the old
    // bytes.
    _MBUF_FreeCluster(b->cluster);
    b->cluster = c;
    b->data = data;
    return 0;
}

// Whether n more bytes keep the length a u32; records -8 otherwise.
static bool _mbuf_fits(const MBUF* m, uint32_t n, const char* function)
{
    // Written as a subtraction so that the sum never wraps: with length 4294967290 and n 10, 10 >
    // 5 and the call is refused.
    if (n > UINT32_MAX - m->length) {
        ERR_Set(ERR_OUT_OF_RANGE, nullptr, kModule, function, __LINE__);
        return false;
    }
    return true;
}

// A range [pos, pos + len) inside the data, written so that nothing wraps.
static bool _mbuf_in_data(const MBUF* m, uint32_t pos, uint32_t len)
{
    // The subtraction runs only after pos <= length holds, so it never wraps; pos equal to length
    // with len 0 counts as inside.
    return pos <= m->length && len <= m->length - pos;
}

// ---- clusters and blocks

MBUF_CLUSTER* _MBUF_NewCluster()
{
    auto* c = static_cast<MBUF_CLUSTER*>(MEM_Malloc(sizeof(MBUF_CLUSTER), kModule, __LINE__));
    if (!c) {
        return nullptr;
    }
    c->data = static_cast<uint8_t*>(MEM_Malloc(MBUF_CLUSTER_SIZE, kModule, __LINE__));
    if (!c->data) {
        MEM_Free(c, kModule, __LINE__);
        return nullptr;
    }
    c->size = MBUF_CLUSTER_SIZE;
    // The creator holds the first reference; every further holder is counted by raising refcount.
    c->refcount = 1;
    return c;
}

void _MBUF_FreeCluster(MBUF_CLUSTER* cluster)
{
    if (!cluster) {
        return;
    }
    // Shared clusters only lose a reference; the last holder frees the byte area and then the
    // header.
    if (cluster->refcount > 1) {
        cluster->refcount--;
        return;
    }
    cluster->refcount = 0;
    MEM_Free(cluster->data, kModule, __LINE__);
    MEM_Free(cluster, kModule, __LINE__);
}

MBUF_BLOCK* _MBUF_NewBlock()
{
    auto* b = static_cast<MBUF_BLOCK*>(MEM_Malloc(sizeof(MBUF_BLOCK), kModule, __LINE__));
    if (b) {
        memset(b, 0, sizeof(*b));
    }
    return b;
}

void _MBUF_FreeBlock(MBUF_BLOCK* block) { MEM_Free(block, kModule, __LINE__); }

MBUF_BLOCK* _MBUF_SplitBlock(MBUF_BLOCK* block, uint32_t n)
{
    // n must leave at least one byte in block; n equal to len or more gives null, and nothing has
    // changed.
    if (n >= block->len) {
        return nullptr;
    }
    // The split-off first part goes into a fresh cluster, placed flush against its end: n bytes at
    // offset MBUF_CLUSTER_SIZE - n, so it has head room for later prepends. With len 100 and n 30,
    // the new block holds 30 bytes and block keeps 70, its data moved on by 30.
    MBUF_BLOCK* a = _mbuf_new_run(MBUF_CLUSTER_SIZE - n, n);
    if (!a) {
        return nullptr;
    }
    memcpy(a->data, block->data, n);
    // Only block's pointer moves; nothing is written into its cluster, so a shared cluster stays
    // untouched. The returned block is unlinked and the caller must count it.
    block->data += n;
    block->len -= n;
    return a;
}

MBUF_BLOCK* _MBUF_NewDataBlock(const void* bytes, uint32_t len, uint32_t offset)
{
    // An offset at or past the cluster size falls back to 0 instead of failing.
    if (offset >= MBUF_CLUSTER_SIZE) {
        offset = 0;
    }
    // Takes only what fits behind offset; the caller reads b->len to learn how many bytes were
    // taken, and len 0 gives an empty block.
    uint32_t k = std::min(len, MBUF_CLUSTER_SIZE - offset);
    MBUF_BLOCK* b = _mbuf_new_run(offset, k);
    if (b && k) {
        memcpy(b->data, bytes, k);
    }
    return b;
}

// Splits the linked block b at off (0 < off < len): the first part becomes
// a block of its own in front of b. 0 or -10.
static int _mbuf_split_linked(MBUF* m, MBUF_BLOCK* b, uint32_t off)
{
    MBUF_BLOCK* a = _MBUF_SplitBlock(b, off);
    if (!a) {
        return ERR_NO_MEMORY;
    }
    m->length -= off;   // b gave these bytes to a; linking a counts them again
    _mbuf_link_before(m, b, a);
    return 0;
}

// ---- buffers

MBUF* MBUF_Create(uint8_t type, uint32_t headroom)
{
    if (headroom > MBUF_CLUSTER_SIZE) {
        return nullptr;
    }
    MBUF* m = _mbuf_alloc(type);
    if (!m) {
        return nullptr;
    }
    // Every new buffer starts with one empty block, so ReserveHead and ReserveTail can use its
    // room instead of adding blocks.
    MBUF_BLOCK* b = _mbuf_new_run(headroom, 0);
    if (!b) {
        MBUF_Destroy(m);
        return nullptr;
    }
    _mbuf_link_tail(m, b);
    return m;
}

MBUF* MBUF_CreateReserved(uint8_t type, uint32_t headroom, uint32_t n)
{
    // The reserved n bytes count in length but are not written here; the caller fills them.
    MBUF* m = MBUF_Create(type, headroom);
    if (m && MBUF_ReserveTail(m, n) != 0) {
        MBUF_Destroy(m);
        return nullptr;
    }
    return m;
}

// Appends copies of len bytes in blocks over fresh clusters, the first run
// at offset, the others at 0; false when memory is short (the blocks made
// so far stay linked and counted).
static bool _mbuf_append_runs(MBUF* m, const uint8_t* bytes, uint32_t len, uint32_t offset)
{
    // A do-while, so len 0 still appends one empty block. With offset 100 and len
    // MBUF_CLUSTER_SIZE, the first block takes MBUF_CLUSTER_SIZE - 100 bytes and the second takes
    // the remaining 100.
    do {
        MBUF_BLOCK* b = _MBUF_NewDataBlock(bytes, len, offset);
        if (!b) {
            return false;
        }
        _mbuf_link_tail(m, b);
        bytes += b->len;
        len -= b->len;
        offset = 0;
    } while (len > 0);
    return true;
}

MBUF* MBUF_CreateFromBuf(uint32_t pos, const void* bytes, uint32_t size, uint8_t type)
{
    // Null bytes are accepted only with size 0, which gives a buffer of one empty block; pos is
    // the first block's offset in its cluster, not a position in the data.
    if (!bytes && size) {
        return nullptr;
    }
    MBUF* m = _mbuf_alloc(type);
    if (m && !_mbuf_append_runs(m, static_cast<const uint8_t*>(bytes), size, pos)) {
        MBUF_Destroy(m);
        return nullptr;
    }
    return m;
}

static bool _mbuf_run_in_cluster(const MBUF_CLUSTER* c, uint32_t offset, uint32_t len)
{
    // Written so that offset + len never wraps.
    return offset <= c->size && len <= c->size - offset;
}

MBUF* MBUF_CreateFromCluster(MBUF_CLUSTER* cluster, uint32_t offset, uint32_t len, uint8_t type)
{
    // Checked here too, so a bad run returns null before anything is allocated.
    if (!cluster || !_mbuf_run_in_cluster(cluster, offset, len)) {
        return nullptr;
    }
    MBUF* m = _mbuf_alloc(type);
    if (m && MBUF_AddCluster(m, cluster, offset, len) != 0) {
        MBUF_Destroy(m);
        return nullptr;
    }
    return m;
}

// The block takes over the caller's reference to the cluster: refcount is not raised here, and
// destroying the buffer drops one reference. On any failure the cluster is not attached and the
// caller keeps its reference.
int MBUF_AddCluster(MBUF* mbuf, MBUF_CLUSTER* cluster, uint32_t offset, uint32_t len)
{
    if (!cluster || !_mbuf_run_in_cluster(cluster, offset, len)) {
        ERR_Set(ERR_BAD_PARAMS, nullptr, kModule, "MBUF_AddCluster", __LINE__);
        return ERR_BAD_PARAMS;
    }
    if (!_mbuf_fits(mbuf, len, "MBUF_AddCluster")) {
        return ERR_OUT_OF_RANGE;
    }
    MBUF_BLOCK* b = _MBUF_NewBlock();
    if (!b) {
        ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "MBUF_AddCluster", 1170);
        return ERR_NO_MEMORY;
    }
    b->cluster = cluster;
    b->data = cluster->data + offset;
    b->len = len;
    _mbuf_link_tail(mbuf, b);
    return 0;
}

// Frees every block, then calls free_hook with user, then frees the header, in that order; null is
// ignored.
void MBUF_Destroy(MBUF* mbuf)
{
    if (!mbuf) {
        return;
    }
    while (MBUF_BLOCK* b = _mbuf_first(mbuf)) {
        _mbuf_drop(mbuf, b);
    }
    if (mbuf->free_hook) {
        mbuf->free_hook(mbuf->user);
    }
    MEM_Free(mbuf, kModule, __LINE__);
}

// ---- shaping

int mbuf_PendBlock(MBUF* mbuf, uint32_t n, int at_head)
{
    // Checked once for the whole n, before any block is made.
    if (!_mbuf_fits(mbuf, n, "mbuf_PendBlock")) {
        return ERR_OUT_OF_RANGE;
    }
    uint32_t added = 0;
    int rc = 0;
    // Each new block holds up to one cluster, set flush against its cluster's end. With n = 2 *
    // MBUF_CLUSTER_SIZE + 10 the blocks hold a full cluster, a full cluster and 10 bytes; n 0 adds
    // nothing and returns 0.
    for (uint32_t left = n; left > 0;) {
        uint32_t k = std::min(left, (uint32_t)MBUF_CLUSTER_SIZE);
        MBUF_BLOCK* b = _MBUF_NewBlock();
        if (!b) {
            ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "mbuf_PendBlock", 256);
            rc = ERR_NO_MEMORY;
            break;
        }
        b->cluster = _MBUF_NewCluster();
        if (!b->cluster) {
            _MBUF_FreeBlock(b);
            ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "mbuf_PendBlock", 263);
            rc = ERR_NO_MEMORY;
            break;
        }
        b->data = b->cluster->data + (MBUF_CLUSTER_SIZE - k);
        b->len = k;
        // At the head each block goes right after the sentinel, so later blocks land in front of
        // earlier ones; the contents are never written here.
        _mbuf_link_after(mbuf, at_head ? &mbuf->blocks : mbuf->blocks.prev, b);
        added++;
        left -= k;
    }
    // A failure takes back the blocks added, so the buffer is as it was.
    for (; rc != 0 && added > 0; added--) {
        // The blocks added are exactly the first (head) or last (tail) added ones, so dropping
        // that many restores count and length.
        _mbuf_drop(mbuf, at_head ? _mbuf_first(mbuf) : _mbuf_last(mbuf));
    }
    return rc;
}

int MBUF_PendTail(MBUF* mbuf, uint32_t n) { return mbuf_PendBlock(mbuf, n, 0); }

int MBUF_PendHead(MBUF* mbuf, uint32_t n) { return mbuf_PendBlock(mbuf, n, 1); }

int MBUF_ReserveTail(MBUF* mbuf, uint32_t n)
{
    if (!_mbuf_fits(mbuf, n, "mbuf_PendBlock")) {
        return ERR_OUT_OF_RANGE;
    }
    MBUF_BLOCK* last = _mbuf_last(mbuf);
    // When the last block's room falls short, none of it is used: the whole n goes into new
    // blocks.
    if (!last || _mbuf_tail_room(last) < n) {
        return MBUF_PendTail(mbuf, n);
    }
    last->len += n;
    mbuf->length += n;
    return 0;
}

int MBUF_ReserveHead(MBUF* mbuf, uint32_t n)
{
    if (!_mbuf_fits(mbuf, n, "mbuf_PendBlock")) {
        return ERR_OUT_OF_RANGE;
    }
    MBUF_BLOCK* first = _mbuf_first(mbuf);
    // Same rule at the front: the first block grows backwards only when its head room covers all
    // of n.
    if (!first || _mbuf_head_room(first) < n) {
        return MBUF_PendHead(mbuf, n);
    }
    first->data -= n;
    first->len += n;
    mbuf->length += n;
    return 0;
}

// Removes min(n, length) bytes at the front or the end: whole blocks while
// the bytes left reach their len, then the block where the cut ends loses
// the rest.
static void _mbuf_cut_end(MBUF* m, uint32_t n, bool front)
{
    // Clipped to length, so asking for more than the data empties the buffer. Front cut over
    // blocks of 10, 20 and 30 with n 25: the 10-byte block is dropped, and the 20-byte block loses
    // its first 15 bytes and keeps 5.
    uint32_t left = std::min(n, m->length);
    MBUF_BLOCK* b;
    while ((b = front ? _mbuf_first(m) : _mbuf_last(m)) && left >= b->len) {
        left -= b->len;
        _mbuf_drop(m, b);
    }
    // Cutting from the end only shortens len; cutting from the front also moves data forward.
    if (b && left) {
        b->data += front ? left : 0;
        b->len -= left;
        m->length -= left;
    }
}

int MBUF_CutHead(MBUF* mbuf, uint32_t n)
{
    _mbuf_cut_end(mbuf, n, true);
    return 0;
}

int MBUF_CutTail(MBUF* mbuf, uint32_t n)
{
    _mbuf_cut_end(mbuf, n, false);
    return 0;
}

// Removes the len bytes at off inside block s, the cut ending inside it.
static int _mbuf_cut_inside(MBUF* m, MBUF_BLOCK* s, uint32_t off, uint32_t len)
{
    uint32_t after = s->len - off - len;
    if (!_mbuf_shared(s)) {
        // With len 10, off 3 and a cut of 4, after is 3: bytes 7 to 9 move down to 3 to 5 and len
        // becomes 6.
        memmove(s->data + off, s->data + off + len, after);
    } else {
        MBUF_CLUSTER* c = _MBUF_NewCluster();
        if (!c) {
            ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "MBUF_CutPart", __LINE__);
            return ERR_NO_MEMORY;
        }
        // A shared cluster is never edited; both kept pieces are copied into a new cluster at the
        // same offset, so other holders keep their bytes.
        uint8_t* data = c->data + (s->data - s->cluster->data);
        memcpy(data, s->data, off);
        memcpy(data + off, s->data + off + len, after);
        _MBUF_FreeCluster(s->cluster);
        s->cluster = c;
        s->data = data;
    }
    s->len -= len;
    m->length -= len;
    return 0;
}

int MBUF_CutPart(MBUF* mbuf, uint32_t pos, uint32_t len)
{
    // pos must name a byte inside the data, so pos equal to length is an error even when len is 0.
    if (pos >= mbuf->length) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "MBUF_CutPart", 379);
        return ERR_ERROR;
    }
    if (len > mbuf->length - pos) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "MBUF_CutPart", 385);
        return ERR_ERROR;
    }
    if (len == 0) {
        return 0;
    }
    uint32_t off = 0;
    MBUF_BLOCK* s = _MBUF_LocateBlock(mbuf, pos, &off);
    // A cut starting mid-block: when it ends inside that block it goes to _mbuf_cut_inside;
    // otherwise the block's tail is cut by shortening len, with no bytes moved.
    if (off > 0) {
        if (len < s->len - off) {
            return _mbuf_cut_inside(mbuf, s, off, len);
        }
        uint32_t tail = s->len - off;
        s->len = off;
        mbuf->length -= tail;
        len -= tail;
        s = _mbuf_next(mbuf, s);
    }
    // From here the cut starts at a block's start: whole blocks are dropped and the last one loses
    // its front. Blocks 10 and 20 with pos 5 and len 15: the first keeps 5, and the second loses
    // 10 and keeps 10.
    while (len > 0) {
        if (len < s->len) {
            s->data += len;
            s->len -= len;
            mbuf->length -= len;
            break;
        }
        len -= s->len;
        MBUF_BLOCK* next = _mbuf_next(mbuf, s);
        _mbuf_drop(mbuf, s);
        s = next;
    }
    return 0;
}

int _MBUF_MakeContinue(MBUF* mbuf, uint32_t n)
{
    // Gathers the first n bytes into the first block; n above the first cluster's size is not
    // supported.
    if (mbuf->length < n) {
        ERR_Set(ERR_OUT_OF_RANGE, nullptr, kModule, "_MBUF_MakeContinue", 554);
        return ERR_OUT_OF_RANGE;
    }
    MBUF_BLOCK* first = _mbuf_first(mbuf);
    if (!first) {
        ERR_Set(ERR_EMPTY, nullptr, kModule, "_MBUF_MakeContinue", 559);
        return ERR_EMPTY;
    }
    if (n > first->cluster->size) {
        ERR_Set(ERR_NOT_SUPPORT, nullptr, kModule, "_MBUF_MakeContinue", 564);
        return ERR_NOT_SUPPORT;
    }
    if (first->len >= n) {
        return 0;
    }
    // Room behind the run for the bytes still needed: n bytes then end
    // exactly at the cluster's end.
    if (_mbuf_tail_room(first) < n - first->len) {
        // The run is moved so that it starts n bytes before the cluster's end; the n bytes then
        // reach exactly to that end. For n 100 and a first block of 40 bytes with 20 bytes of tail
        // room, 20 < 60, so the 40 bytes move to size - 100.
        if (_mbuf_shared(first)) {
            MBUF_CLUSTER* c = _MBUF_NewCluster();
            if (!c) {
                ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "_MBUF_MakeContinue", __LINE__);
                return ERR_NO_MEMORY;
            }
            memcpy(c->data + c->size - n, first->data, first->len);
            _MBUF_FreeCluster(first->cluster);
            first->cluster = c;
        } else {
            // memmove, since the old and new places can overlap within one cluster.
            memmove(first->cluster->data + first->cluster->size - n, first->data, first->len);
        }
        first->data = first->cluster->data + first->cluster->size - n;
    }
    // Pulls bytes from the following blocks and drops each one it empties; bytes only move between
    // blocks, so length stays the same, and length >= n keeps a next block there.
    while (first->len < n) {
        MBUF_BLOCK* src = _mbuf_next(mbuf, first);
        uint32_t k = std::min(src->len, n - first->len);
        memcpy(first->data + first->len, src->data, k);
        first->len += k;
        src->data += k;
        src->len -= k;
        if (src->len == 0) {
            _mbuf_drop(mbuf, src);
        }
    }
    return 0;
}

int _MBUF_Compress(MBUF* mbuf)
{
    MBUF_BLOCK* p = _mbuf_first(mbuf);
    // Packs bytes toward the front: each block's run is moved to its cluster's start (a shared
    // cluster is first copied into a new one), then filled from the next block up to its tail
    // room.
    while (MBUF_BLOCK* q = p ? _mbuf_next(mbuf, p) : nullptr) {
        if (_mbuf_shared(p)) {
            MBUF_CLUSTER* c = _MBUF_NewCluster();
            if (!c) {
                ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "_MBUF_Compress", 209);
                return ERR_NO_MEMORY;
            }
            memcpy(c->data, p->data, p->len);
            _MBUF_FreeCluster(p->cluster);
            p->cluster = c;
        } else {
            memmove(p->cluster->data, p->data, p->len);
        }
        p->data = p->cluster->data;
        uint32_t k = std::min(q->len, _mbuf_tail_room(p));
        memcpy(p->data + p->len, q->data, k);
        p->len += k;
        q->data += k;
        q->len -= k;
        // An emptied neighbour is dropped and packing resumes with the block after it, so each
        // block takes bytes from at most one neighbour; a partly emptied neighbour becomes the
        // next block to fill.
        if (q->len == 0) {
            p = _mbuf_next(mbuf, q);
            _mbuf_drop(mbuf, q);
        } else {
            p = q;
        }
    }
    return 0;
}

void MBUF_Concat(MBUF* dst, MBUF* src)
{
    // Moves every block, clusters and all, with no byte copied; src is left empty but still
    // allocated, and the link helpers carry count and length across.
    while (MBUF_BLOCK* b = _mbuf_first(src)) {
        _mbuf_unlink(src, b);
        _mbuf_link_tail(dst, b);
    }
}

bool MBUF_AppendInRoom(MBUF* dst, const MBUF* src)
{
    MBUF_BLOCK* last = _mbuf_last(dst);
    uint32_t n = src->length;
    // All or nothing: src goes into dst's last block only when that block's tail room takes all of
    // it and the length stays a u32; otherwise nothing changes and false is returned.
    if (!last || _mbuf_tail_room(last) < n || n > UINT32_MAX - dst->length) {
        return false;
    }
    if (n) {
        MBUF_CopyFromMbufToBuf(src, 0, n, last->data + last->len);
        last->len += n;
        dst->length += n;
    }
    return true;
}

uint32_t MBUF_Footprint(const MBUF* mbuf)
{
    uint32_t n = (uint32_t)sizeof(MBUF);
    for (MBUF_BLOCK* b = _mbuf_first(mbuf); b; b = _mbuf_next(mbuf, b)) {
        // Each block counts a block header, a cluster header and its cluster's full size, so a
        // cluster held by two blocks is counted twice.
        n += (uint32_t)(sizeof(MBUF_BLOCK) + sizeof(MBUF_CLUSTER)) + b->cluster->size;
    }
    return n;
}

void MBUF_MergeBlocks(MBUF* mbuf)
{
    // Blocks of up to 511 bytes count as small; two neighbours that are both larger are left
    // alone.
    constexpr uint32_t kSmall = 511;
    MBUF_BLOCK* a = _mbuf_first(mbuf);
    while (MBUF_BLOCK* b = a ? _mbuf_next(mbuf, a) : nullptr) {
        bool a_small = a->len <= kSmall;
        bool b_small = b->len <= kSmall;
        if (!a_small && !b_small) {
            a = b;
            continue;
        }
        // A small block shorter than its neighbour goes into that neighbour's head room, keeping
        // the byte order; with a at 100 bytes and b at 2000 with room, b holds 2100 and a is
        // dropped.
        if (a_small && a->len < b->len) {
            if (_mbuf_head_room(b) >= a->len) {
                b->data -= a->len;
                memcpy(b->data, a->data, a->len);
                b->len += a->len;
                a->len = 0;   // its bytes are counted in b now
                _mbuf_drop(mbuf, a);
                a = b;
                continue;
            }
            if (!b_small) {
                a = b;
                continue;
            }
        }
        // Otherwise b is appended into a's tail room when all of it fits; the block after b is
        // examined next.
        if (_mbuf_tail_room(a) >= b->len) {
            memcpy(a->data + a->len, b->data, b->len);
            a->len += b->len;
            // Zeroed before the drop, so unlinking does not subtract bytes that now live in a.
            b->len = 0;
            MBUF_BLOCK* after = _mbuf_next(mbuf, b);
            _mbuf_drop(mbuf, b);
            a = after;
            continue;
        }
        a = b;
    }
}

// ---- contents by position

MBUF_BLOCK* _MBUF_LocateBlock(const MBUF* mbuf, uint32_t pos, uint32_t* offset)
{
    // pos at or past the end gives null and leaves offset untouched.
    if (pos >= mbuf->length) {
        return nullptr;
    }
    for (MBUF_BLOCK* b = _mbuf_first(mbuf); b; b = _mbuf_next(mbuf, b)) {
        // Zero-length blocks never match, since pos < 0 is false. Blocks of 10, 0 and 20 with pos
        // 15: 15 becomes 5 after the first, the empty one is skipped, and the third block is
        // returned with offset 5.
        if (pos < b->len) {
            if (offset) {
                *offset = pos;
            }
            return b;
        }
        pos -= b->len;
    }
    return nullptr;
}

// Copies len bytes from pos out; the range lies inside the data.
static void _mbuf_copy_out(const MBUF* m, uint32_t pos, uint32_t len, uint8_t* out)
{
    uint32_t off = 0;
    // Nothing is checked here; callers keep the range inside the data. Len 0 does no lookup, since
    // pos may equal length and locating there finds no block.
    for (MBUF_BLOCK* b = len ? _MBUF_LocateBlock(m, pos, &off) : nullptr; len > 0; b = _mbuf_next(m, b)) {
        uint32_t k = std::min(len, b->len - off);
        memcpy(out, b->data + off, k);
        out += k;
        len -= k;
        off = 0;
    }
}

int MBUF_CopyFromMbufToBuf(const MBUF* mbuf, uint32_t pos, uint32_t len, void* buf)
{
    if (!mbuf || !buf) {
        ERR_Set(ERR_NULL_PARAM, nullptr, kModule, "MBUF_CopyFromMbufToBuf", 707);
        return ERR_NULL_PARAM;
    }
    // pos equal to length with len 0 is accepted and copies nothing.
    if (!_mbuf_in_data(mbuf, pos, len)) {
        ERR_Set(ERR_NO_SUCH, nullptr, kModule, "MBUF_CopyFromMbufToBuf", 712);
        return ERR_NO_SUCH;
    }
    _mbuf_copy_out(mbuf, pos, len, static_cast<uint8_t*>(buf));
    return 0;
}

// Puts len bytes behind the data: into the last block's tail room, then
// into new blocks; 0 or -10 (what was placed stays counted).
static int _mbuf_append_bytes(MBUF* m, const uint8_t* bytes, uint32_t len, const char* function, int line)
{
    MBUF_BLOCK* last = _mbuf_last(m);
    if (last && len) {
        // The last block's tail room is filled first; only what is left goes into new blocks.
        uint32_t k = std::min(len, _mbuf_tail_room(last));
        memcpy(last->data + last->len, bytes, k);
        last->len += k;
        m->length += k;
        bytes += k;
        len -= k;
    }
    if (len && !_mbuf_append_runs(m, bytes, len, 0)) {
        ERR_Set(ERR_NO_MEMORY, nullptr, kModule, function, line);
        return ERR_NO_MEMORY;
    }
    return 0;
}

// The checks that writing and inserting share: 0 or the recorded code.
static int _mbuf_check_write(const MBUF* m, uint32_t pos, uint32_t len, const char* function, int len_line,
                             int pos_line)
{
    // Len 0 is rejected, so Append, Prepend and Insert with no bytes fail with ERR_BAD_PARAMS.
    if (len == 0) {
        ERR_Set(ERR_BAD_PARAMS, nullptr, kModule, function, len_line);
        return ERR_BAD_PARAMS;
    }
    if (pos > m->length) {
        ERR_Set(ERR_NOT_SUPPORT, nullptr, kModule, function, pos_line);
        return ERR_NOT_SUPPORT;
    }
    // Keeps pos + len from wrapping.
    if (len > UINT32_MAX - pos) {
        ERR_Set(ERR_OUT_OF_RANGE, nullptr, kModule, function, __LINE__);
        return ERR_OUT_OF_RANGE;
    }
    return 0;
}

int MBUF_CopyFromBufToMbuf(MBUF* mbuf, uint32_t pos, const void* bytes, uint32_t len)
{
    int rc = _mbuf_check_write(mbuf, pos, len, "MBUF_CopyFromBufToMbuf", 829, 834);
    if (rc != 0) {
        return rc;
    }
    auto* p = static_cast<const uint8_t*>(bytes);
    // The first block whose run reaches pos; a position at a block's end
    // counts as that block's.
    MBUF_BLOCK* b = _mbuf_first(mbuf);
    uint32_t off = pos;
    // Strictly greater, so a pos at a block boundary lands at the end of the earlier block. Blocks
    // 10 and 20 with pos 10: the first block gives k 0, and writing starts at offset 0 of the
    // second.
    while (b && off > b->len) {
        off -= b->len;
        b = _mbuf_next(mbuf, b);
    }
    for (; b && len > 0; off = 0) {
        uint32_t k = std::min(len, b->len - off);
        if (k) {
            // Each block is made private before it is written, so other holders of a shared
            // cluster keep their bytes.
            if ((rc = _mbuf_own(b, "MBUF_CopyFromBufToMbuf")) != 0) {
                return rc;
            }
            memcpy(b->data + off, p, k);
            p += k;
            len -= k;
        }
        MBUF_BLOCK* next = _mbuf_next(mbuf, b);
        // Whatever runs past the last block is appended; bytes already written stay written if
        // that fails.
        if (!next) {
            break;
        }
        b = next;
    }
    return len ? _mbuf_append_bytes(mbuf, p, len, "MBUF_CopyFromBufToMbuf", 884) : 0;
}

int MBUF_Append(MBUF* mbuf, const void* bytes, uint32_t len)
{
    // Writing at length overwrites nothing, so all of len is appended.
    return MBUF_CopyFromBufToMbuf(mbuf, mbuf->length, bytes, len);
}

int MBUF_Prepend(MBUF* mbuf, const void* bytes, uint32_t len)
{
    // The head room is reserved first, then the new first len bytes are overwritten with the data.
    int rc = MBUF_ReserveHead(mbuf, len);
    return rc != 0 ? rc : MBUF_CopyFromBufToMbuf(mbuf, 0, bytes, len);
}

int MBUF_InsertBuf(MBUF* mbuf, uint32_t pos, const void* bytes, uint32_t len)
{
    int rc = _mbuf_check_write(mbuf, pos, len, "MBUF_InsertBuf", 908, 913);
    if (rc != 0) {
        return rc;
    }
    auto* p = static_cast<const uint8_t*>(bytes);
    // Inserting at the end is a plain append.
    if (pos == mbuf->length) {
        return _mbuf_append_bytes(mbuf, p, len, "MBUF_InsertBuf", __LINE__);
    }
    uint32_t off = 0;
    MBUF_BLOCK* q = _MBUF_LocateBlock(mbuf, pos, &off);
    // After the split, q still starts at pos: its first part is linked in front of it as a block
    // of its own.
    if (off > 0 && _mbuf_split_linked(mbuf, q, off) != 0) {
        ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "MBUF_InsertBuf", __LINE__);
        return ERR_NO_MEMORY;
    }
    if (_mbuf_head_room(q) >= len) {
        q->data -= len;
        memcpy(q->data, p, len);
        q->len += len;
        mbuf->length += len;
        return 0;
    }
    // New blocks are made aside first, so that a failure inserts nothing.
    MBUF aside{};
    aside.blocks.prev = aside.blocks.next = &aside.blocks;
    if (!_mbuf_append_runs(&aside, p, len, 0)) {
        while (MBUF_BLOCK* b = _mbuf_first(&aside)) {
            _mbuf_drop(&aside, b);
        }
        ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "MBUF_InsertBuf", __LINE__);
        return ERR_NO_MEMORY;
    }
    // Moved over one by one in order, each in front of q, so the bytes keep their order between
    // the split parts.
    while (MBUF_BLOCK* b = _mbuf_first(&aside)) {
        _mbuf_unlink(&aside, b);
        _mbuf_link_before(mbuf, q, b);
    }
    return 0;
}

// The dup hook's word for a copy of src; the hook's result.
static int _mbuf_dup_user(const MBUF* src, MBUF* copy)
{
    // Without a hook the copy keeps user 0 and the call succeeds; the hook gets src's user and the
    // address of the copy's user.
    return src->dup_hook ? src->dup_hook(src->user, &copy->user) : 0;
}

MBUF* MBUF_CopyPart(const MBUF* mbuf, uint32_t pos, uint32_t len, uint32_t headroom)
{
    if (pos >= mbuf->length) {
        return nullptr;
    }
    // Len is clipped to the bytes after pos; len 0 still yields one empty block through the
    // do-while.
    len = std::min(len, mbuf->length - pos);
    MBUF* copy = _mbuf_alloc(mbuf->type);
    if (!copy) {
        return nullptr;
    }
    // Headroom applies only to the first block, and a headroom of a cluster or more falls back to
    // 0.
    uint32_t offset = headroom >= MBUF_CLUSTER_SIZE ? 0 : headroom;
    uint32_t done = 0;
    do {
        MBUF_BLOCK* b = _mbuf_new_run(offset, std::min(len - done, MBUF_CLUSTER_SIZE - offset));
        if (!b) {
            MBUF_Destroy(copy);
            return nullptr;
        }
        // The copy gets fresh clusters of its own; no cluster is shared with the source.
        _mbuf_copy_out(mbuf, pos + done, b->len, b->data);
        _mbuf_link_tail(copy, b);
        done += b->len;
        offset = 0;
    } while (done < len);
    if (_mbuf_dup_user(mbuf, copy) != 0) {
        MBUF_Destroy(copy);
        return nullptr;
    }
    return copy;
}

MBUF* MBUF_Copy(const MBUF* mbuf, uint32_t pos, uint32_t len) { return MBUF_CopyPart(mbuf, pos, len, 0); }

MBUF* MBUF_Split(MBUF* mbuf, uint32_t n)
{
    if (!mbuf) {
        return nullptr;
    }
    // n is clipped to length; the first n bytes move into the new buffer and the rest stay in
    // mbuf.
    n = std::min(n, mbuf->length);
    MBUF* head = _mbuf_alloc(mbuf->type);
    if (!head) {
        return nullptr;
    }
    uint32_t off = 0;
    MBUF_BLOCK* at = _MBUF_LocateBlock(mbuf, n, &off);
    // at is null when n equals length, so every block moves; a block split first makes n end
    // exactly at a block boundary.
    if (at && off > 0 && _mbuf_split_linked(mbuf, at, off) != 0) {
        MBUF_Destroy(head);
        return nullptr;
    }
    // The front blocks' lens then sum to exactly n, so left reaches 0 without wrapping.
    for (uint32_t left = n; left > 0;) {
        MBUF_BLOCK* b = _mbuf_first(mbuf);
        left -= b->len;
        _mbuf_unlink(mbuf, b);
        _mbuf_link_tail(head, b);
    }
    uint64_t user = 0;
    // Only user is set on head, and only when the hook succeeds; a failing hook does not fail the
    // split, and head's hooks stay zero from _mbuf_alloc.
    if (mbuf->dup_hook && mbuf->dup_hook(mbuf->user, &user) == 0) {
        head->user = user;
    }
    return head;
}

int MBUF_Set(MBUF* mbuf, uint8_t value, uint32_t pos, uint32_t count)
{
    uint32_t off = 0;
    MBUF_BLOCK* b = count ? _MBUF_LocateBlock(mbuf, pos, &off) : nullptr;
    // Zero-length blocks are skipped, and each block written is made private first.
    for (; b && count > 0; b = _mbuf_next(mbuf, b), off = 0) {
        uint32_t k = std::min(count, b->len - off);
        if (k == 0) {
            continue;
        }
        int rc = _mbuf_own(b, "MBUF_Set");
        if (rc != 0) {
            return rc;
        }
        memset(b->data + off, value, k);
        count -= k;
    }
    // Running out of data gives ERR_OUT_OF_RANGE, and the bytes already set stay set; count 0
    // returns 0.
    if (count > 0) {
        ERR_Set(ERR_OUT_OF_RANGE, nullptr, kModule, "MBUF_Set", 1259);
        return ERR_OUT_OF_RANGE;
    }
    return 0;
}

uint8_t* MBUF_Locate(const MBUF* mbuf, uint32_t pos, MBUF_CURSOR* cursor)
{
    uint32_t off = 0;
    // cursor must not be null; a pos outside the data leaves it holding a null block and returns
    // null.
    MBUF_BLOCK* b = _MBUF_LocateBlock(mbuf, pos, &off);
    cursor->block = b;
    cursor->offset = off;
    return b ? b->data + off : nullptr;
}

uint8_t* MBUF_NextByte(const MBUF* mbuf, MBUF_CURSOR* cursor)
{
    MBUF_BLOCK* b = cursor->block;
    if (!b) {
        return nullptr;
    }
    uint32_t off = cursor->offset + 1;
    // Steps over zero-length blocks; past the last byte the cursor is cleared and null returned.
    while (off >= b->len) {
        b = _mbuf_next(mbuf, b);
        off = 0;
        if (!b) {
            cursor->block = nullptr;
            cursor->offset = 0;
            return nullptr;
        }
    }
    cursor->block = b;
    cursor->offset = off;
    return b->data + off;
}

// Whether the count pattern bytes follow at the cursor's byte.
static bool _mbuf_match_at(const MBUF* m, MBUF_CURSOR at, const uint8_t* pattern, uint32_t count)
{
    // The cursor is taken by value, so the caller's cursor does not move; running off the end is a
    // mismatch.
    for (uint32_t i = 0; i < count; i++) {
        if (!at.block || at.block->data[at.offset] != pattern[i]) {
            return false;
        }
        MBUF_NextByte(m, &at);
    }
    return true;
}

int64_t MBUF_Find(const MBUF* mbuf, uint32_t pos, uint32_t span, const void* pattern, uint32_t count)
{
    if (pos > mbuf->length) {
        return -1;
    }
    // An empty pattern matches at pos itself.
    if (count == 0) {
        return pos;
    }
    span = std::min(span, mbuf->length - pos);
    if (span < count) {
        return -1;
    }
    MBUF_CURSOR at;
    MBUF_Locate(mbuf, pos, &at);
    auto* pat = static_cast<const uint8_t*>(pattern);
    // Starts run from pos to pos + span - count, so each match lies wholly inside the span: pos 2,
    // span 5 and count 2 try 2 to 5. Each start re-walks the pattern bytes, and the result is an
    // absolute position, or -1.
    for (uint32_t start = pos; start <= pos + (span - count); start++) {
        if (_mbuf_match_at(mbuf, at, pat, count)) {
            return start;
        }
        MBUF_NextByte(mbuf, &at);
    }
    return -1;
}

int64_t MBUF_FindFrom(const MBUF* mbuf, uint32_t pos, const void* pattern, uint32_t count)
{
    if (pos > mbuf->length) {
        return -1;
    }
    return MBUF_Find(mbuf, pos, mbuf->length - pos, pattern, count);
}

int64_t MBUF_FindByte(const MBUF* mbuf, uint32_t pos, uint8_t byte) { return MBUF_FindFrom(mbuf, pos, &byte, 1); }

// Tab, newline, carriage return and space count as blanks.
static bool _mbuf_blank(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

static bool _mbuf_blank_at(const MBUF* m, uint32_t pos)
{
    MBUF_CURSOR at;
    const uint8_t* p = MBUF_Locate(m, pos, &at);
    // A pos outside the data is never blank.
    return p && _mbuf_blank(*p);
}

uint32_t MBUF_Trim(MBUF* mbuf, uint32_t from, uint32_t* pos)
{
    // Removes blanks on both sides of the byte at *pos, never the byte itself, and returns how
    // many were removed.
    if (!pos || *pos >= mbuf->length) {
        return 0;
    }
    uint32_t removed = 0;
    uint32_t p = *pos;
    uint32_t before = 0;
    // The blanks before reach back no further than from.
    while (before < p && p - before - 1 >= from && _mbuf_blank_at(mbuf, p - before - 1)) {
        before++;
    }
    if (before && MBUF_CutPart(mbuf, p - before, before) == 0) {
        *pos -= before;
        removed += before;
    }
    p = *pos;
    uint32_t after = 0;
    while (p + 1 + after < mbuf->length && _mbuf_blank_at(mbuf, p + 1 + after)) {
        after++;
    }
    // A failed cut leaves that side's blanks in place and uncounted.
    if (after && MBUF_CutPart(mbuf, p + 1, after) == 0) {
        removed += after;
    }
    return removed;
}

// When *out comes back null, the pointer points into the buffer; otherwise it is a heap copy that
// the caller frees with MBUF_FreeDup.
uint8_t* MBUF_GetPointer(MBUF* mbuf, uint32_t pos, uint32_t len, uint8_t** out)
{
    if (out) {
        *out = nullptr;
    }
    if (!_mbuf_in_data(mbuf, pos, len)) {
        return nullptr;
    }
    MBUF_BLOCK* first = _mbuf_first(mbuf);
    // pos <= first->len is tested first, so the subtraction never wraps.
    if (first && pos <= first->len && len <= first->len - pos) {
        return first->data + pos;
    }
    // Gathering pos + len bytes into the first block can drop the blocks they came from.
    if (_MBUF_MakeContinue(mbuf, pos + len) == 0) {
        return _mbuf_first(mbuf)->data + pos;
    }
    // When gathering fails, a separate copy is the fallback.
    return MBUF_DupRange(mbuf, pos, len, out);
}

uint8_t* MBUF_DupRange(const MBUF* mbuf, uint32_t pos, uint32_t len, uint8_t** out)
{
    uint8_t* copy = nullptr;
    if (_mbuf_in_data(mbuf, pos, len)) {
        // The size is taken as size_t, so len + 1 cannot wrap; the extra byte holds a terminating
        // zero.
        copy = static_cast<uint8_t*>(MEM_Malloc((size_t)len + 1, kModule, 1320));
    }
    if (copy) {
        _mbuf_copy_out(mbuf, pos, len, copy);
        copy[len] = 0;
    }
    if (out) {
        *out = copy;
    }
    // Null when the range lies outside the data or memory is short.
    return copy;
}

void MBUF_FreeDup(void* p)
{
    if (p) {
        MEM_Free(p, kModule, 1339);
    }
}

// Filled with the length, the type and the text, in that order.
static constexpr char kPrintFormat[] =
    "MBufLen:%d, Type:%d\r\n-----------------------\r\n%s\r\n-----------------------\r\n";

void MBUF_Print(const MBUF* mbuf)
{
    auto* text = static_cast<char*>(MEM_Malloc((size_t)mbuf->length + 1, kModule, 1492));
    if (!text) {
        return;
    }
    _mbuf_copy_out(mbuf, 0, mbuf->length, reinterpret_cast<uint8_t*>(text));
    text[mbuf->length] = 0;
    // The data is printed through %s, so a zero byte in it ends the printout early.
    printf(kPrintFormat, (int)mbuf->length, mbuf->type, text);
    MEM_Free(text, kModule, 1504);
}

void MBUF_PrintHex(const MBUF* mbuf)
{
    // Sized at two characters per byte plus one.
    auto* hex = static_cast<char*>(MEM_Malloc(2 * (size_t)mbuf->length + 1, kModule, 1515));
    if (!hex) {
        return;
    }
    auto* data = static_cast<uint8_t*>(MEM_Malloc((size_t)mbuf->length + 1, kModule, 1523));
    if (!data) {
        MEM_Free(hex, kModule, 1526);
        return;
    }
    _mbuf_copy_out(mbuf, 0, mbuf->length, data);
    DH_Data2HexStr(data, mbuf->length, hex);
    printf(kPrintFormat, (int)mbuf->length, mbuf->type, hex);
    MEM_Free(data, kModule, 1537);
    MEM_Free(hex, kModule, 1538);
}
