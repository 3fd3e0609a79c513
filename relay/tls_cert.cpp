// The self-signed certificate: generation with libcrypto, and its PKCS#12
// file. The file holds a private key: it is created readable by its owner
// only, and a file that is in the way is moved aside, never overwritten.
#include "tls_cert.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "file_utl.h"
#include "ic_vorn.h"
#include "md5_utl.h"
#include "tls_hello.h"
#include "txt_utl.h"

namespace {

// Releases what it owns with F.
template <auto F>
struct Releaser {
    template <typename T>
    void operator()(T* p) const
    {
        F(p);
    }
};
using X509Ptr = std::unique_ptr<X509, Releaser<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Releaser<EVP_PKEY_free>>;
using FilePtr = std::unique_ptr<FILE, Releaser<fclose>>;

constexpr int64_t kSecondsPerDay = 1440 * 60;
constexpr int kBackupTries = 100;
constexpr mode_t kFileMode = 0600;

}  // namespace

// The password of the default record stays one digit, as before; the
// operator can change it with CERT_SetDefaultPassword.
static CERT_CONFIG g_cert_default = {CERT_DEFAULT_FILE, "", "1", "", 0, CERT_DEFAULT_DAYS, 1};

void CERT_DefaultConfig(CERT_CONFIG* config) { *config = g_cert_default; }

int CERT_SetDefaultPassword(const char* password)
{
    if (!password || strlen(password) >= sizeof(g_cert_default.password)) {
        return -1;
    }
    TXT_Strlcpy(g_cert_default.password, password, sizeof(g_cert_default.password));
    return 0;
}

// ---- The file ----

// 0 with both objects when the file reads back with the password.
static int _cert_load(const CERT_CONFIG* config, X509** cert, EVP_PKEY** key)
{
    FilePtr fp(FILE_Open(config->path, 0, "rb"));
    if (!fp) {
        return -1;
    }
    CRYPTO_InitOnce();
    std::unique_ptr<PKCS12, Releaser<PKCS12_free>> p12(d2i_PKCS12_fp(fp.get(), nullptr));
    if (!p12) {
        return -1;
    }
    EVP_PKEY* k = nullptr;
    X509* c = nullptr;
    if (PKCS12_parse(p12.get(), config->password, &k, &c, nullptr) != 1 || !k || !c) {
        EVP_PKEY_free(k);
        X509_free(c);
        return -1;
    }
    *cert = c;
    *key = k;
    return 0;
}

// Moves a file that is in the way to the first free name of path.bak,
// path.bak1, ... An existing backup is never replaced. 0 when the path is
// free afterwards.
static int _cert_move_aside(const char* path)
{
    char backup[CERT_PATH_SIZE + 16];
    for (int i = 0; i < kBackupTries; i++) {
        snprintf(backup, sizeof(backup), i ? "%s.bak%d" : "%s.bak", path, i);
        if (renameat2(AT_FDCWD, path, AT_FDCWD, backup, RENAME_NOREPLACE) == 0) {
            LOG_Print(LOG_LEVEL_WARN, "certificate file %s cannot be read back; kept as %s\n", path, backup);
            return 0;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    LOG_Print(LOG_LEVEL_WARN, "certificate file %s cannot be read back nor moved aside; a new one is not stored\n",
              path);
    return -1;
}

// A new file at the path, readable and writable by its owner only; NULL
// when it cannot be made (or something else took the name meanwhile).
static FILE* _cert_create_file(const char* path)
{
    FILE_MakeDirs(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        return nullptr;
    }
    fchmod(fd, kFileMode);  // whatever the umask left
    FILE* fp = fdopen(fd, "wb");
    if (!fp) {
        close(fd);
        unlink(path);
    }
    return fp;
}

// Stores certificate and key. 0 also when no file could be made (nothing
// stored); -1 when the PKCS#12 file could not be written (no file left).
static int _cert_store(const CERT_CONFIG* config, X509* cert, EVP_PKEY* key)
{
    if (FILE_IsFileExist(config->path) && _cert_move_aside(config->path) != 0) {
        return 0;
    }
    FilePtr fp(_cert_create_file(config->path));
    if (!fp) {
        return 0;
    }
    CRYPTO_InitOnce();
    const char* friendly = config->friendly_name[0] ? config->friendly_name : nullptr;
    std::unique_ptr<PKCS12, Releaser<PKCS12_free>> p12(
        PKCS12_create(config->password, friendly, key, cert, nullptr, 0, 0, CERT_P12_ITER, CERT_P12_ITER, 0));
    bool ok = p12 && i2d_PKCS12_fp(fp.get(), p12.get()) == 1;
    ok = fflush(fp.get()) == 0 && ok;
    if (!ok) {
        fp.reset();
        unlink(config->path);
        return -1;
    }
    return 0;
}

// ---- The certificate ----

// 64 random bits with the top bit set; 1 when no random number can be had.
static void _cert_set_serial(X509* cert, uint32_t serial)
{
    ASN1_INTEGER* field = X509_get_serialNumber(cert);
    if (serial) {
        ASN1_INTEGER_set(field, serial);
        return;
    }
    std::unique_ptr<BIGNUM, Releaser<BN_free>> bn(BN_new());
    if (!bn || BN_rand(bn.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1
        || !BN_to_ASN1_INTEGER(bn.get(), field)) {
        ASN1_INTEGER_set(field, 1);
    }
}

// From now for days (0: 7300) days, counted in 64 bits.
static bool _cert_set_validity(X509* cert, uint32_t days)
{
    static_assert(sizeof(long) >= sizeof(int64_t), "validity seconds need 64 bits");
    const int64_t seconds = (int64_t)(days ? days : CERT_DEFAULT_DAYS) * kSecondsPerDay;
    return X509_gmtime_adj(X509_getm_notBefore(cert), 0) && X509_gmtime_adj(X509_getm_notAfter(cert), (long)seconds);
}

static EVP_PKEY* _cert_make_key(uint8_t key_type)
{
    std::unique_ptr<EVP_PKEY_CTX, Releaser<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new_id(key_type ? EVP_PKEY_EC : EVP_PKEY_RSA, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) {
        return nullptr;
    }
    int rc = key_type ? EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1)
                      : EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048);
    EVP_PKEY* key = nullptr;
    if (rc <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
        return nullptr;
    }
    return key;
}

// "self-signed-" and 16 hex digits from the MD5 of the public key's DER
// SubjectPublicKeyInfo, its four little-endian words folded in two.
static void _cert_key_name(EVP_PKEY* key, char* out, size_t size)
{
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    uint8_t digest[16] = {};
    if (len > 0) {
        md5_digest(der, len, digest);
    }
    OPENSSL_free(der);
    uint32_t w[4];
    for (int i = 0; i < 4; i++) {
        w[i] = (uint32_t)digest[4 * i] | (uint32_t)digest[4 * i + 1] << 8 | (uint32_t)digest[4 * i + 2] << 16
               | (uint32_t)digest[4 * i + 3] << 24;
    }
    snprintf(out, size, "self-signed-%08x%08x", w[0] ^ w[2], w[1] ^ w[3]);
}

static bool _cert_set_names(X509* cert, const char* cn)
{
    static constexpr std::array<std::array<const char*, 2>, 4> kFixed = {{
        {"C", "CN"}, {"ST", "Beijing"}, {"L", "Beijing"}, {"O", "Organization"},
    }};
    X509_NAME* name = X509_get_subject_name(cert);
    for (const auto& entry : kFixed) {
        if (!X509_NAME_add_entry_by_txt(name, entry[0], MBSTRING_ASC, (const unsigned char*)entry[1], -1, -1, 0)) {
            return false;
        }
    }
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0)
           && X509_set_issuer_name(cert, name);
}

void _cert_add_exts(X509* cert, const char* name)
{
    char san[256];
    snprintf(san, sizeof(san), "DNS:%s,DNS:*.%s,DNS:localhost,IP:127.0.0.1", name, name);
    const std::array<std::pair<int, const char*>, 4> exts = {{
        {NID_subject_alt_name, san},
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "serverAuth,clientAuth"},
    }};
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : exts) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (ext) {
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
    }
}

// A new key and the certificate signed with it.
static int _cert_make(const CERT_CONFIG* config, X509Ptr* out_cert, PkeyPtr* out_key)
{
    X509Ptr cert(X509_new());
    if (!cert || !X509_set_version(cert.get(), 2)) {
        return -1;
    }
    _cert_set_serial(cert.get(), config->serial);
    if (!_cert_set_validity(cert.get(), config->validity_days)) {
        return -1;
    }
    PkeyPtr key(_cert_make_key(config->key_type));
    if (!key) {
        return -1;
    }
    char cn[CERT_CN_SIZE];
    if (config->common_name[0]) {
        TXT_Strlcpy(cn, config->common_name, sizeof(cn));
    } else {
        _cert_key_name(key.get(), cn, sizeof(cn));
    }
    if (!_cert_set_names(cert.get(), cn) || !X509_set_pubkey(cert.get(), key.get())) {
        return -1;
    }
    _cert_add_exts(cert.get(), cn);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return -1;
    }
    *out_cert = std::move(cert);
    *out_key = std::move(key);
    return 0;
}

// An empty path names the file of the common name ("<name>.p12"), or the
// default file; the record keeps the name, so that the file read is the
// file written.
static void _cert_name_file(CERT_CONFIG* config)
{
    if (config->path[0]) {
        return;
    }
    if (config->common_name[0]) {
        snprintf(config->path, sizeof(config->path), "%s.p12", config->common_name);
    } else {
        TXT_Strlcpy(config->path, CERT_DEFAULT_FILE, sizeof(config->path));
    }
}

int CERT_LoadOrCreate(CERT_CONFIG* config, X509** cert, EVP_PKEY** key)
{
    CERT_CONFIG* cfg = config ? config : &g_cert_default;
    _cert_name_file(cfg);
    if (FILE_IsFileExist(cfg->path) && _cert_load(cfg, cert, key) == 0) {
        return 0;
    }
    X509Ptr new_cert;
    PkeyPtr new_key;
    if (_cert_make(cfg, &new_cert, &new_key) != 0) {
        return -1;
    }
    if (_cert_store(cfg, new_cert.get(), new_key.get()) != 0) {
        return -1;
    }
    *cert = new_cert.release();
    *key = new_key.release();
    return 0;
}
