// Bit-vector rule classifier. A match key of n bits is cut into digits of
// 2, 4 or 8 bits; for every digit position and every digit value the area
// holds a bitmap of rule ids, and a rule is a range of digit values at each
// position, entered by setting its bit in the bitmaps of the values in the
// range. This module builds, clears and reads back rules over an area the
// caller supplies (the access-list tools lay it over a map value); matching
// a key is the data plane's work.
//
// Area layout, shared with the data plane: with B = rules / 8 bytes per
// bitmap and V = 1 << bits digit values, the bitmap of position p and digit
// value v is the B bytes at (p * V + v) * B. Rule id r is bit r % 32 of the
// u32 at (r / 32) * 4 of a bitmap (bit r % 8 of byte r / 8 on the host).
//
// Digit strings (keys and rule bounds) hold positions * bits / 8 bytes;
// digit i is the bits-wide group that begins at bit i * bits counted from
// bit 0 of byte 0.
#pragma once

#include <stdint.h>

struct BITMATCH {
    uint16_t positions;  // digit positions
    uint8_t bits;        // bits per digit: 2, 4 or 8
    uint32_t rules;      // rule ids, a multiple of 64
    void* data;          // the bitmap area
};

// Zeroes the area of a descriptor whose fields the caller set. 0, or -13
// (rule count not a multiple of 64, or bits other than 2, 4 and 8) or -1
// (an empty area), recorded.
int BITMATCH_Init(BITMATCH* bm);

// A descriptor with a zeroed area of its own, or NULL for bad parameters or
// when memory runs out. The caller frees the area, then the descriptor,
// with MEM_Free.
BITMATCH* BITMATCH_Create(uint16_t positions, uint8_t bits, uint32_t rules);

// Sets rule id's bit in the bitmaps of the values low to high at position.
// Nothing happens when high is below low. Position, values and id are the
// caller's to keep inside the descriptor's counts.
void BITMATCH_SetRange(BITMATCH* bm, uint32_t position, uint8_t low, uint8_t high, uint32_t id);

// Clears rule id's bit in every bitmap.
void BITMATCH_DelRule(BITMATCH* bm, uint32_t id);

// Fills used (rules / 8 bytes) with the OR of every bitmap: the ids in use.
void BITMATCH_GetUsedRules(const BITMATCH* bm, void* used);

// Reads rule id's bounds back into the digit strings low and high: at each
// position the lowest and the highest value whose bitmap holds the rule (0
// in both where it holds none). 0, or -1 when the rule is at no position.
int BITMATCH_GetRule(const BITMATCH* bm, uint32_t id, void* low, void* high);
