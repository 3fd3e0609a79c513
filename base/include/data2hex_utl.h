// Bytes to lower-case hexadecimal text and back. Digits written are
// "0123456789abcdef"; digits read are 0-9, a-f and A-F.
#pragma once

#include <stdint.h>

void DH_Byte2Hex(uint8_t byte, char out[2]);
int DH_Data2Hex(const void* data, uint32_t len, char* out);
char* DH_Data2HexStr(const void* data, uint32_t len, char* out);
int DH_Hex2Data(const char* hex, uint32_t len, void* out);
int DH_HexString2Data(const char* text, void* out);
int DH_Hex2DataNoCheck(const char* hex, void* out, uint32_t count);
