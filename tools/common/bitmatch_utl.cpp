// The bit-vector classifier: rule ranges over per-digit bitmaps of rule ids.
#include "bitmatch_utl.h"

#include <stddef.h>
#include <string.h>

#include "err_utl.h"
#include "mem_alloc.h"

// The module name given to ERR_Set and to each MEM_Malloc and MEM_Free call.
static constexpr char kModule[] = "bitmatch_utl";

// Rule id r is bit r % 8 of byte r / 8 only where the u32 words of the
// layout lie least significant byte first.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

namespace {

// A multiple of 64 makes every bitmap a whole number of 64-bit words, which BITMATCH_GetUsedRules
// relies on.
bool _bitmatch_rules_ok(uint32_t rules) { return rules % 64 == 0; }

bool _bitmatch_bits_ok(uint8_t bits) { return bits == 2 || bits == 4 || bits == 8; }

uint64_t _bitmatch_area_size(uint16_t positions, uint8_t bits, uint32_t rules)
{
    // Bitmaps (positions << bits) times bytes per bitmap (rules / 8), done in 64 bits so the
    // SIZE_MAX check sees the true size. Example: 4 positions, 8 bits and 128 rules give 64 << 8 =
    // 16384 bytes, which is 1024 bitmaps of 16 bytes.
    return ((uint64_t)rules * positions / 8) << bits;
}

uint32_t _bitmatch_values(const BITMATCH* bm) { return 1u << bm->bits; }

uint8_t* _bitmatch_bitmap(const BITMATCH* bm, uint32_t position, uint32_t value)
{
    size_t bytes = bm->rules / 8;
    // Example: with bits 4 (16 values) and 64 rules (8 bytes), position 2 value 3 begins at (2 *
    // 16 + 3) * 8 = 280.
    return (uint8_t*)bm->data + ((size_t)position * _bitmatch_values(bm) + value) * bytes;
}

bool _bitmatch_has(const BITMATCH* bm, uint32_t position, uint32_t value, uint32_t id)
{
    return (_bitmatch_bitmap(bm, position, value)[id / 8] >> (id % 8)) & 1;
}

void _bitmatch_put_digit(const BITMATCH* bm, uint8_t* digits, uint32_t i, uint32_t value)
{
    uint32_t bit = i * bm->bits;
    // The value is ORed in, so the digit string has to be zeroed first. Since bits is 2, 4 or 8, a
    // digit never spans two bytes. Example: bits 2 and digit 5 start at bit 10, which is byte 1
    // shifted by 2.
    digits[bit / 8] |= (uint8_t)(value << (bit % 8));
}

}  // namespace

int BITMATCH_Init(BITMATCH* bm)
{
    if (!_bitmatch_rules_ok(bm->rules)) {
        ERR_Set(ERR_BAD_PARAMS, nullptr, kModule, "BITMATCH_Init", 19);
        return ERR_BAD_PARAMS;
    }
    if (!_bitmatch_bits_ok(bm->bits)) {
        ERR_Set(ERR_BAD_PARAMS, nullptr, kModule, "BITMATCH_Init", 24);
        return ERR_BAD_PARAMS;
    }
    uint64_t size = _bitmatch_area_size(bm->positions, bm->bits, bm->rules);
    // Zero positions give an empty area; the two checks above already passed.
    if (size == 0) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "BITMATCH_Init", 29);
        return ERR_ERROR;
    }
    memset(bm->data, 0, size);
    return 0;
}

BITMATCH* BITMATCH_Create(uint16_t positions, uint8_t bits, uint32_t rules)
{
    uint64_t size = _bitmatch_area_size(positions, bits, rules);
    // size > SIZE_MAX only matters where size_t is narrower than 64 bits.
    if (!_bitmatch_rules_ok(rules) || !_bitmatch_bits_ok(bits) || size == 0 || size > SIZE_MAX) {
        return nullptr;
    }
    BITMATCH* bm = (BITMATCH*)MEM_Malloc(sizeof(BITMATCH), kModule, __LINE__);
    if (!bm) {
        return nullptr;
    }
    // Zeroed first, so the descriptor holds no stale fields while the area is being allocated.
    memset(bm, 0, sizeof(*bm));
    bm->data = MEM_Malloc((size_t)size, kModule, __LINE__);
    if (!bm->data) {
        MEM_Free(bm, kModule, __LINE__);
        return nullptr;
    }
    memset(bm->data, 0, (size_t)size);
    bm->positions = positions;
    bm->bits = bits;
    bm->rules = rules;
    return bm;
}

void BITMATCH_SetRange(BITMATCH* bm, uint32_t position, uint8_t low, uint8_t high, uint32_t id)
{
    // v is 32 bits wide, so high 255 ends the loop; an 8-bit counter would wrap to 0 and never
    // stop.
    for (uint32_t v = low; v <= high; v++) {
        _bitmatch_bitmap(bm, position, v)[id / 8] |= (uint8_t)(1u << (id % 8));
    }
}

void BITMATCH_DelRule(BITMATCH* bm, uint32_t id)
{
    uint32_t values = _bitmatch_values(bm);
    for (uint32_t p = 0; p < bm->positions; p++) {
        for (uint32_t v = 0; v < values; v++) {
            // Every value of every position is cleared, whatever range the rule was given.
            _bitmatch_bitmap(bm, p, v)[id / 8] &= (uint8_t)~(1u << (id % 8));
        }
    }
}

void BITMATCH_GetUsedRules(const BITMATCH* bm, void* used)
{
    // One pass over the area in 64-bit words, two at a time: the rule count
    // is a multiple of 64. Loads and stores go through memcpy, as neither
    // buffer need be aligned.
    size_t words = bm->rules / 64;
    size_t bitmaps = (size_t)bm->positions * _bitmatch_values(bm);
    const uint8_t* src = (const uint8_t*)bm->data;
    uint8_t* out = (uint8_t*)used;
    // The result is built by ORing into used, so it must start at zero.
    memset(out, 0, bm->rules / 8);
    for (size_t b = 0; b < bitmaps; b++, src += words * 8) {
        size_t w = 0;
        for (; w + 1 < words; w += 2) {
            uint64_t in[2], acc[2];
            memcpy(in, src + w * 8, 16);
            memcpy(acc, out + w * 8, 16);
            acc[0] |= in[0];
            acc[1] |= in[1];
            memcpy(out + w * 8, acc, 16);
        }
        // An odd word count leaves one word over. Example: 192 rules are 3 words, one pair and one
        // single.
        if (w < words) {
            uint64_t in, acc;
            memcpy(&in, src + w * 8, 8);
            memcpy(&acc, out + w * 8, 8);
            acc |= in;
            memcpy(out + w * 8, &acc, 8);
        }
    }
}

int BITMATCH_GetRule(const BITMATCH* bm, uint32_t id, void* low, void* high)
{
    size_t key_bytes = (size_t)bm->positions * bm->bits / 8;
    // Zeroed because _bitmatch_put_digit only ORs, and positions without the rule stay 0.
    memset(low, 0, key_bytes);
    memset(high, 0, key_bytes);
    uint32_t values = _bitmatch_values(bm);
    bool found = false;
    for (uint32_t p = 0; p < bm->positions; p++) {
        uint32_t lo = 0;
        // Searching up from value 0 finds the lowest value that holds the rule.
        while (lo < values && !_bitmatch_has(bm, p, lo, id)) {
            lo++;
        }
        if (lo == values) {
            continue;
        }
        // Searching down from the top stops at lo, so a rule on a single value gives lo == hi.
        // Values between the two are not checked, so only the outer bounds come back.
        uint32_t hi = values - 1;
        while (hi > lo && !_bitmatch_has(bm, p, hi, id)) {
            hi--;
        }
        _bitmatch_put_digit(bm, (uint8_t*)low, p, lo);
        _bitmatch_put_digit(bm, (uint8_t*)high, p, hi);
        found = true;
    }
    // The digit strings are zeroed even when -1 is returned.
    return found ? 0 : -1;
}
