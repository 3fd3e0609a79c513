// Bitmap searches, walks and counts. A zero search is a set search over
// the inverted words: every helper takes `flip`, 0 for set bits and all
// ones for clear bits.
#include "bits_utl.h"

static constexpr uint32_t kBitsSet = 0;
static constexpr uint32_t kBitsZero = ~0u;

static int64_t _bits_word_count(int64_t n) { return n / 32 + (n % 32 != 0); }

// The lowest bit of the kind at or after pos and below n. A position below
// 0 starts at 0.
static int64_t _bits_next(const uint32_t* w, int64_t n, int64_t pos, uint32_t flip)
{
    if (pos < 0) {
        pos = 0;
    }
    if (pos >= n) {
        return -1;
    }
    int64_t words = _bits_word_count(n);
    int64_t wi = pos / 32;
    uint32_t bits = (w[wi] ^ flip) & (~0u << (pos % 32));
    while (bits == 0) {
        if (++wi >= words) {
            return -1;
        }
        bits = w[wi] ^ flip;
    }
    int64_t hit = wi * 32 + __builtin_ctz(bits);
    return hit < n ? hit : -1;
}

// The word is read again before every bit test, so that changes a callback
// makes to the bitmap are seen.
static void _bits_walk(const uint32_t* w, int64_t n, uint32_t flip, BITS_WALK_FUNC fn, void* user)
{
    if (n <= 0) {
        return;
    }
    int64_t words = _bits_word_count(n);
    for (int64_t wi = 0; wi < words; wi++) {
        if ((w[wi] ^ flip) == 0) {
            continue;
        }
        for (int b = 0; b < 32; b++) {
            int64_t index = wi * 32 + b;
            if (index >= n) {
                return;
            }
            if (((w[wi] ^ flip) >> b & 1) && fn(index, user) < 0) {
                return;
            }
        }
    }
}

int64_t BITS_FirstZero(const uint32_t* words, int64_t n) { return _bits_next(words, n, 0, kBitsZero); }

int64_t BITS_NextZeroFrom(const uint32_t* words, int64_t n, int64_t pos)
{
    return _bits_next(words, n, pos, kBitsZero);
}

int64_t BITS_NextZero(const uint32_t* words, int64_t n, int64_t pos)
{
    return pos == INT64_MAX ? -1 : _bits_next(words, n, pos + 1, kBitsZero);
}

int64_t BITS_NextSetFrom(const uint32_t* words, int64_t n, int64_t pos)
{
    return _bits_next(words, n, pos, kBitsSet);
}

int64_t BITS_NextSet(const uint32_t* words, int64_t n, int64_t pos)
{
    return pos == INT64_MAX ? -1 : _bits_next(words, n, pos + 1, kBitsSet);
}

void BITS_WalkZero(const uint32_t* words, int64_t n, BITS_WALK_FUNC fn, void* user)
{
    _bits_walk(words, n, kBitsZero, fn, user);
}

void BITS_WalkSet(const uint32_t* words, int64_t n, BITS_WALK_FUNC fn, void* user)
{
    _bits_walk(words, n, kBitsSet, fn, user);
}

int64_t BITS_CountSet(const uint32_t* words, int64_t n)
{
    if (n <= 0) {
        return 0;
    }
    int64_t full = n / 32;
    int64_t count = 0;
    for (int64_t i = 0; i < full; i++) {
        count += __builtin_popcount(words[i]);
    }
    if (n % 32) {
        count += __builtin_popcount(words[full] & ((1u << (n % 32)) - 1));
    }
    return count;
}

int64_t BITS_CountZero(const uint32_t* words, int64_t n) { return n <= 0 ? 0 : n - BITS_CountSet(words, n); }
