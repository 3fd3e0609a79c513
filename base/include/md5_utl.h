// The MD5 message digest of RFC 1321: init/update/final over a context,
// and a one-shot call.
#pragma once

#include <stdint.h>

struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];      // bits fed so far, low word first
    uint8_t buffer[64];     // pending input of an incomplete block
};

void md5_init(MD5_CTX* ctx);
void md5_update(MD5_CTX* ctx, const void* data, uint32_t length);
void md5_final(uint8_t digest[16], MD5_CTX* ctx);
int md5_digest(const void* data, int length, uint8_t digest[16]);
