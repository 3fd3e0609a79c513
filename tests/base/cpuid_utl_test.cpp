#include "cpuid_utl.h"

#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <string>

namespace {

// The first value of a /proc/cpuinfo field.
std::string CpuInfo(const std::string& field)
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        if (key == field) {
            size_t v = line.find_first_not_of(' ', colon + 1);
            return v == std::string::npos ? "" : line.substr(v);
        }
    }
    return "";
}

}  // namespace

TEST(Cpuid, DisplayModel)
{
    struct Case { uint32_t signature; uint32_t model; };
    const Case kCases[] = {
        {0x000506E3, 94},   // family 6, extended model 5, model 14
        {0x00000543, 4},    // family 5: the model alone
        {0x00050543, 4},    // family 5 ignores the extended model
        {0x00010F23, 18},   // family 15
        {0x00B00F20, 2},    // family 15 with an extended family, extended model 0
        {0x00A60F12, 97},   // family 15, extended model 6, model 1
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.signature);
        EXPECT_EQ(CPUID_DisplayModel(c.signature), c.model);
    }
}

TEST(Cpuid, AgreesWithTheKernel)
{
    char buf[64];
    EXPECT_EQ(CPUID_VendorString(buf, sizeof(buf)), 0);
    EXPECT_EQ(buf, CpuInfo("vendor_id"));
    EXPECT_EQ(std::to_string(CPUID_GetDisplayModel()), CpuInfo("model"));
    EXPECT_GT(CPUID_MaxLeaf(), 0u);

    unsigned family = std::stoul(CpuInfo("cpu family"));
    unsigned model = std::stoul(CpuInfo("model"));
    std::string expected = "Family:" + std::to_string(family < 15 ? family : 15) +
                           " Model:" + std::to_string(model & 0xF) +
                           " Stepping ID:" + CpuInfo("stepping");
    EXPECT_EQ(CPUID_SignatureText(buf, sizeof(buf)), 0);
    EXPECT_EQ(buf, expected);

    // The brand is whatever the processor reports (a hypervisor may tell the
    // kernel another one); it is printable text of at most 48 bytes.
    char brand[64];
    if (CPUID_BrandString(brand, sizeof(brand)) == 0) {
        EXPECT_LE(strlen(brand), 48u);
        for (const char* p = brand; *p; p++) {
            EXPECT_TRUE(*p >= 32 && *p < 127) << (int)*p;
        }
    }

    EXPECT_EQ(CPUID_SerialString(buf, sizeof(buf)), 0);
    EXPECT_EQ(strlen(buf), 32u);
    char small[5];
    CPUID_VendorString(small, sizeof(small));
    EXPECT_EQ(std::string(small), CpuInfo("vendor_id").substr(0, 4));
}
