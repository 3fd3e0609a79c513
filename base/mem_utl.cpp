// Byte-block searches, moves, a streaming matcher and hex dumps.
#include "mem_utl.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "err_utl.h"
#include "mem_alloc.h"

static constexpr char kModule[] = "mem_utl";
static constexpr char kHexDigits[] = "0123456789abcdef";

// tolower gets the unsigned byte value, never a negative char; the result depends on the C locale.
static inline uint8_t _mem_lower(uint8_t c) { return (uint8_t)tolower(c); }

// ---- Searching and comparing

void* MEM_FindChar(const void* data, uint32_t len, uint8_t byte)
{
    // A zero length returns null without calling memchr, so data may then be null.
    return len ? (void*)memchr(data, byte, len) : nullptr;
}

void* MEM_FindCharOf(const void* data, uint32_t len, const void* set, uint32_t set_len)
{
    const uint8_t* p = (const uint8_t*)data;
    for (uint32_t i = 0; i < len; i++) {
        // An empty set matches nothing, so the whole block is scanned and null returned.
        if (set_len && memchr(set, p[i], set_len)) {
            return (void*)(p + i);
        }
    }
    return nullptr;
}

// An empty pattern occurs at the very start of any data.
void* MEM_Find(const void* data, uint32_t len, const void* pattern, uint32_t pattern_len)
{
    if (pattern_len == 0) {
        return (void*)data;
    }
    if (pattern_len > len) {
        return nullptr;
    }
    return memmem(data, len, pattern, pattern_len);
}

static bool _mem_case_equal(const uint8_t* a, const uint8_t* b, uint32_t len)
{
    for (uint32_t i = 0; i < len; i++) {
        if (_mem_lower(a[i]) != _mem_lower(b[i])) {
            return false;
        }
    }
    return true;
}

void* MEM_CaseFind(const void* data, uint32_t len, const void* pattern, uint32_t pattern_len)
{
    if (pattern_len == 0) {
        return (void*)data;
    }
    if (pattern_len > len) {
        return nullptr;
    }
    const uint8_t* p = (const uint8_t*)data;
    const uint8_t* pat = (const uint8_t*)pattern;
    uint8_t first = _mem_lower(pat[0]);
    // The last possible start is len - pattern_len, which is safe because pattern_len <= len was
    // checked; for len 5 and pattern 2, i runs from 0 to 3.
    for (uint32_t i = 0; i <= len - pattern_len; i++) {
        // The cheap first-byte test filters candidates before the rest of the pattern is compared
        // from offset 1.
        if (_mem_lower(p[i]) == first && _mem_case_equal(p + i + 1, pat + 1, pattern_len - 1)) {
            return (void*)(p + i);
        }
    }
    return nullptr;
}

int MEM_CaseCmp(const void* a, uint32_t a_len, const void* b, uint32_t b_len)
{
    const uint8_t* pa = (const uint8_t*)a;
    const uint8_t* pb = (const uint8_t*)b;
    uint32_t n = a_len < b_len ? a_len : b_len;
    for (uint32_t i = 0; i < n; i++) {
        // Sign like memcmp on lowercased bytes; 'A' against 'b' gives 'a' - 'b' = -1.
        int d = (int)_mem_lower(pa[i]) - (int)_mem_lower(pb[i]);
        if (d) {
            return d;
        }
    }
    if (a_len == b_len) {
        return 0;
    }
    // With a shared prefix, the shorter block sorts first: "ab" against "abc" gives -1.
    return a_len > b_len ? 1 : -1;
}

static int _mem_is_all(const void* data, int len, uint8_t value)
{
    const uint8_t* p = (const uint8_t*)data;
    // A len of zero or below returns 1, since no byte differs.
    for (int i = 0; i < len; i++) {
        if (p[i] != value) {
            return 0;
        }
    }
    return 1;
}

int MEM_IsAllZero(const void* data, int len) { return _mem_is_all(data, len, 0); }

int MEM_IsAllFF(const void* data, int len) { return _mem_is_all(data, len, 0xFF); }

void MEM_SeekInit(MEM_SEEK* seek, const void* pattern, uint32_t pattern_len)
{
    // Only the pointer is kept, so the pattern must stay valid for as long as the seek is fed.
    seek->pattern = (const uint8_t*)pattern;
    seek->pattern_len = pattern_len;
    seek->matched = 0;
    seek->match_start = 0;
    seek->fed = 0;
}

// After a mismatch on byte c with m pattern bytes matched: the longest
// prefix of the pattern that ends the stream seen so far. The matched part
// equals the pattern's own first m bytes, so no stream bytes are kept.
static uint32_t _mem_seek_fallback(const uint8_t* pat, uint32_t m, uint8_t c)
{
    // Longest candidates come first. A prefix of k bytes fits when its last byte equals c and its
    // first k-1 bytes equal the last k-1 matched bytes. For pattern "aab" with m=2 and c='a', k=2
    // fits, so "aaa" keeps "aa" matched.
    for (uint32_t k = m; k > 0; k--) {
        if (pat[k - 1] == c && memcmp(pat, pat + (m + 1 - k), k - 1) == 0) {
            return k;
        }
    }
    return 0;
}

int MEM_SeekFeed(MEM_SEEK* seek, const void* chunk, uint32_t chunk_len, uint32_t* out_offset)
{
    const uint8_t* pat = seek->pattern;
    const uint32_t plen = seek->pattern_len;
    // An empty pattern matches at offset 0 immediately.
    if (plen == 0) {
        *out_offset = 0;
        return 0;
    }
    const uint8_t* p = (const uint8_t*)chunk;
    uint32_t m = seek->matched;
    for (uint32_t i = 0; i < chunk_len; i++) {
        if (m == 0) {
            // With nothing matched, memchr jumps to the next occurrence of the first pattern byte;
            // if there is none, no match can start in the rest of the chunk.
            const uint8_t* hit = (const uint8_t*)memchr(p + i, pat[0], chunk_len - i);
            if (!hit) {
                break;
            }
            i = (uint32_t)(hit - p);
        }
        m = pat[m] == p[i] ? m + 1 : _mem_seek_fallback(pat, m, p[i]);
        if (m) {
            // The match's absolute stream offset: fed counts the bytes of earlier chunks. With
            // fed=10, i=2 and m=3, the match starts at 10. It is recorded on every step, so a
            // match spanning chunks keeps its start.
            seek->match_start = seek->fed + i + 1 - m;
        }
        if (m == plen) {
            seek->matched = m;
            *out_offset = seek->match_start;
            return 0;
        }
    }
    // The partial match is saved so the next chunk continues it; -20 is returned when the chunk
    // ends without a complete match.
    seek->matched = m;
    seek->fed += chunk_len;
    return -20;
}

// ---- Moving and changing bytes

void MEM_Copy(void* dst, const void* src, uint32_t len)
{
    // memmove allows overlapping ranges; a zero length skips the call, so the pointers may then be
    // null.
    if (len) {
        memmove(dst, src, len);
    }
}

void MEM_ReverseCopy(const void* src, int len, void* dst)
{
    const uint8_t* s = (const uint8_t*)src;
    uint8_t* d = (uint8_t*)dst;
    for (int i = 0; i < len; i++) {
        // Reads from the far end while writing forward, so src and dst must not overlap.
        d[i] = s[len - 1 - i];
    }
}

void MEM_Swap(void* a, void* b, int len)
{
    uint8_t* pa = (uint8_t*)a;
    uint8_t* pb = (uint8_t*)b;
    for (int i = 0; i < len; i++) {
        uint8_t t = pa[i];
        pa[i] = pb[i];
        pb[i] = t;
    }
}

int MEM_ReplaceByte(void* buffer, int len, uint8_t from, uint8_t to)
{
    uint8_t* p = (uint8_t*)buffer;
    int count = 0;
    for (int i = 0; i < len; i++) {
        if (p[i] == from) {
            p[i] = to;
            count++;
        }
    }
    return count;
}

int MEM_ReplaceFirstByte(void* buffer, int len, uint8_t from, uint8_t to)
{
    uint8_t* p = len > 0 ? (uint8_t*)memchr(buffer, from, (size_t)len) : nullptr;
    if (!p) {
        return 0;
    }
    *p = to;
    return 1;
}

int MEM_SwapByOff(void* buffer, int len, int offset)
{
    // Offsets outside 1..len-1 would rotate by nothing, so the buffer is left as it is.
    if (offset <= 0 || offset >= len) {
        return 0;
    }
    uint8_t* p = (uint8_t*)buffer;
    // Equal halves are exchanged in place with no allocation.
    if (len == 2 * offset) {
        MEM_Swap(p, p + offset, offset);
        return 0;
    }
    // Rotates left by offset: the head is saved, the tail slides down, and the head is appended.
    // "abcde" with offset 2 becomes "cdeab".
    uint8_t* head = (uint8_t*)MEM_Malloc((size_t)offset, kModule, __LINE__);
    if (!head) {
        ERR_Set(-10, nullptr, kModule, "MEM_SwapByOff", 402);
        return -10;
    }
    memcpy(head, p, (size_t)offset);
    memmove(p, p + offset, (size_t)(len - offset));
    memcpy(p + (len - offset), head, (size_t)offset);
    MEM_Free(head, kModule, __LINE__);
    return 0;
}

// Moves len bytes at start by shift, and the bytes passed over fill the gap behind. "AB" followed
// by "xyz" with shift 3 becomes "xyzAB". The caller must own the bytes on both sides.
int MEM_MoveData(void* start, uint32_t len, int64_t shift)
{
    if (shift == 0 || len == 0) {
        return 0;
    }
    uint8_t* s = (uint8_t*)start;
    uint8_t* block = (uint8_t*)MEM_Malloc(len, kModule, __LINE__);
    if (!block) {
        ERR_Set(-10, nullptr, kModule, "MEM_MoveData", 426);
        return -10;
    }
    memcpy(block, s, len);
    if (shift > 0) {
        memmove(s, s + len, (size_t)shift);
    } else {
        // A negative shift moves the -shift bytes before start up, to just behind the block's new
        // end.
        memmove(s + shift + len, s + shift, (size_t)-shift);
    }
    memcpy(s + shift, block, len);
    MEM_Free(block, kModule, __LINE__);
    return 0;
}

int MEM_MoveDataTo(void* start, uint32_t len, void* new_start)
{
    return MEM_MoveData(start, len, (int64_t)((uint8_t*)new_start - (uint8_t*)start));
}

// ---- Hex dumps

// Entries of `width` characters ("%02x " or "0x%02x,"), a line feed after
// every 16th and after the last one written. The loop goes on while bytes
// remain and at least `room` bytes are left, so one call fills exactly one
// line of the print functions' line buffers.
namespace {

struct MEM_DUMP_FORM {
    int width;       // characters of an entry
    int min_size;    // smallest buffer that takes anything
    int room;        // bytes left needed to write one more entry
    bool replace;    // the line feed takes the place of the entry's last character
};

}  // namespace

// "ab " is 3 chars, and the line feed replaces the last space, so 16 entries plus a NUL fit in 49.
// room 4 is one entry plus the NUL.
static constexpr MEM_DUMP_FORM kHexForm = {3, 4, 4, true};
// "0xab," is 5 chars, and the line feed is appended, so 16*5 + 1 + NUL fit in 82. room 7 is an
// entry, a line feed and a NUL.
static constexpr MEM_DUMP_FORM kArrayForm = {5, 7, 7, false};

static void _mem_put_entry(const MEM_DUMP_FORM& f, uint8_t byte, char* out)
{
    if (f.replace) {
        out[0] = kHexDigits[byte >> 4];
        out[1] = kHexDigits[byte & 15];
        out[2] = ' ';
    } else {
        out[0] = '0';
        out[1] = 'x';
        out[2] = kHexDigits[byte >> 4];
        out[3] = kHexDigits[byte & 15];
        out[4] = ',';
    }
}

static int _mem_dump(const MEM_DUMP_FORM& f, const void* data, int count, char* text, int size)
{
    // Nothing is written in this case, not even a NUL.
    if (count <= 0 || size < f.min_size) {
        return 0;
    }
    const uint8_t* p = (const uint8_t*)data;
    int pos = 0, i = 0;
    for (;;) {
        _mem_put_entry(f, p[i++], text + pos);
        pos += f.width;
        bool more = i < count;
        bool line_end = (i % 16) == 0;
        if (line_end) {
            // The hex form overwrites the trailing space; the array form appends the line feed
            // after the comma.
            text[f.replace ? pos - 1 : pos++] = '\n';
        }
        if (!more || size - pos < f.room) {
            if (!line_end) {
                text[f.replace ? pos - 1 : pos++] = '\n';
            }
            break;
        }
    }
    text[pos] = '\0';
    // Returns the bytes consumed, so the caller knows how far to advance.
    return i;
}

int MEM_HexStr(const void* data, int count, char* text, int size)
{
    return _mem_dump(kHexForm, data, count, text, size);
}

int MEM_HexArrayStr(const void* data, int count, char* text, int size)
{
    return _mem_dump(kArrayForm, data, count, text, size);
}

using _mem_dump_func = int (*)(const void*, int, char*, int);

template <int kLineSize>
static void _mem_print(_mem_dump_func dump, const void* data, int len, MEM_LINE_FUNC line)
{
    char buf[kLineSize];
    const uint8_t* p = (const uint8_t*)data;
    int done = 0;
    while (done < len) {
        int n = dump(p + done, len - done, buf, kLineSize);
        // A zero result would never advance done, so the loop stops here instead of spinning.
        if (n <= 0) {
            break;
        }
        // A null callback prints to standard output instead.
        if (line) {
            line(buf);
        } else {
            printf("%s", buf);
        }
        done += n;
    }
}

void MEM_PrintHex(const void* data, int len, MEM_LINE_FUNC line)
{
    _mem_print<49>(MEM_HexStr, data, len, line);
}

void MEM_PrintHexArray(const void* data, int len, MEM_LINE_FUNC line)
{
    _mem_print<82>(MEM_HexArrayStr, data, len, line);
}
