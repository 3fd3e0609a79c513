// The self-signed certificate: its contents, its PKCS#12 file as openssl
// reads it, the same certificate on later starts, and a file in the way
// kept aside rather than destroyed.
#include "tls_cert.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ic_vorn.h"
#include "run_program.h"
#include "temp_dir.h"
#include "txt_utl.h"

using tarn_test::ReadText;
using tarn_test::RunProgram;
using tarn_test::TempDir;
using tarn_test::WriteText;

namespace {

// One certificate and key from CERT_LoadOrCreate, released at the end.
struct Loaded {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    int rc = -1;
    // cert and key start null, so the destructor's X509_free and EVP_PKEY_free do nothing when the
    // load failed. rc keeps CERT_LoadOrCreate's result for the test to check.
    explicit Loaded(CERT_CONFIG* config) { rc = CERT_LoadOrCreate(config, &cert, &key); }
    ~Loaded()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    std::string Fingerprint() const
    {
        // SHA-256 of the certificate as raw bytes, used only to compare two loads for equality.
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        X509_digest(cert, EVP_sha256(), md, &n);
        return std::string(reinterpret_cast<char*>(md), n);
    }
    std::string Entry(int nid) const
    {
        // The buffer starts zeroed, so an entry that is not written out yields an empty string.
        char text[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, text, sizeof(text));
        return text;
    }
    // Seconds between notBefore and notAfter.
    int64_t Lifetime() const
    {
        int days = 0;
        int secs = 0;
        // ASN1_TIME_diff splits the span into whole days and leftover seconds; folding back gives,
        // for example, 1 day and 0 s as 86400.
        ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
        return (int64_t)days * 86400 + secs;
    }
    std::string Ext(int nid) const
    {
        // An absent extension gives "". Otherwise the result is OpenSSL's printed text, prefixed
        // "critical," when the flag is set, so one string compare checks both.
        int pos = X509_get_ext_by_NID(cert, nid, -1);
        if (pos < 0) {
            return "";
        }
        X509_EXTENSION* ext = X509_get_ext(cert, pos);
        BIO* bio = BIO_new(BIO_s_mem());
        X509V3_EXT_print(bio, ext, 0, 0);
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        std::string text(data, (size_t)len);
        BIO_free(bio);
        return (X509_EXTENSION_get_critical(ext) ? "critical," : "") + text;
    }
};

CERT_CONFIG ConfigAt(const std::string& path)
{
    // CERT_DefaultConfig fills every setting, and only the path is replaced; TXT_Strlcpy bounds
    // the copy by the field's size.
    CERT_CONFIG config;
    CERT_DefaultConfig(&config);
    TXT_Strlcpy(config.path, path.c_str(), sizeof(config.path));
    return config;
}

mode_t FileMode(const std::string& path)
{
    struct stat st = {};
    // Only the permission bits (07777 drops the file type). A missing file gives 0, so a 0600
    // check fails on it.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What `openssl pkcs12` prints of the file's certificate with the password.
tarn_test::RunResult OpensslReads(const std::string& path, const std::string& password)
{
    // -nokeys prints only the certificates, and a wrong password makes the tool exit with a
    // nonzero status, which the first test relies on.
    return RunProgram("/usr/bin/openssl", {"pkcs12", "-in", path, "-passin", "pass:" + password, "-nokeys"});
}

TEST(TlsCertTest, FirstStartWritesAPrivateFileThatLaterStartsLoadBack)
{
    TempDir dir("cert");
    // The directories under the fresh TempDir do not exist yet, so a 0600 mode on the file
    // afterwards shows the load created the whole path.
    CERT_CONFIG config = ConfigAt(dir / "conf/plug/relay/self_signed_cert.p12");
    Loaded first(&config);
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(FileMode(config.path), 0600u);

    tarn_test::RunResult read = OpensslReads(config.path, config.password);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("CN = " + first.Entry(NID_commonName)), std::string::npos) << read.out;
    EXPECT_NE(OpensslReads(config.path, "wrong").status, 0);

    // A second load of the same config must give the same fingerprint and an equal key, so the
    // file written first is read back, not replaced.
    Loaded second(&config);
    ASSERT_EQ(second.rc, 0);
    EXPECT_EQ(second.Fingerprint(), first.Fingerprint());
    EXPECT_EQ(EVP_PKEY_eq(second.key, first.key), 1);
}

TEST(TlsCertTest, DefaultContents)
{
    TempDir dir("cert");
    CERT_CONFIG config = ConfigAt(dir / "c.p12");
    Loaded c(&config);
    ASSERT_EQ(c.rc, 0);
    // X509_get_version counts from zero, so 2 is an X.509 v3 certificate. Subject equal to issuer
    // below makes it self-signed.
    EXPECT_EQ(X509_get_version(c.cert), 2);
    EXPECT_EQ(EVP_PKEY_get_base_id(c.key), EVP_PKEY_EC);
    EXPECT_EQ(X509_get_signature_nid(c.cert), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_check_private_key(c.cert, c.key), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c.cert), X509_get_issuer_name(c.cert)), 0);
    const std::pair<int, const char*> kSubject[] = {
        {NID_countryName, "CN"}, {NID_stateOrProvinceName, "Beijing"}, {NID_localityName, "Beijing"},
        {NID_organizationName, "Organization"},
    };
    for (const auto& [nid, value] : kSubject) {
        EXPECT_EQ(c.Entry(nid), value) << OBJ_nid2sn(nid);
    }

    // The name comes from the public key: 16 hex digits, the same for the
    // same key (MD5 of the DER key, four little-endian words folded).
    const std::string cn = c.Entry(NID_commonName);
    ASSERT_TRUE(std::regex_match(cn, std::regex("self-signed-[0-9a-f]{16}"))) << cn;
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(c.key, &der);
    unsigned char md[16];
    unsigned int md_len = 0;
    EVP_Digest(der, (size_t)len, md, &md_len, EVP_md5(), nullptr);
    OPENSSL_free(der);
    // word builds a 32-bit value from four digest bytes, the lowest first. The two printed halves,
    // word0^word2 and word1^word3, are each eight hex digits, sixteen in all.
    auto word = [&](int i) { return (uint32_t)md[4 * i] | md[4 * i + 1] << 8 | md[4 * i + 2] << 16 | (uint32_t)md[4 * i + 3] << 24; };
    char expect[32];
    snprintf(expect, sizeof(expect), "self-signed-%08x%08x", word(0) ^ word(2), word(1) ^ word(3));
    EXPECT_EQ(cn, expect);

    EXPECT_EQ(c.Ext(NID_subject_alt_name),
              "DNS:" + cn + ", DNS:*." + cn + ", DNS:localhost, IP Address:127.0.0.1");
    EXPECT_EQ(c.Ext(NID_basic_constraints), "critical,CA:FALSE");
    EXPECT_EQ(c.Ext(NID_key_usage), "critical,Digital Signature, Key Encipherment");
    EXPECT_EQ(c.Ext(NID_ext_key_usage), "TLS Web Server Authentication, TLS Web Client Authentication");
    // 64 random bits with the top bit set.
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.cert), nullptr);
    EXPECT_EQ(BN_num_bits(serial), 64);
    BN_free(serial);
}

TEST(TlsCertTest, SettingsShapeKeyLifetimeAndSerial)
{
    struct Case {
        uint8_t key_type;
        uint32_t days;
        uint32_t serial;
        int key_id;
        int bits;
        int64_t lifetime;
    };
    // key_type 0 gives RSA 2048 and 1 gives EC 256. Zero days gives 630720000 s, that is 7300 days
    // of 86400 s, while 30000 days gives 2592000000 s. A serial of 0 leaves the serial to
    // CERT_LoadOrCreate, so only a nonzero one is checked.
    const Case kCases[] = {
        {0, 1, 0, EVP_PKEY_RSA, 2048, 86400},
        {1, 0, 7, EVP_PKEY_EC, 256, 630720000},
        {1, 30000, 0, EVP_PKEY_EC, 256, 30000LL * 86400},   // past 32 bits of seconds
    };
    TempDir dir("cert");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.days);
        // Each case writes its own file, named by its days, so a later case does not load what an
        // earlier one wrote.
        CERT_CONFIG config = ConfigAt(dir / ("k" + std::to_string(c.days) + ".p12"));
        config.key_type = c.key_type;
        config.validity_days = c.days;
        config.serial = c.serial;
        Loaded l(&config);
        ASSERT_EQ(l.rc, 0);
        EXPECT_EQ(EVP_PKEY_get_base_id(l.key), c.key_id);
        EXPECT_EQ(EVP_PKEY_get_bits(l.key), c.bits);
        EXPECT_EQ(l.Lifetime(), c.lifetime);
        if (c.serial) {
            EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(l.cert)), (long)c.serial);
        }
    }
}

std::string g_log;
// Appends each logged text, so an empty g_log at the end means nothing was logged while the sink
// was added.
void CollectLog(const char* text, void*, uint32_t) { g_log += text; }

// The names in a directory, sorted.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An empty path names the file of the common name, or the default file; the
// first call writes it and every later call loads it back, so that the
// same certificate comes out each time, nothing is moved aside and nothing
// is logged.
TEST(TlsCertTest, AnEmptyPathLoadsTheFileItWrites)
{
    struct Case {
        const char* common_name;
        const char* file;
    };
    const Case kCases[] = {
        {"relay.example", "relay.example.p12"},
        {"", "self_signed_cert.p12"},
    };
    // The empty path is taken relative to the working directory, so each case changes into its own
    // TempDir and goes back to cwd after its three calls.
    char cwd[512];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    g_log.clear();
    LOG_SINK* sink = LOG_AddSink(CollectLog, nullptr, (int32_t)LOG_LEVEL_ALL);
    ASSERT_NE(sink, nullptr);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        TempDir dir("cert");
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        std::string first;
        for (int call = 0; call < 3; call++) {
            CERT_CONFIG config = ConfigAt("");
            TXT_Strlcpy(config.common_name, c.common_name, sizeof(config.common_name));
            Loaded l(&config);
            ASSERT_EQ(l.rc, 0);
            // CERT_LoadOrCreate writes the file name it used back into config.path: the common
            // name with ".p12", or the default name when common_name is empty.
            EXPECT_STREQ(config.path, c.file);
            if (call == 0) {
                first = l.Fingerprint();
                if (c.common_name[0]) {
                    EXPECT_EQ(l.Entry(NID_commonName), c.common_name);
                    EXPECT_EQ(l.Ext(NID_subject_alt_name),
                              "DNS:relay.example, DNS:*.relay.example, DNS:localhost, IP Address:127.0.0.1");
                }
            }
            EXPECT_EQ(l.Fingerprint(), first) << "call " << call << " made a new certificate";
        }
        EXPECT_EQ(FileMode(dir / c.file), 0600u);
        // The directory holds just that one file, so none of the three calls left a backup beside
        // it.
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{c.file});
        ASSERT_EQ(chdir(cwd), 0);
    }
    LOG_DelSink(sink);
    EXPECT_EQ(g_log, "");
}

TEST(TlsCertTest, UnwritablePlaceStillGivesACertificate)
{
    TempDir dir("cert");
    WriteText(dir / "plain", "a file, not a directory");
    // plain is a regular file, so plain/sub cannot be created. The load still returns a matching
    // certificate and key, and no file appears at the path.
    CERT_CONFIG config = ConfigAt(dir / "plain/sub/c.p12");
    Loaded l(&config);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(X509_check_private_key(l.cert, l.key), 1);
    EXPECT_NE(access(config.path, F_OK), 0);
}

// A file that does not read back with the password is moved aside under a
// backup name (an earlier backup is kept too) and a new file takes its place.
TEST(TlsCertTest, UnreadableFileIsKeptAsideAndReplaced)
{
    TempDir dir("cert");
    const std::string path = dir / "c.p12";
    WriteText(path, "not a PKCS#12 file");
    CERT_CONFIG config = ConfigAt(path);
    Loaded replaced(&config);
    ASSERT_EQ(replaced.rc, 0);
    // The unreadable content moves to path + ".bak", and the new file at path opens with
    // config.password.
    EXPECT_EQ(ReadText(path + ".bak"), "not a PKCS#12 file");
    EXPECT_EQ(OpensslReads(path, config.password).status, 0);

    // The same file under another password: also kept, beside the first backup.
    const std::string before = ReadText(path);
    // The valid file does not open with a changed password either. Since ".bak" is taken, it goes
    // to ".bak1", and a new certificate is made.
    TXT_Strlcpy(config.password, "other", sizeof(config.password));
    Loaded again(&config);
    ASSERT_EQ(again.rc, 0);
    EXPECT_EQ(ReadText(path + ".bak"), "not a PKCS#12 file");
    EXPECT_EQ(ReadText(path + ".bak1"), before);
    EXPECT_NE(again.Fingerprint(), replaced.Fingerprint());
    EXPECT_EQ(OpensslReads(path, "other").status, 0);
}

TEST(TlsCertTest, DefaultPasswordIsASetting)
{
    CERT_CONFIG config;
    CERT_DefaultConfig(&config);
    // The built-in password is one character long. An 18-character one is accepted and a
    // 21-character one refused with -1, then the built-in one is set back so later tests see the
    // default again.
    const std::string built_in = config.password;
    EXPECT_EQ(built_in.size(), 1u);
    EXPECT_EQ(CERT_SetDefaultPassword("long enough secret"), 0);
    CERT_DefaultConfig(&config);
    EXPECT_STREQ(config.password, "long enough secret");
    EXPECT_EQ(CERT_SetDefaultPassword("twenty-one characters"), -1);
    EXPECT_EQ(CERT_SetDefaultPassword(built_in.c_str()), 0);
    CERT_DefaultConfig(&config);
    // The other defaults: the relative file name that an empty path also resolves to, 7300 days,
    // and key type 1, which DefaultContents shows to be EC.
    EXPECT_STREQ(config.path, "self_signed_cert.p12");
    EXPECT_EQ(config.validity_days, 7300u);
    EXPECT_EQ(config.key_type, 1);
}

}  // namespace
