// A fixed-size chained table whose bucket index comes straight from the
// caller's function. Members begin with their next pointer; the owner links
// and unlinks them itself under its own lock, so the table only finds them.
#pragma once

#include <stdint.h>

typedef uint64_t (*HASH2_INDEX)(const void* key);
// 0 when member matches key.
typedef int (*HASH2_CMP)(void* member, const void* key);
typedef void (*HASH2_FREE)(void* member);

// One block: the header and then size chain heads.
struct HASH2 {
    uint32_t size;       // number of buckets, above 0
    HASH2_INDEX index;
    void* buckets[];     // each a member whose first word is the next member
};

// NULL when size is 0, index is NULL or memory runs out.
HASH2* HASH2_Create(uint32_t size, HASH2_INDEX index);
// The first member of chain index(key), in chain order, that cmp matches;
// NULL for NULL arguments, an index of size or more, or no match.
void* HASH2_Find(HASH2* t, const void* key, HASH2_CMP cmp);
void* HASH2_FindEx(HASH2* t, const void* key, HASH2_CMP cmp);
// Calls fn on every member (when fn is set), reading its next first, then
// frees the table. NULL does nothing.
void HASH2_Destroy(HASH2* t, HASH2_FREE fn);
