// Hexadecimal text of byte blocks.
#include "data2hex_utl.h"

#include <array>
#include <string.h>

#include "err_utl.h"

static constexpr char kModule[] = "data2hex_utl";
// Output digits are lowercase; input accepts both cases through kDigitValue.
static constexpr char kHexDigits[] = "0123456789abcdef";

// Value of each hex digit, -1 for any other byte.
static constexpr std::array<int8_t, 256> kDigitValue = [] {
    std::array<int8_t, 256> t{};
    for (int c = 0; c < 256; c++) {
        t[c] = -1;
    }
    for (int i = 0; i < 10; i++) {
        t['0' + i] = (int8_t)i;
    }
    for (int i = 0; i < 6; i++) {
        t['a' + i] = (int8_t)(10 + i);
        t['A' + i] = (int8_t)(10 + i);
    }
    return t;
}();

void DH_Byte2Hex(uint8_t byte, char out[2])
{
    // High nibble first: 0x3C gives '3' then 'c'. No terminator is written.
    out[0] = kHexDigits[byte >> 4];
    out[1] = kHexDigits[byte & 15];
}

// out must hold 2 * len characters; len 0 writes nothing and returns 0.
int DH_Data2Hex(const void* data, uint32_t len, char* out)
{
    if (!data || !out) {
        ERR_Set(-11, nullptr, kModule, "DH_Data2Hex", 28);
        return -11;
    }
    const uint8_t* p = (const uint8_t*)data;
    for (uint32_t i = 0; i < len; i++) {
        DH_Byte2Hex(p[i], out + 2 * i);
    }
    return 0;
}

char* DH_Data2HexStr(const void* data, uint32_t len, char* out)
{
    if (DH_Data2Hex(data, len, out) < 0) {
        return nullptr;
    }
    // out therefore needs room for 2 * len + 1 characters.
    out[2 * (size_t)len] = '\0';
    return out;
}

// Reads len characters and writes len / 2 bytes to out.
int DH_Hex2Data(const char* hex, uint32_t len, void* out)
{
    if (!hex || !out) {
        ERR_Set(-11, nullptr, kModule, "DH_Hex2Data", 43);
        return -11;
    }
    uint8_t* o = (uint8_t*)out;
    for (uint32_t i = 0; i + 1 < len; i += 2) {  // a trailing odd digit is ignored
        int hi = kDigitValue[(uint8_t)hex[i]];
        int lo = kDigitValue[(uint8_t)hex[i + 1]];
        // A bad pair stops with -1, and the bytes before it are already written: "1aG0" stores
        // 0x1a and then fails.
        if (hi < 0 || lo < 0) {
            ERR_Set(-1, nullptr, kModule, "DH_Hex2Data", 48);
            return -1;
        }
        o[i / 2] = (uint8_t)(hi << 4 | lo);
    }
    return 0;
}

int DH_HexString2Data(const char* text, void* out)
{
    if (!text) {
        ERR_Set(-11, nullptr, kModule, "DH_HexString2Data", 72);
        return -11;
    }
    // out must hold strlen(text) / 2 bytes.
    return DH_Hex2Data(text, (uint32_t)strlen(text), out);
}

// No checks: each character is upper-cased and read as 0-9 or A-F; any
// other character gives a meaningless (but defined) value.
static uint8_t _dh_nibble_nocheck(char c)
{
    uint8_t u = (uint8_t)c;
    if (u >= 'a' && u <= 'z') {
        u = (uint8_t)(u - 'a' + 'A');
    }
    return (uint8_t)(u <= '9' ? u - '0' : u - 'A' + 10);
}

// Argument order differs from DH_Hex2Data, with out before count. Always returns 0; a trailing odd
// digit is ignored.
int DH_Hex2DataNoCheck(const char* hex, void* out, uint32_t count)
{
    uint8_t* o = (uint8_t*)out;
    for (uint32_t i = 0; i + 1 < count; i += 2) {
        // The low nibble is masked to 4 bits, and extra bits of the high one fall off in the 8-bit
        // cast; "7F" gives 0x7F.
        o[i / 2] = (uint8_t)(_dh_nibble_nocheck(hex[i]) << 4 | (_dh_nibble_nocheck(hex[i + 1]) & 15));
    }
    return 0;
}
