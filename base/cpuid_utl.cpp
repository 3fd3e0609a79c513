// Processor identification.
#include "cpuid_utl.h"

#include <cpuid.h>
#include <stdio.h>
#include <string.h>

#include "txt_utl.h"

// Always sub-leaf 0; regs receive EAX, EBX, ECX and EDX in that order.
void CPUID_Query(uint32_t leaf, uint32_t regs[4])
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, 0, a, b, c, d);
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
}

uint32_t CPUID_MaxLeaf()
{
    uint32_t r[4];
    CPUID_Query(0, r);
    return r[0] & 0xFFFF;
}

// Appends the bytes of a register from its lowest byte up to its highest
// non-zero one.
static size_t _cpuid_put_reg(char* out, uint32_t reg)
{
    size_t n = 0;
    for (int i = 0; i < 4; i++) {
        // Any non-zero byte at i or above sets the length, so inner zero bytes are kept and only
        // trailing ones are dropped: 0x00004241 gives two bytes, 0x41 then 0x42.
        if (reg >> (8 * i)) {
            n = (size_t)i + 1;
        }
    }
    for (size_t i = 0; i < n; i++) {
        out[i] = (char)(reg >> (8 * i));
    }
    return n;
}

int CPUID_VendorString(char* buf, size_t size)
{
    uint32_t r[4];
    CPUID_Query(0, r);
    // Twelve characters from EBX, EDX and ECX in that order plus a terminator; buf gets as much as
    // size allows.
    char text[13] = {0};
    size_t n = _cpuid_put_reg(text, r[1]);
    n += _cpuid_put_reg(text + n, r[3]);
    _cpuid_put_reg(text + n, r[2]);
    TXT_Strlcpy(buf, text, size);
    return 0;
}

int CPUID_BrandString(char* buf, size_t size)
{
    uint32_t r[4];
    CPUID_Query(0x80000000u, r);
    // Leaf 0x80000000 gives the highest extended leaf; the three 16-byte leaves up to 0x80000004
    // make the 48 characters.
    if (r[0] < 0x80000004u) {
        return -1;
    }
    char text[49] = {0};
    for (uint32_t i = 0; i < 3; i++) {
        CPUID_Query(0x80000002u + i, r);
        memcpy(text + 16 * i, r, 16);
    }
    TXT_Strlcpy(buf, text, size);
    return 0;
}

int CPUID_SerialString(char* buf, size_t size)
{
    uint32_t r[4];
    CPUID_Query(3, r);
    // The four registers become 32 hex digits, cut by snprintf when size is below 33.
    snprintf(buf, size, "%08x%08x%08x%08x", r[0], r[1], r[2], r[3]);
    return 0;
}

int CPUID_SignatureText(char* buf, size_t size)
{
    uint32_t r[4];
    CPUID_Query(1, r);
    snprintf(buf, size, "Family:%d Model:%d Stepping ID:%d", (int)((r[0] >> 8) & 0xF),
             (int)((r[0] >> 4) & 0xF), (int)(r[0] & 0xF));
    return 0;
}

uint32_t CPUID_DisplayModel(uint32_t signature)
{
    uint32_t family = (signature >> 8) & 0xF;
    uint32_t model = (signature >> 4) & 0xF;
    // For families 6 and 15 the extended model in bits 16 to 19 is the high digit: signature
    // 0x000906EA gives 9 * 16 + 14 = 158.
    if (family == 6 || family == 15) {
        return ((signature >> 16) & 0xF) * 16 + model;
    }
    return model;
}

uint32_t CPUID_GetDisplayModel()
{
    uint32_t r[4];
    CPUID_Query(1, r);
    return CPUID_DisplayModel(r[0]);
}
