// Length-counted views of text (LSTR) and the parsers that turn option
// text into IP protocol numbers, prefixes and address:port pairs.
#pragma once

#include <stdint.h>

// A slice of text the caller owns; never NUL-terminated. {NULL, 0} is the
// absent slice, {p, 0} the empty one. The few operations that write
// (LSTR_Unquote keeps the bytes; LSTR_DelCRLF, LSTR_Append and
// LSTR_ListRemove move them) need a slice over writable bytes.
struct LSTR {
    const char* data;
    uint32_t len;
};

// Walks items separated by sep1, each a key and a value separated by sep2.
struct LSTR_ITER {
    LSTR key;
    LSTR value;
    LSTR rest;      // what has not been visited yet
};

// An IPv4 prefix and an address with a port, as the option value types
// "IP/Prefix" and "IP:Port" store them; everything in host byte order.
struct IP_PREFIX {
    uint32_t addr;
    uint8_t len;
};

struct IP_PORT {
    uint32_t addr;
    uint16_t port;
};

typedef void (*LSTR_PAIR_FUNC)(const LSTR* key, const LSTR* value, void* user);

// Trimming, searching and splitting
void LSTR_Trim(const LSTR* src, const char* set, LSTR* dst);
const char* LSTR_Chr(const LSTR* s, char ch);
const char* LSTR_Strrchr(const LSTR* s, char ch);
const char* LSTR_FindStr(const LSTR* s, const char* str);
void LSTR_Split(const LSTR* src, char ch, LSTR* left, LSTR* right);
void LSTR_SplitByChars(const LSTR* src, const char* set, LSTR* left, LSTR* right);
int LSTR_SplitAll(const LSTR* src, char ch, LSTR* parts, int max);
uint32_t LSTR_Unquote(LSTR* s);
void LSTR_DelCRLF(LSTR* s);

// Comparing
int LSTR_Cmp(const LSTR* a, const LSTR* b);
int LSTR_StrCmp(const LSTR* s, const char* str);
int LSTR_CaseCmp(const LSTR* a, const LSTR* b);
int LSTR_StrCaseCmp(const LSTR* s, const char* str);

// Converting
char* LSTR_ToStr(char* buffer, const LSTR* s, int size);
char* LSTR_CopyToStr(const LSTR* s, char* buffer, int size);
uint32_t LSTR_Append(LSTR* dst, const LSTR* src);
uint64_t LSTR_ToNum(const LSTR* s, int base);
int LSTR_ToU32(const LSTR* s, uint32_t* out);
uint32_t LSTR_ToU32OrZero(const LSTR* s);
int LSTR_XToU32(const LSTR* s, uint32_t* out);
int LSTR_GetExt(const LSTR* s, LSTR* ext);

// Lists and key/value text inside a slice
void LSTR_ListRemove(LSTR* list, char sep, const LSTR* item);
const char* LSTR_ListFind(const LSTR* list, char sep, const LSTR* item);
int LSTR_GetKeyValue(const LSTR* s, char sep, const char* key, LSTR* value);
void LSTR_IterInit(const LSTR* s, LSTR_ITER* it);
LSTR_ITER* LSTR_IterNext(LSTR_ITER* it, char sep1, char sep2);
int LSTR_ForEachPair(const LSTR* s, char sep1, char sep2, LSTR_PAIR_FUNC fn, void* user);

// IP text
const char* IP_ProtocolName(int protocol);
int IP_ParseProtocol(const char* text);
int IP_ReplaceProtocolNames(char* text);
int IP_ParseIpPrefix(const char* text, IP_PREFIX* out);
int IP_ParseIpPort(const char* text, IP_PORT* out);
int IP_SplitHostPort(char* text, char** host, uint16_t* port);
int IP_ResolveHostPort(char* text, IP_PORT* out);
