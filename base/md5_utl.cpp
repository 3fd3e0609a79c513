// MD5 (RFC 1321).
#include "md5_utl.h"

#include <string.h>

#include <array>

namespace {

// Per-step additive constants: floor(2^32 * |sin(i + 1)|).
constexpr std::array<uint32_t, 64> kMd5T = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round.
constexpr std::array<std::array<int, 4>, 4> kMd5Shift = {{
    {7, 12, 17, 22},
    {5, 9, 14, 20},
    {4, 11, 16, 23},
    {6, 10, 15, 21},
}};

}  // namespace

// Only called with amounts from kMd5Shift, which lie between 4 and 23, so neither shift reaches
// 32, where a shift of a 32-bit value would be undefined.
static uint32_t _md5_rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

static uint32_t _md5_load_le(const uint8_t* p)
{
    // Little-endian whatever the host order: the bytes 01 02 03 04 load as 0x04030201.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void _md5_store_le(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// The round function and message word of step i (0..63).
static uint32_t _md5_mix(int i, uint32_t b, uint32_t c, uint32_t d, int* word)
{
    // Steps 0–15 use round 0, steps 16–31 round 1, and so on. Each round walks the message words
    // with its own stride; for example, step 17 in round 1 takes word (5*17+1)%16 = 6.
    switch (i / 16) {
    case 0:
        *word = i;
        return (b & c) | (~b & d);
    case 1:
        *word = (5 * i + 1) % 16;
        return (b & d) | (c & ~d);
    case 2:
        *word = (3 * i + 5) % 16;
        return b ^ c ^ d;
    default:
        *word = (7 * i) % 16;
        return c ^ (b | ~d);
    }
}

static void _md5_transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
        x[i] = _md5_load_le(block + 4 * i);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Each step rotates the four registers: the old d becomes a, a becomes the new b's input, and
    // only b gets the freshly mixed value.
    for (int i = 0; i < 64; i++) {
        int k;
        uint32_t f = _md5_mix(i, b, c, d, &k);
        uint32_t t = d;
        d = c;
        c = b;
        b = b + _md5_rotl(a + f + x[k] + kMd5T[i], kMd5Shift[i / 16][i % 4]);
        a = t;
    }
    // The block's result is added to the incoming state rather than replacing it, which chains
    // each block to all earlier ones.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void md5_init(MD5_CTX* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = ctx->count[1] = 0;
}

void md5_update(MD5_CTX* ctx, const void* data, uint32_t length)
{
    const uint8_t* in = (const uint8_t*)data;
    // count is the message length in bits, low word first. Bits / 8 mod 64 gives the bytes already
    // waiting in buffer; for example, 100 bytes is 800 bits, which gives 36.
    uint32_t used = (ctx->count[0] >> 3) & 63;
    // The total is updated before any copying, so md5_final sees every byte. Summing in 64 bits
    // carries overflow of count[0] into count[1].
    uint64_t bits = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) + ((uint64_t)length << 3);
    ctx->count[0] = (uint32_t)bits;
    ctx->count[1] = (uint32_t)(bits >> 32);
    while (length > 0) {
        // Takes enough to fill the buffer to 64, or whatever is left. A full buffer is transformed
        // at once, so between calls buffer holds 0 to 63 bytes.
        uint32_t n = 64 - used < length ? 64 - used : length;
        memcpy(ctx->buffer + used, in, n);
        used += n;
        in += n;
        length -= n;
        if (used == 64) {
            _md5_transform(ctx->state, ctx->buffer);
            used = 0;
        }
    }
}

void md5_final(uint8_t digest[16], MD5_CTX* ctx)
{
    uint8_t bits[8];
    // The length is captured before padding, because the padding calls to md5_update grow count.
    _md5_store_le(bits, ctx->count[0]);
    _md5_store_le(bits + 4, ctx->count[1]);
    // The end marker, then zeros up to 56 bytes modulo 64, then the count.
    static constexpr uint8_t kPad[64] = {0x80};
    uint32_t used = (ctx->count[0] >> 3) & 63;
    // With used=50, 6 bytes bring the length to 56; with used=60, 60 bytes reach 120, which is 56
    // in the next block. At least the 0x80 byte is always added, and the 8-byte count then
    // completes a block.
    md5_update(ctx, kPad, used < 56 ? 56 - used : 120 - used);
    md5_update(ctx, bits, 8);
    for (int i = 0; i < 4; i++) {
        _md5_store_le(digest + 4 * i, ctx->state[i]);
    }
    // The context is wiped, so md5_init must run again before it is reused.
    memset(ctx, 0, sizeof(*ctx));
}

int md5_digest(const void* data, int length, uint8_t digest[16])
{
    MD5_CTX ctx;
    md5_init(&ctx);
    // A negative length is nothing to digest.
    md5_update(&ctx, data, length > 0 ? (uint32_t)length : 0);
    md5_final(digest, &ctx);
    return 0;
}
