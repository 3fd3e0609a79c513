// Fixed-key map: caller-allocated nodes that begin with a HASH_NODE and hold
// a key of a fixed number of bytes at a fixed offset, found by those bytes.
// Keys are hashed with lookup3's hashlittle (initial value 0) and compared
// with memcmp. Reached through its operations table; takes no lock.
#pragma once

#include <stdint.h>

#include "hash_utl.h"

struct SMAP;
// Per-node callback of walk, clear and destroy; a negative result ends a walk.
typedef int (*SMAP_VISIT)(HASH_NODE* node, void* user);

// smap_hash_add flag: allow several nodes with one key (finds return the
// most recently added).
enum { SMAP_ADD_F_DUP = 2 };

struct SMAP_OPS {
    void (*destroy)(SMAP* map, SMAP_VISIT fn, void* user);
    int (*clear)(SMAP* map, SMAP_VISIT fn, void* user);
    int (*add)(SMAP* map, HASH_NODE* node, uint32_t flags);
    int (*update)(SMAP* map, HASH_NODE* node);
    void (*remove)(SMAP* map, HASH_NODE* node);
    HASH_NODE* (*find)(SMAP* map, const void* key);
    HASH_NODE* (*next)(SMAP* map, HASH_CURSOR* cursor);
    uint32_t (*count)(SMAP* map);
    int (*walk)(SMAP* map, SMAP_VISIT fn, void* user);
};

struct SMAP {
    const SMAP_OPS* ops;
    HASH** holder;      // a cell holding the map's HASH
    int32_t limit;      // largest node count, 0 for none
    int32_t node_size;  // bytes of a node, for smap_hash_update; 0 until the owner sets it
    int32_t key_len;
    int32_t key_off;    // from the node's start; at least sizeof(HASH_NODE)
};

// buckets 0 means 1024, else a power of two. NULL when refused (a bucket
// count that is not a power of two, a negative key length, a key offset
// inside the HASH_NODE) or out of memory.
SMAP* smap_hash_create(uint32_t buckets, int key_len, int key_off);

// Calls fn (when set) on every node as it is unlinked, then frees the map.
void smap_hash_destroy(SMAP* map, SMAP_VISIT fn, void* user);
// Empties the map: with fn, calls it on each node and returns 0; without,
// returns the previous count.
int smap_hash_clear(SMAP* map, SMAP_VISIT fn, void* user);
// 0; -12 at a non-zero limit; -3 when the key is present and flags lacks
// SMAP_ADD_F_DUP.
int smap_hash_add(SMAP* map, HASH_NODE* node, uint32_t flags);
// Copies node's bytes past its HASH_NODE, up to node_size, over the stored
// node with the same key. -20 when absent; -13 while node_size does not
// reach past the HASH_NODE (the map cannot know how many bytes to copy).
int smap_hash_update(SMAP* map, HASH_NODE* node);
void smap_hash_remove(SMAP* map, HASH_NODE* node);
// key is key_len bytes.
HASH_NODE* smap_hash_find(SMAP* map, const void* key);
// Ordered iteration; start the cursor at {0, NULL}.
HASH_NODE* smap_hash_next(SMAP* map, HASH_CURSOR* cursor);
uint32_t smap_hash_count(SMAP* map);
// fn must be set; 0 or the first negative result of fn.
int smap_hash_walk(SMAP* map, SMAP_VISIT fn, void* user);
