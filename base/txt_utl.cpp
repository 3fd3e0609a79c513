// Text helpers: numbers, case and character edits, replacement, escaping
// and random strings.
#include "txt_utl.h"

#include <stdlib.h>
#include <string.h>

#include "err_utl.h"
#include "random_utl.h"
#include "sprintf_utl.h"

static constexpr char kModule[] = "txt_utl";

// Succeeds only when VORN_IsNumStr accepts the whole string. A null or empty text is recorded
// through ERR_Set, but a rejected string returns ERR_NOT_SUPPORT without recording anything.
int TXT_Atoui(const char* text, uint32_t* out)
{
    if (!text || !*text) {
        ERR_Set(ERR_BAD_PTR, nullptr, kModule, "TXT_Atoui", __LINE__);
        return ERR_BAD_PTR;
    }
    if (!VORN_IsNumStr(text, (int)strlen(text))) {
        return ERR_NOT_SUPPORT;
    }
    *out = (uint32_t)strtoul(text, nullptr, 10);
    return 0;
}

uint32_t TXT_AtouiOrZero(const char* text)
{
    uint32_t v = 0;
    // Any failure gives 0, so a stored 0 and a failure look the same to the caller.
    return TXT_Atoui(text, &v) == 0 ? v : 0;
}

int TXT_AtouiWithCheck(const char* text, uint32_t* out)
{
    // Rejects more than ten characters before any parsing: "4294967295" (10) goes on to TXT_Atoui,
    // while "12345678901" (11) stops here. A null text falls through and gets ERR_BAD_PTR.
    if (text && strnlen(text, 11) > 10) {
        ERR_Set(ERR_OUT_OF_RANGE, nullptr, kModule, "TXT_AtouiWithCheck", __LINE__);
        return ERR_OUT_OF_RANGE;
    }
    return TXT_Atoui(text, out);
}

int TXT_Atoll(const char* text, int64_t* out)
{
    if (!text || !*text) {
        ERR_Set(ERR_BAD_PTR, nullptr, kModule, "TXT_Atoll", __LINE__);
        return ERR_BAD_PTR;
    }
    if (!VORN_IsNumStr(text, (int)strlen(text))) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "TXT_Atoll", __LINE__);
        return ERR_ERROR;
    }
    *out = strtoll(text, nullptr, 10);
    return 0;
}

// Unlike the decimal parsers, no digit check is made here; strtoul with base 16 also accepts a
// leading "0x".
int TXT_XAtoui(const char* text, uint32_t* out)
{
    if (!text || !*text) {
        ERR_Set(ERR_BAD_PTR, nullptr, kModule, "TXT_XAtoui", __LINE__);
        return ERR_BAD_PTR;
    }
    *out = (uint32_t)strtoul(text, nullptr, 16);
    return 0;
}

long TXT_Strtol(const char* text, int base) { return strtol(text, nullptr, base); }

// ---- Case and characters

static void _txt_map_case(char* text, char from_a, char to_a)
{
    for (; *text; text++) {
        // Only the 26 letters from from_a up are shifted, by to_a - from_a: 'C' becomes 'C' - 'A'
        // + 'a' = 'c'. Every other byte is left as it is.
        if (*text >= from_a && *text <= from_a + 25) {
            *text = (char)(*text - from_a + to_a);
        }
    }
}

int TXT_Lower(char* text)
{
    if (!text) {
        ERR_Set(ERR_NULL_PARAM, nullptr, kModule, "TXT_Lower", __LINE__);
        return ERR_NULL_PARAM;
    }
    _txt_map_case(text, 'A', 'a');
    return 0;
}

int TXT_Upper(char* text)
{
    if (!text) {
        ERR_Set(ERR_NULL_PARAM, nullptr, kModule, "TXT_Upper", __LINE__);
        return ERR_NULL_PARAM;
    }
    _txt_map_case(text, 'a', 'A');
    return 0;
}

// Unlike TXT_Lower, there is no null check, so text must not be null.
int TXT_ToLower(char* text)
{
    _txt_map_case(text, 'A', 'a');
    return 0;
}

void TXT_ReplaceChar(char* text, char from, char to)
{
    // A null text does nothing.
    for (; text && *text; text++) {
        if (*text == from) {
            *text = to;
        }
    }
}

// A null text gives 0, and so does ch of '\0', since the loop stops at the terminator.
int TXT_CountChar(const char* text, char ch)
{
    int n = 0;
    for (; text && *text; text++) {
        n += *text == ch;
    }
    return n;
}

int TXT_PrefixLen(const char* a, const char* b)
{
    int n = 0;
    // Stops at a's terminator or at the first mismatch; a shorter b stops it at b's terminator.
    // For example, "abcd" and "abx" give 2. Neither pointer may be null.
    while (a[n] && a[n] == b[n]) {
        n++;
    }
    return n;
}

int TXT_InsertChar(char* text, int position, char ch)
{
    size_t len = strlen(text);
    // position may equal len, which appends. The buffer needs room for len + 2 bytes.
    if (position < 0 || (size_t)position > len) {
        return 0;
    }
    // Shifts the tail and its NUL up by one byte. For "abc", position 1 and 'X', "bc\0" moves to
    // index 2, giving "aXbc".
    memmove(text + position + 1, text + position, len - (size_t)position + 1);
    text[position] = ch;
    return 1;
}

int TXT_DeleteChar(char* text, int position)
{
    size_t len = strlen(text);
    // position must point at a character, so the terminator itself can't be deleted.
    if (position < 0 || (size_t)position >= len) {
        return 0;
    }
    // Moves the following characters and the NUL down by one: "abc" at 1 becomes "ac".
    memmove(text + position, text + position + 1, len - (size_t)position);
    return 1;
}

char* TXT_ReverseCopy(const char* src, char* dst)
{
    // dst needs len + 1 bytes and must be a separate buffer, since each write takes from the other
    // end of src.
    size_t len = strlen(src);
    for (size_t i = 0; i < len; i++) {
        dst[i] = src[len - 1 - i];
    }
    dst[len] = '\0';
    return dst;
}

char* TXT_U64ToBinStr(uint64_t value, int min_digits, char* buffer)
{
    // The bit length of value; 0 is handled apart because __builtin_clzll is undefined for it.
    int digits = value ? 64 - __builtin_clzll(value) : 0;
    // Padding is capped at 64 digits; a negative min_digits adds none. Value 5 with min_digits 8
    // gives "00000101", and 0 with 0 gives "". buffer needs up to 65 bytes.
    int want = min_digits > 63 ? 64 : min_digits;
    if (digits < want) {
        digits = want;
    }
    for (int i = 0; i < digits; i++) {
        buffer[i] = (char)('0' + (value >> (digits - 1 - i) & 1));
    }
    buffer[digits] = '\0';
    return buffer;
}

// ---- Replacing, deleting and escaping

// Output of at most cap bytes built left to right; src and the output may
// share a buffer as long as the output never passes the read position.
struct _txt_out {
    char* dst;
    // Callers pass the buffer size minus one, so that the NUL always fits after len bytes.
    size_t cap;
    size_t len;
};

static void _txt_put(_txt_out* o, const char* s, size_t n)
{
    // Writes past cap are cut off silently. memmove is used because the source may lie in the
    // output buffer.
    size_t room = o->cap - o->len;
    if (n > room) {
        n = room;
    }
    memmove(o->dst + o->len, s, n);
    o->len += n;
}

static bool _txt_full(const _txt_out* o) { return o->len == o->cap; }

int TXT_ReplaceAll(const char* src, const char* old_text, const char* new_text, char* dst, int size)
{
    // A size of 0 or less writes nothing, not even a NUL.
    if (size <= 0) {
        return 0;
    }
    _txt_out o = {dst, (size_t)size - 1, 0};
    // A null or empty old_text matches nothing, so src is copied unchanged (within size).
    size_t olen = old_text ? strlen(old_text) : 0;
    size_t nlen = new_text ? strlen(new_text) : 0;
    // Matches are taken left to right without overlap: "aaa" with "aa" to "b" gives "ba". For
    // "a.b.c", "." to "--" and size 6, the output is "a--b-", and 5 is returned.
    for (const char* p = src ? src : ""; *p && !_txt_full(&o);) {
        const char* hit = olen ? strstr(p, old_text) : nullptr;
        _txt_put(&o, p, hit ? (size_t)(hit - p) : strlen(p));
        if (!hit) {
            break;
        }
        _txt_put(&o, new_text, nlen);
        p = hit + olen;
    }
    dst[o.len] = '\0';
    return (int)o.len;
}

int TXT_DeleteAll(const char* src, const char* old_text, char* dst, int size)
{
    return TXT_ReplaceAll(src, old_text, "", dst, size);
}

// Removes only the first match; the result is truncated to size - 1 bytes like TXT_ReplaceAll.
int TXT_DelFirst(const char* src, const char* old_text, char* dst, int size)
{
    if (size <= 0) {
        return 0;
    }
    _txt_out o = {dst, (size_t)size - 1, 0};
    src = src ? src : "";
    size_t olen = old_text ? strlen(old_text) : 0;
    const char* hit = olen ? strstr(src, old_text) : nullptr;
    if (!hit) {
        _txt_put(&o, src, strlen(src));
    } else {
        _txt_put(&o, src, (size_t)(hit - src));
        _txt_put(&o, hit + olen, strlen(hit + olen));
    }
    dst[o.len] = '\0';
    return (int)o.len;
}

char* TXT_DelKeyLines(const char* src, const char* key, char* dst)
{
    // No bound is checked. Output is never longer than src, so dst needs strlen(src) + 1 bytes.
    _txt_out o = {dst, SIZE_MAX, 0};
    size_t klen = strlen(key);
    const char* p = src;
    for (;;) {
        const char* hit = strstr(p, key);
        if (!hit) {
            _txt_put(&o, p, strlen(p));
            break;
        }
        _txt_put(&o, p, (size_t)(hit - p));
        // Text before the key on its line is kept; the key and the rest of its line are dropped.
        const char* end = hit + klen + strcspn(hit + klen, "\r\n");
        if (!*end) {
            break;  // no line end: the output stops before the key
        }
        // Skips the terminator and one more '\r' or '\n', so "a\nkey=1\r\nb" with key "key" gives
        // "a\nb".
        end++;
        if (*end == '\r' || *end == '\n') {
            end++;
        }
        p = end;
    }
    dst[o.len] = '\0';
    return dst;
}

char* TXT_Escape(const char* text, const char* set, char* buffer, int size)
{
    if (size <= 0) {
        return nullptr;
    }
    size_t w = 0;
    for (const char* p = text; *p; p++) {
        bool esc = strchr(set, *p) != nullptr;
        // Fails as soon as a character no longer fits, leaving a partial, unterminated result.
        // "a\"b" with set "\"" needs 5 bytes: size 5 succeeds, size 4 returns nullptr.
        if (w + (esc ? 2 : 1) >= (size_t)size) {
            return nullptr;  // the result and its NUL would not fit
        }
        if (esc) {
            buffer[w++] = '\\';
        }
        buffer[w++] = *p;
    }
    buffer[w] = '\0';
    return buffer;
}

// ---- Random strings

static constexpr char kTxtRandAll[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789~!@#$%^*()<>[]{}_+=-|\\/,.:`";
static constexpr char kTxtRandAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The asserts keep the counts passed to RANDOM_Below equal to the characters, without the
// terminating NUL.
static_assert(sizeof(kTxtRandAll) - 1 == 89);
static_assert(sizeof(kTxtRandAlnum) - 1 == 62);

char TXT_RandChar() { return kTxtRandAll[RANDOM_Below(sizeof(kTxtRandAll) - 1)]; }

char TXT_RandCharOf(const char* text) { return text[RANDOM_Below((uint32_t)strlen(text))]; }

char* TXT_RandStrOf(const char* alphabet, char* buffer, int length)
{
    // length is the buffer size including the NUL: 9 gives 8 random characters, 1 gives "", and
    // below 1 leaves the buffer untouched.
    if (length < 1) {
        return buffer;
    }
    uint32_t n = (uint32_t)strlen(alphabet);
    for (int i = 0; i < length - 1; i++) {
        buffer[i] = alphabet[RANDOM_Below(n)];
    }
    buffer[length - 1] = '\0';
    return buffer;
}

char* TXT_RandStr(char* buffer, int length) { return TXT_RandStrOf(kTxtRandAll, buffer, length); }

char* TXT_RandAlnumStr(char* buffer, int length) { return TXT_RandStrOf(kTxtRandAlnum, buffer, length); }
