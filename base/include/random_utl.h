// Random numbers from the C library's rand(), seeded with the time once
// per process before main runs. Not for secrets.
#pragma once

#include <stdint.h>

uint32_t RANDOM_U32();
uint32_t RANDOM_Below(uint32_t n);
uint32_t RANDOM_Range(uint32_t low, uint32_t high);
void RANDOM_Bytes(void* buffer, uint32_t length);
uint32_t RANDOM_NonZeroU32();
uint32_t RANDOM_NonZeroLow16();
// Bytes from the operating system's random source, for keys and secrets:
// 0, or -1 when it cannot give them (the buffer is then not to be used).
int RANDOM_SecretBytes(void* buffer, uint32_t length);
