// Text helpers: bounded copying, character sets, words, trimming, lines
// and searching.
#include "txt_utl.h"

#include <strings.h>
#include <string.h>

#include "err_utl.h"
#include "mem_alloc.h"

// Module name passed to MEM_Malloc and ERR_Set so that allocations and errors from this file can
// be traced back to it.
static constexpr char kModule[] = "txt_lib";

// Copies at most size - 1 bytes and ends dst with a NUL whenever size > 0, but returns the whole
// length of src, so a result >= size means the copy was cut. For example, src "hello" with size 4
// gives "hel" and returns 5. A null src copies as an empty string, and a size of 0 writes nothing.
size_t TXT_Strlcpy(char* dst, const char* src, size_t size)
{
    size_t len = src ? strlen(src) : 0;
    if (size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        if (n) {
            memcpy(dst, src, n);
        }
        dst[n] = '\0';
    }
    return len;
}

// dlen is found with strnlen bounded by size, so a dst with no NUL in its first size bytes is
// never read past. For example, dst "ab", src "xyz" and size 5 leave room = 2, write "abxy" and
// return 5.
size_t TXT_Strlcat(char* dst, const char* src, size_t size)
{
    size_t slen = src ? strlen(src) : 0;
    size_t dlen = strnlen(dst, size);
    if (dlen == size) {
        return dlen + slen;  // no NUL within size: nothing is written
    }
    size_t room = size - dlen - 1;
    size_t n = slen < room ? slen : room;
    memcpy(dst + dlen, src, n);
    dst[dlen + n] = '\0';
    return dlen + slen;
}

int TXT_Strcpy(char* dst, const char* src)
{
    // The size is taken from src itself, so nothing is cut and dst must hold strlen(src) + 1
    // bytes. A null src writes an empty string.
    TXT_Strlcpy(dst, src, (src ? strlen(src) : 0) + 1);
    return 0;
}

char* TXT_StrDup(const char* src)
{
    if (!src) {
        return nullptr;
    }
    // n counts the NUL, so a single memcpy copies the terminator too. The result is null on null
    // input or when allocation fails.
    size_t n = strlen(src) + 1;
    char* p = (char*)MEM_Malloc(n, kModule, __LINE__);
    if (p) {
        memcpy(p, src, n);
    }
    return p;
}

// Only the first n bytes of set are searched, so set needs no NUL and may itself contain NUL
// bytes.
int _txt_char_in(char ch, const char* set, int n)
{
    for (int i = 0; i < n; i++) {
        if (set[i] == ch) {
            return 1;
        }
    }
    return 0;
}

const char* TXT_FindCharOf(const char* text, const char* set)
{
    // An empty set finds nothing. The loop stops at text's NUL, so strchr never gets '\0', which
    // would match the set's own terminator.
    if (!text || !set || !*set) {
        return nullptr;
    }
    for (; *text; text++) {
        if (strchr(set, *text)) {
            return text;
        }
    }
    return nullptr;
}

// Returns the first of count bytes not in set. It returns null when every counted byte is in set
// or when count <= 0. NUL bytes count as ordinary bytes.
const char* TXT_SkipChars(const char* text, int count, const char* set, int set_len)
{
    for (int i = 0; i < count; i++) {
        if (!_txt_char_in(text[i], set, set_len)) {
            return text + i;
        }
    }
    return nullptr;
}

// A NUL byte of counted data belongs to every set.
static bool _txt_in_set_or_nul(char ch, const char* set)
{
    return ch == '\0' || strchr(set, ch) != nullptr;
}

// Counted data is skipped past NULs as well as set bytes. When every byte is skipped, the result
// is data + length, so non-null arguments never give null, unlike TXT_SkipChars.
const char* TXT_SkipCharsN(const char* data, int length, const char* set)
{
    if (!data || !set) {
        return nullptr;
    }
    int i = 0;
    while (i < length && _txt_in_set_or_nul(data[i], set)) {
        i++;
    }
    return data + (length > 0 ? i : 0);
}

int TXT_RTrimLenN(const char* data, int length, const char* set)
{
    if (!data || !set || length <= 0) {
        return 0;
    }
    // For example, "ab \0" with length 4 and set " " comes back as 2.
    while (length > 0 && _txt_in_set_or_nul(data[length - 1], set)) {
        length--;
    }
    return length;
}

const char* TXT_StrnChr(const char* text, char ch, int n)
{
    if (!text) {
        return nullptr;
    }
    for (int i = 0; i < n; i++) {
        if (text[i] == ch) {
            return text + i;
        }
        // The NUL test comes after the match test, so ch '\0' finds the terminator when it lies
        // within n.
        if (text[i] == '\0') {
            break;
        }
    }
    return nullptr;
}

const char* TXT_FindCharOfN(const char* data, int length, const char* set)
{
    if (!data || !set) {
        return nullptr;
    }
    for (int i = 0; i < length; i++) {
        // NUL bytes are passed over because strchr would otherwise match them against the set's
        // terminator.
        if (data[i] != '\0' && strchr(set, data[i])) {
            return data + i;
        }
    }
    return nullptr;
}

const char* TXT_FindCharOfStr(const char* text, const char* set)
{
    return text ? TXT_FindCharOfN(text, (int)strlen(text), set) : nullptr;
}

// One walk for both TXT_Split and TXT_CountWords, so that the two always
// agree on a text's words. words == NULL counts without writing.
static int _txt_split_walk(char* text, const char* seps, char** words, int max)
{
    int count = 0;
    char* p = text;
    for (;;) {
        while (*p && strchr(seps, *p)) {
            p++;
        }
        if (!*p) {
            return count;
        }
        if (words) {
            words[count] = p;
        }
        count++;
        // At max the walk returns before cutting, so the last word keeps the rest of the text,
        // separators included. For example, "a,,b,c" with max 2 gives "a" and "b,c". Counting
        // passes max -1, which count never reaches.
        if (count == max) {
            return count;
        }
        while (*p && !strchr(seps, *p)) {
            p++;
        }
        if (!*p) {
            return count;
        }
        // The text is cut only when words are written, so counting leaves the text unchanged and
        // the const_cast in TXT_CountWords writes nothing.
        if (words) {
            *p = '\0';
        }
        p++;
    }
}

int TXT_Split(char* text, const char* separators, char** words, int max)
{
    if (!text || !separators || !words || max <= 0) {
        return 0;
    }
    return _txt_split_walk(text, separators, words, max);
}

int TXT_CountWords(const char* text, const char* separators)
{
    if (!text || !separators) {
        return 0;
    }
    return _txt_split_walk(const_cast<char*>(text), separators, nullptr, -1);
}

static void _txt_split_at(const char* text, const char* hit, LSTR* left, LSTR* right)
{
    // For "key=val" with hit at index 3, left is {text, 3} and right is {text + 4, 7 - 3 - 1 = 3}.
    // Without a hit, left is the whole text and right is empty.
    size_t len = strlen(text);
    if (!hit) {
        *left = {text, (uint32_t)len};
        *right = {nullptr, 0};
        return;
    }
    *left = {text, (uint32_t)(hit - text)};
    *right = {hit + 1, (uint32_t)(len - (size_t)(hit - text) - 1)};
}

void TXT_SplitByChar(const char* text, char ch, LSTR* left, LSTR* right)
{
    if (!text) {
        *left = *right = {nullptr, 0};
        return;
    }
    // ch '\0' counts as no hit, because strchr would find the terminator.
    _txt_split_at(text, ch ? strchr(text, ch) : nullptr, left, right);
}

void TXT_SplitByChars(const char* text, const char* set, LSTR* left, LSTR* right)
{
    if (!text) {
        *left = *right = {nullptr, 0};
        return;
    }
    _txt_split_at(text, TXT_FindCharOf(text, set), left, right);
}

bool TXT_MatchKey(const char* text, const char* key, int key_len, char separator)
{
    if (!text || !key || key_len < 0) {
        return false;
    }
    // strnlen first makes sure text holds key_len bytes before its NUL, so memcmp never reads past
    // a shorter text. For example, "port:80" matches key "port" with ':', but "ports" does not.
    if (strnlen(text, (size_t)key_len) < (size_t)key_len || memcmp(text, key, (size_t)key_len) != 0) {
        return false;
    }
    return text[key_len] == '\0' || text[key_len] == separator;
}

// ---- White space and trimming

static bool _txt_is_white(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// These are the same four bytes _txt_is_white tests, so trimming and white-space deletion agree.
static constexpr char kTxtWhite[] = " \t\r\n";

// Cuts text after its last byte outside set (the walk stops at the NUL)
// and returns its first byte outside set.
static char* _txt_trim_set(char* text, const char* set)
{
    while (*text && strchr(set, *text)) {
        text++;
    }
    size_t len = strlen(text);
    while (len > 0 && strchr(set, text[len - 1])) {
        len--;
    }
    // The NUL is written into text, so text must be writable. Leading bytes are skipped, not
    // moved.
    text[len] = '\0';
    return text;
}

// The result points inside text, so text itself must stay the pointer that gets freed.
char* TXT_Trim(char* text) { return text ? _txt_trim_set(text, kTxtWhite) : nullptr; }

char* TXT_TrimSet(char* text, const char* set)
{
    return text && set ? _txt_trim_set(text, set) : text;
}

const char* TXT_TrimN(const char* data, int length, const char* set, int* out_len)
{
    // start is null only for a null data or set. For example, "  ab " with length 5 and set " "
    // gives start at "ab " and *out_len 2.
    const char* start = TXT_SkipCharsN(data, length, set);
    *out_len = start ? TXT_RTrimLenN(start, length - (int)(start - data), set) : 0;
    return start;
}

char* TXT_TrimInPlace(char* text)
{
    if (!text) {
        return nullptr;
    }
    char* kept = TXT_Trim(text);
    // The regions overlap, so memmove is used, and the + 1 carries the NUL along.
    memmove(text, kept, strlen(kept) + 1);
    return text;
}

// Copies src to dst without the bytes `drop` selects; dst may be src.
static char* _txt_copy_without(const char* src, char* dst, bool (*drop)(char))
{
    // w never passes the read position, so writing into src itself overwrites only bytes already
    // read.
    size_t w = 0;
    for (const char* p = src; *p; p++) {
        if (!drop(*p)) {
            dst[w++] = *p;
        }
    }
    dst[w] = '\0';
    return dst;
}

static bool _txt_is_crlf(char ch) { return ch == '\r' || ch == '\n'; }

char* TXT_DelWhite(char* text) { return text ? _txt_copy_without(text, text, _txt_is_white) : nullptr; }

char* TXT_CopyTrim(const char* src, char* dst)
{
    while (_txt_is_white(*src)) {
        src++;
    }
    size_t len = strlen(src);
    while (len > 0 && _txt_is_white(src[len - 1])) {
        len--;
    }
    // dst may overlap src, hence memmove.
    memmove(dst, src, len);
    dst[len] = '\0';
    return dst;
}

char* TXT_CopyDelWhite(const char* src, char* dst) { return _txt_copy_without(src, dst, _txt_is_white); }

const char* TXT_SkipWhiteN(const char* data, int count)
{
    for (int i = 0; i < count; i++) {
        if (!_txt_is_white(data[i])) {
            return data + i;
        }
    }
    return nullptr;
}

char* TXT_DelCRLF(char* text) { return text ? _txt_copy_without(text, text, _txt_is_crlf) : nullptr; }

// A CR is put before each LF that has none, and size counts the NUL. For example, "a\nb" with size
// 10 gives "a\r\nb". With size 3, "a\n" gives "a\r", because the CR fills the last place and the
// break drops the LF.
char* TXT_LfToCrLf(const char* src, char* dst, int size)
{
    if (size <= 0) {
        return dst;
    }
    int w = 0;
    for (const char* p = src; *p && w < size - 1; p++) {
        if (*p == '\n' && (p == src || p[-1] != '\r')) {
            dst[w++] = '\r';
            if (w == size - 1) {
                break;
            }
        }
        dst[w++] = *p;
    }
    dst[w] = '\0';
    return dst;
}

// ---- Lines

int TXT_FindLineEnd(const char* data, int n, int* out_len, int* out_found, const char** out_next)
{
    // The scan ends at n or at the first NUL, and the CR of a CRLF is left out of *out_len. When
    // no LF is found, *out_len is n even if a NUL ended the scan earlier.
    for (int i = 0; i < n && data[i]; i++) {
        if (data[i] != '\n') {
            continue;
        }
        *out_found = 1;
        *out_len = i > 0 && data[i - 1] == '\r' ? i - 1 : i;
        // Only counted bytes are read: an LF that ends the counted data has
        // nothing after it.
        *out_next = i + 1 < n && data[i + 1] ? data + i + 1 : nullptr;
        return 0;
    }
    *out_found = 0;
    *out_len = n;
    *out_next = nullptr;
    return 0;
}

int TXT_GetLine(const char* text, int* out_len, int* out_found, const char** out_next)
{
    // A CR ends the line only when the text has no LF at all.
    const char* end = strchr(text, '\n');
    if (!end) {
        end = strchr(text, '\r');
    }
    if (!end) {
        *out_found = 0;
        *out_len = (int)strlen(text);
        *out_next = nullptr;
        return 0;
    }
    int len = (int)(end - text);
    // One CR or LF before the end is dropped, so "ab\r\n" gives length 2. *out_next is null when
    // the end byte is the last one.
    if (len > 0 && _txt_is_crlf(text[len - 1])) {
        len--;
    }
    *out_found = 1;
    *out_len = len;
    *out_next = end[1] ? end + 1 : nullptr;
    return 0;
}

// ---- Splitting

int TXT_SplitAll(char* text, const char* separators, char** words, int max)
{
    // Unlike TXT_Split, every separator ends a word, so "a,,b" gives "a", "", "b". Each word is
    // cut before max is checked, so "a,b,c" with max 2 gives "a" and "b", and "c" is not returned.
    if (!text || !*text || !separators || !words || max <= 0) {
        return 0;
    }
    int count = 0;
    for (char* p = text;; ) {
        words[count++] = p;
        char* end = p + strcspn(p, separators);
        if (!*end) {
            return count;
        }
        *end = '\0';
        if (count == max) {
            return count;
        }
        p = end + 1;
    }
}

HSTACK* TXT_SplitToStack(char* text, const char* separators)
{
    if (!text || !*text || !separators) {
        return nullptr;
    }
    HSTACK* stack = HSTACK_Create(0);
    if (!stack) {
        return nullptr;
    }
    // Word by word: a split into two gives the next word and the rest.
    char* words[2];
    char* rest = text;
    for (;;) {
        // A split into at most two gives the next word and, in words[1], the rest from the word
        // after it. The stack holds pointers into text, and text is cut as it goes.
        int n = TXT_Split(rest, separators, words, 2);
        if (n == 0) {
            return stack;
        }
        if (HSTACK_Push(stack, words[0]) != 0) {
            HSTACK_Destroy(stack);
            return nullptr;
        }
        if (n == 1) {
            return stack;
        }
        rest = words[1];
    }
}

// ---- Searching

const char* TXT_MemFindStr(const char* buffer, const char* text, int length)
{
    if (!buffer || !text || length < 0) {
        return nullptr;
    }
    size_t n = strlen(text);
    // An empty pattern matches at the start of buffer.
    if (n == 0) {
        return buffer;
    }
    return (const char*)memmem(buffer, (size_t)length, text, n);
}

const char* TXT_MemFindStrCase(const char* buffer, const char* text, int length)
{
    if (!buffer || !text || length < 0) {
        return nullptr;
    }
    // The case-blind search stops at the first NUL within length, because strncasecmp stops
    // comparing at a NUL.
    const char* nul = (const char*)memchr(buffer, '\0', (size_t)length);
    size_t len = nul ? (size_t)(nul - buffer) : (size_t)length;
    size_t n = strlen(text);
    for (size_t i = 0; i + n <= len; i++) {
        if (strncasecmp(buffer + i, text, n) == 0) {
            return buffer + i;
        }
    }
    return nullptr;
}

const char* TXT_EndsWith(const char* text, const char* suffix, int n)
{
    if (!text || !suffix || n < 0) {
        return nullptr;
    }
    size_t len = strlen(text);
    if (len < (size_t)n) {
        return nullptr;
    }
    // Only the first n bytes of suffix are compared, and the match is returned as a pointer into
    // text.
    const char* tail = text + len - n;
    return strncmp(tail, suffix, (size_t)n) == 0 ? tail : nullptr;
}

const char* TXT_StrnRChr(const char* text, char ch, int n)
{
    if (!text) {
        return nullptr;
    }
    const char* last = nullptr;
    // The search looks at n bytes or up to the NUL, whichever comes first, and keeps the last
    // match. ch '\0' finds the terminator.
    for (int i = 0; i < n; i++) {
        if (text[i] == ch) {
            last = text + i;
        }
        if (!text[i]) {
            break;
        }
    }
    return last;
}

const char* TXT_StrRChr(const char* text, char ch) { return text ? strrchr(text, ch) : nullptr; }

const char* TXT_NthChr(const char* text, char ch, int n)
{
    if (!text || n < 0) {
        return nullptr;
    }
    if (n == 0) {
        return text;
    }
    int found = 0;
    for (const char* p = text;; p++) {
        // The terminator is tested as a match before the end check, so ch '\0' with n 1 returns
        // the NUL.
        if (*p == ch && ++found == n) {
            return p;
        }
        if (!*p) {
            return nullptr;
        }
    }
}

int TXT_FindBracket(const char* data, int length, const char* pair, const char** out_open,
                    const char** out_close)
{
    int depth = 0;
    const char* open = nullptr;
    // pair[0] opens and pair[1] closes. depth tracks nesting, so the first top-level pair that
    // closes is returned; for example, "(a(b))" gives the outer bounds, 0 and 5. A close before
    // any open is ERR_ERROR, and an open that never closes is ERR_NOT_FOUND.
    for (int i = 0; i < length; i++) {
        if (data[i] == pair[0]) {
            if (depth++ == 0) {
                open = data + i;
            }
        } else if (data[i] == pair[1]) {
            if (depth == 0) {
                ERR_Set(ERR_ERROR, nullptr, kModule, "TXT_FindBracket", __LINE__);
                return ERR_ERROR;
            }
            if (--depth == 0) {
                *out_open = open;
                *out_close = data + i;
                return 0;
            }
        }
    }
    return ERR_NOT_FOUND;
}
