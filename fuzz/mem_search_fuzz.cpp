// The searches that run over received bytes (HTTP heads): MEM_Find,
// MEM_CaseFind and the chunked MEM_SeekFeed against a plain reference over
// the same bytes. Input: pattern length, chunk sizes, then pattern and data.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "mem_utl.h"

// Quadratic reference for the case-blind search: the first i where all m bytes match under
// tolower, or -1. An empty pattern matches at 0.
static long CaseFindRef(const uint8_t* d, size_t n, const uint8_t* p, size_t m)
{
    for (size_t i = 0; i + m <= n; i++) {
        size_t k = 0;
        while (k < m && tolower(d[i + k]) == tolower(p[k])) {
            k++;
        }
        if (k == m) {
            return (long)i;
        }
    }
    return -1;
}

// Turns a hit pointer into its offset from base, or -1 for no hit, so every search's result
// compares as a number.
static long At(const uint8_t* base, const void* hit) { return hit ? (long)((const uint8_t*)hit - base) : -1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // The pattern is 0 to 15 bytes, clipped to the bytes left. The rest after it is the haystack.
    size_t plen = data[0] % 16;
    uint8_t split_seed = data[1];
    data += 2;
    size -= 2;
    if (plen > size) {
        plen = size;
    }
    const uint8_t* pat = data;
    const uint8_t* hay = data + plen;
    size_t n = size - plen;

    // An empty pattern is expected at offset 0, without calling memmem.
    long ref = plen ? At(hay, memmem(hay, n, pat, plen)) : 0;
    if (At(hay, MEM_Find(hay, (uint32_t)n, pat, (uint32_t)plen)) != ref) {
        abort();
    }
    if (At(hay, MEM_CaseFind(hay, (uint32_t)n, pat, (uint32_t)plen)) != CaseFindRef(hay, n, pat, plen)) {
        abort();
    }

    MEM_SEEK seek;
    MEM_SeekInit(&seek, pat, (uint32_t)plen);
    size_t pos = 0;
    long got = -1;
    uint32_t step = split_seed;
    // Runs at least once, so an empty haystack is still fed one zero-length chunk.
    do {
        step = step * 1103515245u + 12345u;
        // Chunk length 0 to 10 comes from the high bits of the LCG step, clipped to the bytes
        // left. For example, 7 with 3 left gives 3.
        size_t c = n - pos < (step >> 16) % 11 ? n - pos : (step >> 16) % 11;
        // Each chunk is copied into its own buffer of exactly c bytes, so a read past the chunk is
        // caught.
        std::vector<uint8_t> chunk(hay + pos, hay + pos + c);
        uint32_t off = 0;
        pos += c;
        // A result of 0 means found. off is then checked against ref as an offset into the whole
        // haystack.
        if (MEM_SeekFeed(&seek, chunk.data(), (uint32_t)c, &off) == 0) {
            got = off;
            break;
        }
    } while (pos < n);
    if (got != ref) {
        abort();
    }
    return 0;
}
