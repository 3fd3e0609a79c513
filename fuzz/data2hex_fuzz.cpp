// Hex text from outside (option values, MAC addresses): DH_Hex2Data must
// read exactly the pairs before the first bad digit, and bytes written as
// hex must read back unchanged.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "data2hex_utl.h"

static int Digit(uint8_t c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        return (c | 0x20) - 'a' + 10;
    }
    return -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = (const char*)data;
    uint32_t len = (uint32_t)size;
    std::vector<uint8_t> out(size / 2 + 1, 0xee);
    int rc = DH_Hex2Data(text, len, out.data());

    int expect_rc = 0;
    std::vector<uint8_t> expect(size / 2 + 1, 0xee);
    for (size_t i = 0; i + 1 < size; i += 2) {
        int hi = Digit(data[i]), lo = Digit(data[i + 1]);
        if (hi < 0 || lo < 0) {
            expect_rc = -1;
            break;
        }
        expect[i / 2] = (uint8_t)(hi << 4 | lo);
    }
    if (rc != expect_rc || out != expect) {
        abort();
    }

    std::string hex(2 * size + 1, '\0');
    if (!DH_Data2HexStr(data, len, hex.data()) || strlen(hex.c_str()) != 2 * size) {
        abort();
    }
    std::vector<uint8_t> back(size + 1, 0);
    if (DH_Hex2Data(hex.c_str(), 2 * len, back.data()) != 0 || memcmp(back.data(), data, size) != 0) {
        abort();
    }
    DH_Hex2DataNoCheck(text, out.data(), len);
    return 0;
}
