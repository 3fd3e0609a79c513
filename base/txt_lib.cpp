// Text helpers: bounded copying, character sets and words.
#include "txt_utl.h"

#include <string.h>

#include "mem_alloc.h"

static constexpr char kModule[] = "txt_lib";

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
    TXT_Strlcpy(dst, src, (src ? strlen(src) : 0) + 1);
    return 0;
}

char* TXT_StrDup(const char* src)
{
    if (!src) {
        return nullptr;
    }
    size_t n = strlen(src) + 1;
    char* p = (char*)MEM_Malloc(n, kModule, __LINE__);
    if (p) {
        memcpy(p, src, n);
    }
    return p;
}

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
        if (count == max) {
            return count;
        }
        while (*p && !strchr(seps, *p)) {
            p++;
        }
        if (!*p) {
            return count;
        }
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
    if (strnlen(text, (size_t)key_len) < (size_t)key_len || memcmp(text, key, (size_t)key_len) != 0) {
        return false;
    }
    return text[key_len] == '\0' || text[key_len] == separator;
}
