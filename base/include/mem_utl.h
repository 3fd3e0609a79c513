// Byte blocks given as pointer and length: bounded searches, comparison,
// moves and rotations, byte replacement, a search over data that arrives in
// chunks, hex dumps of a block as text lines, and the big-endian fields of
// wire headers.
#pragma once

#include <stdint.h>

// A search for one pattern in a stream fed chunk by chunk.
struct MEM_SEEK {
    const uint8_t* pattern;  // the caller's, alive while the search runs
    uint32_t pattern_len;
    uint32_t matched;        // pattern bytes matched so far
    uint32_t match_start;    // stream offset where the current partial match began
    uint32_t fed;            // stream bytes fed before the current chunk
};

// Receives one dump line (NUL-terminated, ending in a line feed).
typedef void (*MEM_LINE_FUNC)(const char* line);

// Searching and comparing
void* MEM_FindChar(const void* data, uint32_t len, uint8_t byte);
void* MEM_FindCharOf(const void* data, uint32_t len, const void* set, uint32_t set_len);
void* MEM_Find(const void* data, uint32_t len, const void* pattern, uint32_t pattern_len);
void* MEM_CaseFind(const void* data, uint32_t len, const void* pattern, uint32_t pattern_len);
int MEM_CaseCmp(const void* a, uint32_t a_len, const void* b, uint32_t b_len);
int MEM_IsAllZero(const void* data, int len);
int MEM_IsAllFF(const void* data, int len);
void MEM_SeekInit(MEM_SEEK* seek, const void* pattern, uint32_t pattern_len);
int MEM_SeekFeed(MEM_SEEK* seek, const void* chunk, uint32_t chunk_len, uint32_t* out_offset);

// Moving and changing bytes
void MEM_Copy(void* dst, const void* src, uint32_t len);
void MEM_ReverseCopy(const void* src, int len, void* dst);
void MEM_Swap(void* a, void* b, int len);
int MEM_ReplaceByte(void* buffer, int len, uint8_t from, uint8_t to);
int MEM_ReplaceFirstByte(void* buffer, int len, uint8_t from, uint8_t to);
int MEM_SwapByOff(void* buffer, int len, int offset);
int MEM_MoveData(void* start, uint32_t len, int64_t shift);
int MEM_MoveDataTo(void* start, uint32_t len, void* new_start);

// Hex dumps
int MEM_HexStr(const void* data, int count, char* text, int size);
int MEM_HexArrayStr(const void* data, int count, char* text, int size);
void MEM_PrintHex(const void* data, int len, MEM_LINE_FUNC line);
void MEM_PrintHexArray(const void* data, int len, MEM_LINE_FUNC line);

// Big-endian (network order) fields of wire headers, read and written byte
// by byte, so that the field needs no alignment; the caller has checked
// that the bytes are there.
inline uint16_t MEM_GetBe16(const void* at)
{
    const uint8_t* p = static_cast<const uint8_t*>(at);
    return (uint16_t)(p[0] << 8 | p[1]);
}
inline uint32_t MEM_GetBe24(const void* at)
{
    const uint8_t* p = static_cast<const uint8_t*>(at);
    return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}
inline uint32_t MEM_GetBe32(const void* at)
{
    const uint8_t* p = static_cast<const uint8_t*>(at);
    return MEM_GetBe24(p) << 8 | p[3];
}
// The writers return the byte after the field, so that fields in a row
// chain.
inline uint8_t* MEM_PutBe16(void* at, uint16_t v)
{
    uint8_t* p = static_cast<uint8_t*>(at);
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
    return p + 2;
}
inline uint8_t* MEM_PutBe32(void* at, uint32_t v)
{
    uint8_t* p = static_cast<uint8_t*>(at);
    MEM_PutBe16(p, (uint16_t)(v >> 16));
    return MEM_PutBe16(p + 2, (uint16_t)v);
}
