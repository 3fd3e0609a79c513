// Helpers for NUL-terminated text (modules txt_lib and txt_utl): bounded
// copying, character sets, splitting into words, and decimal and
// hexadecimal numbers. Sizes of destination buffers include the NUL.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lstr_utl.h"

// Copying (txt_lib)
size_t TXT_Strlcpy(char* dst, const char* src, size_t size);
size_t TXT_Strlcat(char* dst, const char* src, size_t size);
int TXT_Strcpy(char* dst, const char* src);
char* TXT_StrDup(const char* src);

// Character sets (txt_lib)
int _txt_char_in(char ch, const char* set, int n);
const char* TXT_FindCharOf(const char* text, const char* set);
const char* TXT_SkipChars(const char* text, int count, const char* set, int set_len);
const char* TXT_SkipCharsN(const char* data, int length, const char* set);
int TXT_RTrimLenN(const char* data, int length, const char* set);
const char* TXT_StrnChr(const char* text, char ch, int n);
const char* TXT_FindCharOfN(const char* data, int length, const char* set);
const char* TXT_FindCharOfStr(const char* text, const char* set);

// Words (txt_lib)
int TXT_Split(char* text, const char* separators, char** words, int max);
int TXT_CountWords(const char* text, const char* separators);
void TXT_SplitByChar(const char* text, char ch, LSTR* left, LSTR* right);
void TXT_SplitByChars(const char* text, const char* set, LSTR* left, LSTR* right);
bool TXT_MatchKey(const char* text, const char* key, int key_len, char separator);

// Numbers (txt_utl); each writes its result only on success
int TXT_Atoui(const char* text, uint32_t* out);
uint32_t TXT_AtouiOrZero(const char* text);
int TXT_AtouiWithCheck(const char* text, uint32_t* out);
int TXT_Atoll(const char* text, int64_t* out);
int TXT_XAtoui(const char* text, uint32_t* out);
long TXT_Strtol(const char* text, int base);
