// Beside the TLS wrappers: message digests chosen by number, the one-time
// crypto start-up, and a reader of the first TLS record a client sends, so
// that the relay can learn the server name (SNI) from its own buffer before
// any TLS library sees the bytes. The reader never copies or changes the
// bytes; it checks lengths and returns pointers into them.
#pragma once

#include <stdint.h>

#include <openssl/types.h>

#include "lstr_utl.h"

// Digest numbers of DIGEST_GetMd.
enum {
    DIGEST_NONE = 0,
    DIGEST_MD5 = 1,
    DIGEST_SHA1 = 2,
    DIGEST_SHA224 = 3,
    DIGEST_SHA256 = 4,
    DIGEST_SHA384 = 5,
    DIGEST_SHA512 = 6,
    DIGEST_RIPEMD160 = 7,
};

// The parsed ClientHello; numbers in host order, pointers into the
// caller's buffer.
struct TLS_CLIENT_HELLO {
    uint8_t handshake_type;
    uint8_t session_id_len;
    uint8_t compression_len;
    uint16_t client_version;
    uint16_t cipher_suites_len;   // bytes
    uint16_t extensions_len;      // bytes
    uint32_t handshake_len;
    uint32_t random_head;         // the random's first four bytes
    const uint8_t* session_id;
    const uint8_t* cipher_suites;
    const uint8_t* extensions;
};

// Extension iterator; a zeroed one starts at the first extension.
struct TLS_EXT {
    uint16_t type;
    uint16_t len;
    const uint8_t* data;   // NULL before the first extension
};

// The libcrypto digest of the number (NULL for 0 and numbers beyond 7).
const EVP_MD* DIGEST_GetMd(int number);
// Loads libcrypto's ciphers and digests once per process.
void CRYPTO_InitOnce();

// 1 when the whole first record is present, else 0 (wait for more bytes).
int TLS_RecordComplete(const void* bytes, int len);
// 0 with out filled, -1 for anything malformed or cut short.
int TLS_ParseClientHello(const void* bytes, int len, TLS_CLIENT_HELLO* out);

// Over the extensions block of a parsed ClientHello.
TLS_EXT* TLS_NextExt(const uint8_t* exts, int len, TLS_EXT* it);
LSTR* TLS_FindSni(const uint8_t* exts, int len, LSTR* out);
char* TLS_CopySni(const uint8_t* exts, int len, char* buffer, int size);

int TLS_IsGrease(uint16_t value);
uint16_t TLS_GreaseNormalize(uint16_t value);
int TLS_ExtIsKnown(uint16_t type);
// The extension's data as lower-case hex and a closing ")", cut to fit
// size; returns the characters written.
int TLS_ExtToHex(uint16_t type, const TLS_EXT* ext, char* out, int size);
