// Random numbers over rand().
#include "random_utl.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>

// Seeds rand() with the time before main. The base library's link options
// name this symbol as undefined, so every program that links the library
// pulls this object in and keeps the constructor, whether or not it calls
// a RANDOM_ function itself.
extern "C" __attribute__((constructor, used)) void _random_startup_seed()
{
    srand((unsigned)time(nullptr));
}

uint32_t RANDOM_U32()
{
    uint32_t low = (uint32_t)rand() & 0xFFFF;
    uint32_t high = (uint32_t)rand() & 0xFFFF;
    return (high << 16) | low;
}

// Uniform in [0, n) for n >= 2: candidates from the top partial run of n
// values are drawn again, so every residue is equally likely.
static uint32_t _random_below(uint32_t n)
{
    uint32_t r = UINT32_MAX % n;
    uint32_t c;
    do {
        c = RANDOM_U32();
    } while (c >= UINT32_MAX - r);
    return c % n;
}

uint32_t RANDOM_Below(uint32_t n) { return n < 2 ? 0 : _random_below(n); }

uint32_t RANDOM_Range(uint32_t low, uint32_t high)
{
    uint32_t n = high - low + 1;
    if (n == 0) {
        return RANDOM_U32();  // the span wraps all 2^32 values
    }
    return n == 1 ? low : low + _random_below(n);
}

void RANDOM_Bytes(void* buffer, uint32_t length)
{
    uint8_t* p = (uint8_t*)buffer;
    for (uint32_t i = 0; i < length; i++) {
        p[i] = (uint8_t)rand();
    }
}

uint32_t RANDOM_NonZeroU32()
{
    uint32_t v;
    do {
        v = RANDOM_U32();
    } while (v == 0);
    return v;
}

uint32_t RANDOM_NonZeroLow16()
{
    uint32_t v;
    do {
        v = RANDOM_U32();
    } while ((v & 0xFFFF) == 0);
    return v;
}

int RANDOM_SecretBytes(void* buffer, uint32_t length)
{
    uint8_t* p = (uint8_t*)buffer;
    uint32_t got = 0;
    while (got < length) {
        ssize_t n = getrandom(p + got, length - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        got += (uint32_t)n;
    }
    return 0;
}
