/*
 * Checks the MD5 code from md5_utl.h against known digests and against OpenSSL's EVP MD5 over the
 * same bytes. Helpers turn a 16-byte digest into lowercase hex, run the one-shot md5_digest, or
 * drive md5_init, md5_update and md5_final in chosen chunk sizes, so every path is compared as hex
 * strings. Input bytes come from a fixed-seed generator, so each run sees the same data.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "md5_utl.h"

namespace {

// Writes each byte high nibble first, giving 32 lowercase characters to match the expected
// strings.
std::string Hex(const uint8_t* d)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; i++) {
        s += kDigits[d[i] >> 4];
        s += kDigits[d[i] & 15];
    }
    return s;
}

std::string OpenSslMd5(const uint8_t* data, size_t len)
{
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A failed call or a digest not 16 bytes long fails the test, and the returned empty string
    // then fails the comparison too.
    if (EVP_Digest(data, len, d, &n, EVP_md5(), nullptr) != 1 || n != 16) {
        ADD_FAILURE() << "OpenSSL MD5 failed";
        return "";
    }
    return Hex(d);
}

std::string OneShot(const void* data, int len)
{
    uint8_t d[16];
    EXPECT_EQ(md5_digest(data, len, d), 0);
    return Hex(d);
}

// Feeds the data in the given chunk sizes (the last chunk takes the rest).
std::string Chunks(const uint8_t* data, size_t len, const std::vector<size_t>& sizes)
{
    // The sizes must add up to at most len; for len 5 and sizes {2}, the updates take 2 bytes and
    // then 3. Zero sizes make empty updates.
    MD5_CTX ctx;
    md5_init(&ctx);
    size_t off = 0;
    for (size_t s : sizes) {
        md5_update(&ctx, data + off, (uint32_t)s);
        off += s;
    }
    md5_update(&ctx, data + off, (uint32_t)(len - off));
    uint8_t d[16];
    md5_final(d, &ctx);
    return Hex(d);
}

std::vector<uint8_t> Data(size_t len)
{
    std::vector<uint8_t> v(len);
    // A fixed seed and a linear congruential step give the same bytes on every run, and each byte
    // takes bits 16 to 23 of the state.
    uint32_t x = 0x12345678;
    for (auto& b : v) {
        x = x * 1103515245 + 12345;
        b = (uint8_t)(x >> 16);
    }
    return v;
}

}  // namespace

TEST(Md5, Rfc1321Suite)
{
    struct Case { const char* text; const char* digest; };
    const Case kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(OneShot(c.text, (int)strlen(c.text)), c.digest);
    }
}

// Every length from 0 to 200 (all padding edges: 55, 56, 63, 64, 65, 119,
// 120, 127, 128 ...), whole, byte by byte and split at every point.
TEST(Md5, MatchesOpenSslForEveryLengthAndSplit)
{
    const std::vector<uint8_t> data = Data(200);
    for (size_t len = 0; len <= 200; len++) {
        SCOPED_TRACE(len);
        const std::string want = OpenSslMd5(data.data(), len);
        ASSERT_EQ(OneShot(data.data(), (int)len), want);
        // Makes len one-byte updates followed by an empty final update.
        ASSERT_EQ(Chunks(data.data(), len, std::vector<size_t>(len, 1)), want);
        // A k of 0 or len makes one of the two updates empty.
        for (size_t k = 0; k <= len; k++) {
            ASSERT_EQ(Chunks(data.data(), len, {k}), want) << "split at " << k;
        }
        if (len >= 64) {
            // Crosses the 64-byte block edge with an empty update after it; the guard keeps the
            // sizes within len.
            ASSERT_EQ(Chunks(data.data(), len, {1, 63, 0}), want);
        }
        if (len >= 126) {
            // 63+2+0+61 is 126, which is why the guard needs len of at least 126.
            ASSERT_EQ(Chunks(data.data(), len, {63, 2, 0, 61}), want);
        }
    }
}

TEST(Md5, LongInputInChunks)
{
    // RFC test of a million 'a's, fed 1000 bytes at a time.
    std::vector<uint8_t> chunk(1000, 'a');
    MD5_CTX ctx;
    md5_init(&ctx);
    for (int i = 0; i < 1000; i++) md5_update(&ctx, chunk.data(), (uint32_t)chunk.size());
    uint8_t d[16];
    md5_final(d, &ctx);
    EXPECT_EQ(Hex(d), "7707d6ae4e027c70eea2a935c2296f21");
    // The context is wiped.
    MD5_CTX zero;
    // md5_final is expected to leave every byte of the context zero.
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);

    const std::vector<uint8_t> big = Data(70000);
    EXPECT_EQ(OneShot(big.data(), (int)big.size()), OpenSslMd5(big.data(), big.size()));
}

TEST(Md5, NegativeLengthDigestsNothing)
{
    const char text[] = "abc";
    // Negative lengths down to INT32_MIN, and a null pointer with length zero, must all give the
    // digest of empty input.
    EXPECT_EQ(OneShot(text, -1), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(OneShot(text, INT32_MIN), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(OneShot(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
}
