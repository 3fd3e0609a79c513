// MBUF: the packet buffer of the user-space TCP stack. Its bytes are a
// chain of blocks, each block a run inside a reference-counted 2048-byte
// cluster, so that headers go in front and payload behind without moving
// what is there, bytes leave either end by adjusting blocks, and a range is
// made contiguous only when a parser needs to read it whole.
//
// A cluster held by more than one block is shared: no operation writes into
// it. Its head and tail room count as 0, and an operation that must change
// bytes in it first copies the block's run into a cluster of its own.
//
// Positions and lengths are u32 byte counts from the front of the data.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define MBUF_CLUSTER_SIZE 2048
#define MBUF_CTRL_SIZE 64   // bytes of the owner's per-packet control area

struct MBUF_CLUSTER {
    uint32_t size;       // MBUF_CLUSTER_SIZE
    uint32_t refcount;   // blocks (and callers) holding the cluster; 1 when created
    uint8_t* data;       // the data area of size bytes
};
static_assert(sizeof(MBUF_CLUSTER) == 16);
static_assert(offsetof(MBUF_CLUSTER, data) == 8);

// Links of the circular block list. A buffer's list head is {last, first};
// an empty list points at itself.
struct MBUF_LINK {
    MBUF_LINK* prev;   // toward the front; the list head before the first block
    MBUF_LINK* next;   // toward the end; the list head after the last block
};

struct MBUF_BLOCK {
    MBUF_LINK link;          // first member: a link is its block's address
    MBUF_LINK* owner;        // list head of the holding MBUF; NULL once unlinked
    uint8_t* data;           // first byte of the run, inside cluster->data
    uint32_t len;            // bytes in the run
    MBUF_CLUSTER* cluster;   // holds the run; the block owns one reference
};
static_assert(offsetof(MBUF_BLOCK, link) == 0);
static_assert(offsetof(MBUF_BLOCK, owner) == 16);
static_assert(offsetof(MBUF_BLOCK, len) == 32);
static_assert(offsetof(MBUF_BLOCK, cluster) == 40);

typedef void (*MBUF_FREE_HOOK)(uint64_t user);
// Duplicates the user word for a copy; 0 means success.
typedef int (*MBUF_DUP_HOOK)(uint64_t user, uint64_t* out_user);

struct MBUF {
    MBUF* next;                            // the owner's queue link; never touched here
    MBUF_LINK blocks;                      // list head {last block, first block}
    uint32_t count;                        // blocks in the list
    uint32_t length;                       // data bytes, the sum of the blocks' len
    uint8_t type;                          // the creator's packet type
    alignas(8) uint8_t ctrl[MBUF_CTRL_SIZE];   // owner's data; zeroed at creation, never copied
    uint64_t user;                         // owner's word, handed to the hooks
    MBUF_FREE_HOOK free_hook;              // called by MBUF_Destroy when set
    MBUF_DUP_HOOK dup_hook;                // called by the copy and split operations
};
static_assert(offsetof(MBUF, next) == 0);
static_assert(offsetof(MBUF, blocks) == 8);
static_assert(offsetof(MBUF, count) == 24);
static_assert(offsetof(MBUF, length) == 28);
static_assert(offsetof(MBUF, type) == 32);
static_assert(offsetof(MBUF, ctrl) == 40);

// A byte of the data: the block that holds it and its offset in the run.
struct MBUF_CURSOR {
    MBUF_BLOCK* block;
    uint32_t offset;
};

// ---- walking the chain (NULL past either end)

inline MBUF_BLOCK* _mbuf_block_of(MBUF_LINK* link) { return reinterpret_cast<MBUF_BLOCK*>(link); }
inline MBUF_BLOCK* _mbuf_first(const MBUF* m)
{
    return m->blocks.next == &m->blocks ? nullptr : _mbuf_block_of(m->blocks.next);
}
inline MBUF_BLOCK* _mbuf_last(const MBUF* m)
{
    return m->blocks.prev == &m->blocks ? nullptr : _mbuf_block_of(m->blocks.prev);
}
inline MBUF_BLOCK* _mbuf_next(const MBUF* m, const MBUF_BLOCK* b)
{
    return b->link.next == &m->blocks ? nullptr : _mbuf_block_of(b->link.next);
}
inline MBUF_BLOCK* _mbuf_prev(const MBUF* m, const MBUF_BLOCK* b)
{
    return b->link.prev == &m->blocks ? nullptr : _mbuf_block_of(b->link.prev);
}

// Room in front of and behind a block's run; 0 in a shared cluster.
inline bool _mbuf_shared(const MBUF_BLOCK* b) { return b->cluster->refcount > 1; }
inline uint32_t _mbuf_head_room(const MBUF_BLOCK* b)
{
    return _mbuf_shared(b) ? 0 : (uint32_t)(b->data - b->cluster->data);
}
inline uint32_t _mbuf_tail_room(const MBUF_BLOCK* b)
{
    return _mbuf_shared(b) ? 0 : (uint32_t)(b->cluster->data + b->cluster->size - (b->data + b->len));
}

// ---- clusters and blocks

MBUF_CLUSTER* _MBUF_NewCluster();
// Drops one reference; the last one frees the data area and the record.
void _MBUF_FreeCluster(MBUF_CLUSTER* cluster);
MBUF_BLOCK* _MBUF_NewBlock();
void _MBUF_FreeBlock(MBUF_BLOCK* block);
// For n below the block's len: a new unlinked block over a fresh cluster
// holding the block's first n bytes at the cluster's end; the block keeps
// the rest. NULL otherwise or when memory is short.
MBUF_BLOCK* _MBUF_SplitBlock(MBUF_BLOCK* block, uint32_t n);
// A new unlinked block over a fresh cluster, its run at offset (0 when
// offset is 2048 or more) holding min(len, 2048 - offset) of the bytes.
MBUF_BLOCK* _MBUF_NewDataBlock(const void* bytes, uint32_t len, uint32_t offset);

// ---- buffers

// NULL when headroom exceeds 2048 or memory is short.
MBUF* MBUF_Create(uint8_t type, uint32_t headroom);
MBUF* MBUF_CreateReserved(uint8_t type, uint32_t headroom, uint32_t n);
MBUF* MBUF_CreateFromBuf(uint32_t pos, const void* bytes, uint32_t size, uint8_t type);
// Take over one reference to the cluster that the caller holds (a caller
// that keeps using it raises the refcount first); on failure the caller
// still holds it. The run must lie inside the cluster.
MBUF* MBUF_CreateFromCluster(MBUF_CLUSTER* cluster, uint32_t offset, uint32_t len, uint8_t type);
int MBUF_AddCluster(MBUF* mbuf, MBUF_CLUSTER* cluster, uint32_t offset, uint32_t len);
// Frees every block (releasing its cluster), calls the free hook, frees
// the buffer; NULL does nothing.
void MBUF_Destroy(MBUF* mbuf);

// ---- shaping

// Fresh blocks for n uninitialised bytes at the front (at_head) or the end;
// 0, or -10 with the buffer unchanged.
int mbuf_PendBlock(MBUF* mbuf, uint32_t n, int at_head);
int MBUF_PendTail(MBUF* mbuf, uint32_t n);
int MBUF_PendHead(MBUF* mbuf, uint32_t n);
// n uninitialised bytes more at the end or the front, in place when the
// room is there; 0 or -10.
int MBUF_ReserveTail(MBUF* mbuf, uint32_t n);
int MBUF_ReserveHead(MBUF* mbuf, uint32_t n);
// Remove min(n, length) bytes; 0.
int MBUF_CutHead(MBUF* mbuf, uint32_t n);
int MBUF_CutTail(MBUF* mbuf, uint32_t n);
// Removes len bytes at pos; 0, -1 for a range outside the data, -10.
int MBUF_CutPart(MBUF* mbuf, uint32_t pos, uint32_t len);
// The first n bytes in the first block: 0, -8 (length below n), -16 (no
// block), -7 (n above the cluster size), -10.
int _MBUF_MakeContinue(MBUF* mbuf, uint32_t n);
int _MBUF_Compress(MBUF* mbuf);
void MBUF_MergeBlocks(MBUF* mbuf);
// Moves every block of src behind dst's, copying no byte and allocating
// nothing; src is left empty (its owner still destroys it).
void MBUF_Concat(MBUF* dst, MBUF* src);
// Copies every byte of src into the room behind dst's last run when they
// all fit there (a cluster of dst's own), so that small pieces of data
// that follow each other share a cluster; true when copied, false with dst
// unchanged. src is left as it was.
bool MBUF_AppendInRoom(MBUF* dst, const MBUF* src);
// What a buffer holds in memory: its own record, and for each block the
// block's record and the whole of its cluster.
uint32_t MBUF_Footprint(const MBUF* mbuf);

// ---- contents by position

// 0; -11 for a NULL buffer; -2 when the range leaves the data.
int MBUF_CopyFromMbufToBuf(const MBUF* mbuf, uint32_t pos, uint32_t len, void* buf);
// Overwrites from pos, growing the buffer at its end; 0, -13 (len 0),
// -7 (pos past the end), -8 (the length would pass 4 GiB), -10.
int MBUF_CopyFromBufToMbuf(MBUF* mbuf, uint32_t pos, const void* bytes, uint32_t len);
int MBUF_Append(MBUF* mbuf, const void* bytes, uint32_t len);
int MBUF_Prepend(MBUF* mbuf, const void* bytes, uint32_t len);
// Inserts before the byte at pos (at the end when pos is the length);
// codes as MBUF_CopyFromBufToMbuf.
int MBUF_InsertBuf(MBUF* mbuf, uint32_t pos, const void* bytes, uint32_t len);
// A new buffer with a copy of at most len bytes from pos, its first run
// headroom bytes into its cluster; NULL when pos is not inside the data.
MBUF* MBUF_CopyPart(const MBUF* mbuf, uint32_t pos, uint32_t len, uint32_t headroom);
MBUF* MBUF_Copy(const MBUF* mbuf, uint32_t pos, uint32_t len);
// Moves the first min(n, length) bytes into a new buffer.
MBUF* MBUF_Split(MBUF* mbuf, uint32_t n);
// 0, or -8 when the data ends first (the bytes before that are set).
int MBUF_Set(MBUF* mbuf, uint8_t value, uint32_t pos, uint32_t count);

MBUF_BLOCK* _MBUF_LocateBlock(const MBUF* mbuf, uint32_t pos, uint32_t* offset);
uint8_t* MBUF_Locate(const MBUF* mbuf, uint32_t pos, MBUF_CURSOR* cursor);
uint8_t* MBUF_NextByte(const MBUF* mbuf, MBUF_CURSOR* cursor);

// Position of the first occurrence starting in [pos, pos + span - count]
// (span held to the data), pos for count 0, else -1. A position past the
// data's end is in no search: -1 whatever the count. The end itself holds
// the empty pattern (count 0) and nothing longer.
int64_t MBUF_Find(const MBUF* mbuf, uint32_t pos, uint32_t span, const void* pattern, uint32_t count);
int64_t MBUF_FindFrom(const MBUF* mbuf, uint32_t pos, const void* pattern, uint32_t count);
int64_t MBUF_FindByte(const MBUF* mbuf, uint32_t pos, uint8_t byte);
// Removes the blanks (tab, LF, CR, space) just before (not below from) and
// just after the byte at *pos; returns how many, *pos follows its byte.
uint32_t MBUF_Trim(MBUF* mbuf, uint32_t from, uint32_t* pos);

// Address of len contiguous bytes at pos; *out receives a copy to release
// with MBUF_FreeDup when one had to be made, else NULL.
uint8_t* MBUF_GetPointer(MBUF* mbuf, uint32_t pos, uint32_t len, uint8_t** out);
// A NUL-terminated copy of len bytes at pos, also in *out.
uint8_t* MBUF_DupRange(const MBUF* mbuf, uint32_t pos, uint32_t len, uint8_t** out);
void MBUF_FreeDup(void* p);

void MBUF_Print(const MBUF* mbuf);
void MBUF_PrintHex(const MBUF* mbuf);
