#include <gtest/gtest.h>

#include <string>

#include "err_utl.h"
#include "txt_utl.h"

TEST(TxtUtl, Atoui)
{
    struct Case { const char* text; int rc; uint32_t value; bool recorded; };
    const Case kCases[] = {
        {"0", 0, 0, false},
        {"4294967295", 0, 4294967295u, false},
        {"4294967296", 0, 0, false},     // the low 32 bits of strtoul
        {"-1", 0, 4294967295u, false},
        {"-5", 0, 4294967291u, false},
        {"12a", -7, 7, false},
        {"+5", -7, 7, false},
        {"-", -7, 7, false},
        {"", -4, 7, true},
        {nullptr, -4, 7, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        ERR_Clear();
        uint32_t v = 7;
        EXPECT_EQ(TXT_Atoui(c.text, &v), c.rc);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(ERR_GetCode(), c.recorded ? c.rc : 0);
    }
    EXPECT_EQ(TXT_AtouiOrZero("12a"), 0u);
    EXPECT_EQ(TXT_AtouiOrZero("12"), 12u);
}

TEST(TxtUtl, AtouiWithCheckRefusesLongTexts)
{
    uint32_t v = 7;
    ERR_Clear();
    EXPECT_EQ(TXT_AtouiWithCheck("12345678901", &v), -8);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(ERR_GetCode(), -8);
    EXPECT_STREQ(ERR_GetFile(), "txt_utl");
    EXPECT_EQ(TXT_AtouiWithCheck("1234567890", &v), 0);
    EXPECT_EQ(v, 1234567890u);
    EXPECT_EQ(TXT_AtouiWithCheck(nullptr, &v), -4);
}

TEST(TxtUtl, AtollAndHex)
{
    int64_t ll = 0;
    EXPECT_EQ(TXT_Atoll("-9000000000", &ll), 0);
    EXPECT_EQ(ll, -9000000000ll);
    ERR_Clear();
    EXPECT_EQ(TXT_Atoll("9x", &ll), -1);
    EXPECT_EQ(ERR_GetCode(), -1);
    EXPECT_EQ(TXT_Atoll("", &ll), -4);

    uint32_t v = 0;
    EXPECT_EQ(TXT_XAtoui("ff", &v), 0);
    EXPECT_EQ(v, 255u);
    EXPECT_EQ(TXT_XAtoui("0x1g", &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(TXT_XAtoui("", &v), -4);
    EXPECT_EQ(TXT_Strtol("-0x10", 16), -16);
}
