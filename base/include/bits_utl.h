// Searches, walks and counts over a caller's bitmap of 32-bit words. Bit i
// is bit i % 32 (least significant first) of word i / 32; only bits below
// the count n take part. A set bit means "in use". Nothing here writes the
// bitmap. Indexes and results are signed 64-bit; -1 means none.
#pragma once

#include <stdint.h>

// Called for each bit a walk visits; a negative result ends the walk.
typedef int (*BITS_WALK_FUNC)(int64_t index, void* user);

int64_t BITS_FirstZero(const uint32_t* words, int64_t n);
int64_t BITS_NextZeroFrom(const uint32_t* words, int64_t n, int64_t pos);
int64_t BITS_NextZero(const uint32_t* words, int64_t n, int64_t pos);
int64_t BITS_NextSetFrom(const uint32_t* words, int64_t n, int64_t pos);
int64_t BITS_NextSet(const uint32_t* words, int64_t n, int64_t pos);
void BITS_WalkZero(const uint32_t* words, int64_t n, BITS_WALK_FUNC fn, void* user);
void BITS_WalkSet(const uint32_t* words, int64_t n, BITS_WALK_FUNC fn, void* user);
int64_t BITS_CountZero(const uint32_t* words, int64_t n);
int64_t BITS_CountSet(const uint32_t* words, int64_t n);
