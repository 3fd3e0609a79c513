// The self-signed certificate of a TLS service that has none of its own:
// a key and a self-signed X.509 v3 certificate, generated on the first
// start and kept in a PKCS#12 file that later starts load back.
#pragma once

#include <stdint.h>

#include <openssl/types.h>

#define CERT_PATH_SIZE 256
#define CERT_CN_SIZE 101
#define CERT_PASSWORD_SIZE 21
#define CERT_FRIENDLY_SIZE 102
#define CERT_DEFAULT_FILE "self_signed_cert.p12"
#define CERT_DEFAULT_DAYS 7300
#define CERT_P12_ITER 2048

// Certificate settings; the caller owns the record.
struct CERT_CONFIG {
    char path[CERT_PATH_SIZE];             // the PKCS#12 file
    char common_name[CERT_CN_SIZE];        // empty: one is made from the public key
    char password[CERT_PASSWORD_SIZE];     // of the PKCS#12 file
    char friendly_name[CERT_FRIENDLY_SIZE];
    uint32_t serial;                       // 0: 64 random bits
    uint32_t validity_days;                // 0: 7300
    uint8_t key_type;                      // non-zero: EC P-256; 0: RSA 2048
};

// Copies the default record (the process-wide one) into config.
void CERT_DefaultConfig(CERT_CONFIG* config);
// The password of the default record: a setting of the operator's, which
// every later CERT_DefaultConfig hands out. -1 when it does not fit.
int CERT_SetDefaultPassword(const char* password);

// Loads the certificate and key from the file, or makes new ones (and
// stores them). config NULL uses the default record itself. 0 with one
// reference on each for the caller; -1 with nothing returned.
int CERT_LoadOrCreate(CERT_CONFIG* config, X509** cert, EVP_PKEY** key);

// Adds subjectAltName, basicConstraints, keyUsage and extendedKeyUsage for
// the name; an extension that cannot be made is left out.
void _cert_add_exts(X509* cert, const char* name);
