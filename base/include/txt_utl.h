// Helpers for NUL-terminated text (modules txt_lib and txt_utl): bounded
// copying, character sets, splitting into words, decimal and hexadecimal
// numbers, trimming, lines, searching, in-place edits, replacement,
// escaping and random strings. Sizes of destination buffers include the
// NUL. White space is exactly blank, tab, CR and LF.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hstack_utl.h"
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

// White space and trimming (txt_lib)
char* TXT_Trim(char* text);
char* TXT_TrimSet(char* text, const char* set);
const char* TXT_TrimN(const char* data, int length, const char* set, int* out_len);
char* TXT_TrimInPlace(char* text);
char* TXT_DelWhite(char* text);
char* TXT_CopyTrim(const char* src, char* dst);
char* TXT_CopyDelWhite(const char* src, char* dst);
const char* TXT_SkipWhiteN(const char* data, int count);
char* TXT_DelCRLF(char* text);
char* TXT_LfToCrLf(const char* src, char* dst, int size);

// Lines (txt_lib)
int TXT_FindLineEnd(const char* data, int n, int* out_len, int* out_found, const char** out_next);
int TXT_GetLine(const char* text, int* out_len, int* out_found, const char** out_next);

// Splitting (txt_lib)
int TXT_SplitAll(char* text, const char* separators, char** words, int max);
HSTACK* TXT_SplitToStack(char* text, const char* separators);

// Searching (txt_lib)
const char* TXT_MemFindStr(const char* buffer, const char* text, int length);
const char* TXT_MemFindStrCase(const char* buffer, const char* text, int length);
const char* TXT_EndsWith(const char* text, const char* suffix, int n);
const char* TXT_StrnRChr(const char* text, char ch, int n);
const char* TXT_StrRChr(const char* text, char ch);
const char* TXT_NthChr(const char* text, char ch, int n);
int TXT_FindBracket(const char* data, int length, const char* pair, const char** out_open,
                    const char** out_close);

// Case and characters (txt_utl)
int TXT_Lower(char* text);
int TXT_Upper(char* text);
int TXT_ToLower(char* text);
void TXT_ReplaceChar(char* text, char from, char to);
int TXT_CountChar(const char* text, char ch);
int TXT_PrefixLen(const char* a, const char* b);
int TXT_InsertChar(char* text, int position, char ch);
int TXT_DeleteChar(char* text, int position);
char* TXT_ReverseCopy(const char* src, char* dst);
char* TXT_U64ToBinStr(uint64_t value, int min_digits, char* buffer);

// Replacing, deleting and escaping (txt_utl); the int results are the
// length stored in dst
int TXT_ReplaceAll(const char* src, const char* old_text, const char* new_text, char* dst, int size);
int TXT_DeleteAll(const char* src, const char* old_text, char* dst, int size);
int TXT_DelFirst(const char* src, const char* old_text, char* dst, int size);
char* TXT_DelKeyLines(const char* src, const char* key, char* dst);
char* TXT_Escape(const char* text, const char* set, char* buffer, int size);

// Random strings (txt_utl): length - 1 characters and a NUL
char TXT_RandChar();
char TXT_RandCharOf(const char* text);
char* TXT_RandStr(char* buffer, int length);
char* TXT_RandAlnumStr(char* buffer, int length);
char* TXT_RandStrOf(const char* alphabet, char* buffer, int length);
