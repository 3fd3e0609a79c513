/*
 * Tests conversion between bytes and hex text. Output digits are lowercase, two per byte.
 * DH_Data2Hex writes no terminator; DH_Data2HexStr adds one. Parsing reads pairs of digits in
 * either case and stops at the first bad pair. Null pointers return -11, and the error's file and
 * line are recorded for ERR_Get*.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "data2hex_utl.h"
#include "err_utl.h"

TEST(Data2HexUtl, BytesToText)
{
    char two[2];
    // Exactly two characters are written with no NUL, so a two-byte array is enough.
    DH_Byte2Hex(0xA5, two);
    EXPECT_EQ(std::string(two, 2), "a5");
    DH_Byte2Hex(0x0F, two);
    EXPECT_EQ(std::string(two, 2), "0f");

    const uint8_t data[] = {0x00, 0x7f, 0x80, 0xff, 0x1a};
    char out[16];
    // The '#' fill shows where output ends: 5 bytes give 10 digits, and the 11th character stays
    // '#'.
    memset(out, '#', sizeof(out));
    EXPECT_EQ(DH_Data2Hex(data, sizeof(data), out), 0);
    EXPECT_EQ(std::string(out, 11), "007f80ff1a#");  // no NUL
    // Returns its output pointer after writing the same digits followed by a NUL.
    EXPECT_EQ(DH_Data2HexStr(data, sizeof(data), out), out);
    EXPECT_STREQ(out, "007f80ff1a");
    EXPECT_EQ(DH_Data2HexStr(data, 0, out), out);
    EXPECT_STREQ(out, "");

    // Clearing first ensures that the code, file and line read below come from this call alone.
    ERR_Clear();
    EXPECT_EQ(DH_Data2Hex(nullptr, 1, out), -11);
    EXPECT_STREQ(ERR_GetFile(), "data2hex_utl");
    // ERR_GetLine reports a line inside data2hex_utl, so these expected values move whenever that
    // file's lines move.
    EXPECT_EQ(ERR_GetLine(), 28);
    EXPECT_EQ(DH_Data2HexStr(data, 1, nullptr), nullptr);
    EXPECT_EQ(ERR_GetCode(), -11);
}

TEST(Data2HexUtl, TextToBytes)
{
    // Output is prefilled with 0xee so each case shows which bytes were written; a line of 0 means
    // nothing was recorded after ERR_Clear.
    struct Case { const char* text; uint32_t len; int rc; std::vector<uint8_t> bytes; int line; };
    const Case kCases[] = {
        {"0aFf", 4, 0, {0x0a, 0xff}, 0},
        {"abc", 3, 0, {0xab, 0xee}, 0},         // the odd digit is ignored
        {"0g", 2, -1, {0xee, 0xee}, 48},
        {"12g4", 4, -1, {0x12, 0xee}, 48},       // bytes before the bad pair stay
        {"12 4", 4, -1, {0x12, 0xee}, 48},
        {"0A1b", 2, 0, {0x0a, 0xee}, 0},         // only len characters are read
        {"", 0, 0, {0xee, 0xee}, 0},
        {"x", 1, 0, {0xee, 0xee}, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        uint8_t out[2] = {0xee, 0xee};
        ERR_Clear();
        EXPECT_EQ(DH_Hex2Data(c.text, c.len, out), c.rc);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 2), c.bytes);
        EXPECT_EQ(ERR_GetLine(), c.line);
        if (c.rc) {
            EXPECT_STREQ(ERR_GetFile(), "data2hex_utl");
        }
        // DH_HexString2Data takes its length from strlen, so only cases whose len covers the whole
        // text are checked with it; "0A1b" with len 2 is skipped.
        if (strlen(c.text) == c.len) {
            uint8_t out2[2] = {0xee, 0xee};
            EXPECT_EQ(DH_HexString2Data(c.text, out2), c.rc);
            EXPECT_EQ(std::vector<uint8_t>(out2, out2 + 2), c.bytes);
        }
    }
    uint8_t out[2];
    ERR_Clear();
    EXPECT_EQ(DH_Hex2Data(nullptr, 2, out), -11);
    EXPECT_EQ(ERR_GetLine(), 43);
    EXPECT_EQ(DH_Hex2Data("00", 2, nullptr), -11);
    EXPECT_EQ(DH_HexString2Data(nullptr, out), -11);
    EXPECT_EQ(ERR_GetLine(), 72);
}

TEST(Data2HexUtl, RoundTripAndNoCheck)
{
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; i++) {
        all[i] = (uint8_t)i;
    }
    // 256 bytes give 512 digits plus the NUL, so 513 characters.
    std::string text(513, '\0');
    ASSERT_NE(DH_Data2HexStr(all.data(), 256, text.data()), nullptr);
    std::vector<uint8_t> back(256);
    EXPECT_EQ(DH_Hex2Data(text.c_str(), 512, back.data()), 0);
    EXPECT_EQ(back, all);
    std::vector<uint8_t> back2(256);
    // The no-check variant takes the length last, after the output pointer.
    EXPECT_EQ(DH_Hex2DataNoCheck(text.c_str(), back2.data(), 512), 0);
    EXPECT_EQ(back2, all);

    uint8_t out[3] = {0, 0, 0xee};
    // Four digits give two bytes, and out[2] keeps 0xee, so only len / 2 bytes are written.
    EXPECT_EQ(DH_Hex2DataNoCheck("aBcD", out, 4), 0);
    EXPECT_EQ(out[0], 0xab);
    EXPECT_EQ(out[1], 0xcd);
    EXPECT_EQ(out[2], 0xee);
    // Non-hex characters are not rejected here; the call still returns 0.
    EXPECT_EQ(DH_Hex2DataNoCheck("zz~!", out, 4), 0);  // meaningless but defined
}
