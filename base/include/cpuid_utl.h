// Processor identification through the CPUID instruction: vendor, brand,
// signature and the display model that the counter-rate search needs.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The four registers of one CPUID leaf (sub-leaf 0): EAX, EBX, ECX, EDX.
void CPUID_Query(uint32_t leaf, uint32_t regs[4]);

uint32_t CPUID_MaxLeaf();
int CPUID_VendorString(char* buf, size_t size);
// -1 when the processor has no brand leaves.
int CPUID_BrandString(char* buf, size_t size);
int CPUID_SerialString(char* buf, size_t size);
int CPUID_SignatureText(char* buf, size_t size);
// Leaf 1's EAX to the model number that the vendors document: extended
// model * 16 + model for families 6 and 15, else the model.
uint32_t CPUID_DisplayModel(uint32_t signature);
uint32_t CPUID_GetDisplayModel();
