/*
 * Tests the ClientHello reader, the extension walkers, the GREASE and known-type checks and the
 * digest lookup. It feeds them two kinds of hello: real ones, taken from `openssl s_client` and
 * curl over a loopback socket by CaptureClientHello, and synthetic ones built byte by byte with
 * Hello, SniExt and Ext. Most buffers go through Exact first, so AddressSanitizer flags any read
 * past their end. The callers' order is checked too: TLS_RecordComplete first, then
 * TLS_ParseClientHello, then a search of the extensions the parse located. Digests are checked
 * against `openssl dgst` run on a temporary file.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "loopback_tcp.h"
#include "run_program.h"
#include "tls_hello.h"

namespace {

using tarn_test::ScopedFd;

using Bytes = std::vector<uint8_t>;

// A heap copy of exactly the bytes, so that ASan reports any read past them.
struct Exact {
    std::unique_ptr<uint8_t[]> p;
    // Kept as int because the functions under test take int lengths; it holds the real length even
    // when only one placeholder byte was allocated.
    int n;
    // An empty copy still allocates one byte, so p is never null while n stays 0 and no byte
    // counts as data.
    Exact(const uint8_t* data, size_t len) : p(new uint8_t[len ? len : 1]), n((int)len)
    {
        // Skipping the copy for an empty input means data may be the null pointer of an empty
        // vector.
        if (len > 0) {
            memcpy(p.get(), data, len);
        }
    }
    explicit Exact(const Bytes& b) : Exact(b.data(), b.size()) {}
};

// Listens on a loopback port, runs a TLS client against it and returns the
// first TLS record the client sent, read from the raw connection. The
// connection is then closed, so the client's handshake fails.
Bytes CaptureClientHello(const std::string& program, const std::vector<std::string>& args_with_port)
{
    tarn_test::LoopbackListener srv;
    // A failed listener returns an empty buffer, which the callers' size assertion then rejects.
    if (!srv.ok()) {
        return {};
    }
    std::string port = std::to_string(srv.port());
    std::vector<std::string> args;
    for (const std::string& arg : args_with_port) {
        std::string s = arg;
        size_t at = s.find("PORT");
        if (at != std::string::npos) {
            s.replace(at, 4, port);
        }
        args.push_back(s);
    }
    // The client runs on its own thread so this one can accept and read meanwhile; it captures
    // program and args by reference, which stay alive until the join below.
    std::thread client([&] { tarn_test::RunProgram(program, args); });

    Bytes got;
    // Waits up to 10000 ms for a connection; if none comes, got stays empty.
    if (tarn_test::ConnectionWaits(srv.fd(), 10000)) {
        ScopedFd conn(srv.Accept());
        uint8_t buf[4096];
        // Reads until the first record is whole; a 10 s poll timeout, end of stream or a read
        // error ends the loop with whatever arrived.
        while (TLS_RecordComplete(got.data(), (int)got.size()) == 0) {
            pollfd q = {conn.get(), POLLIN, 0};
            if (poll(&q, 1, 10000) != 1) {
                break;
            }
            ssize_t n = read(conn.get(), buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buf, buf + n);
        }
    }
    // By now conn has gone out of scope and closed the connection, which ends the client's
    // handshake so the join can return.
    client.join();
    if (got.size() >= 5) {
        // Keeps the 5-byte header plus the length in bytes 3 and 4, dropping anything of a later
        // record; for example, bytes 3 and 4 of 0x02 0x00 keep 5 + 512 = 517 bytes.
        got.resize(std::min(got.size(), (size_t)(5 + (got[3] << 8 | got[4]))));
    }
    return got;
}

// One client to capture from: a label for SCOPED_TRACE, the program path and arguments that still
// hold the PORT placeholder.
struct Captured {
    const char* what;
    std::string program;
    std::vector<std::string> args;
};

const std::vector<Captured>& Peers()
{
    static const std::vector<Captured> kPeers = {
        {"openssl s_client", "/usr/bin/openssl",
         {"s_client", "-connect", "127.0.0.1:PORT", "-servername", "x.test"}},
        {"openssl s_client TLS 1.2", "/usr/bin/openssl",
         {"s_client", "-connect", "127.0.0.1:PORT", "-servername", "x.test", "-tls1_2"}},
        {"curl", "/usr/bin/curl",
         {"-sk", "--max-time", "5", "--resolve", "x.test:PORT:127.0.0.1", "https://x.test:PORT/"}},
    };
    return kPeers;
}

// Copies exactly len bytes, so the name needs no terminating NUL.
std::string Str(const LSTR& s) { return std::string(s.data, s.len); }

// ---- A ClientHello built field by field

Bytes U16(unsigned v) { return {(uint8_t)(v >> 8), (uint8_t)v}; }

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Type, two-byte length, then the data; for example, Ext(10, U16(0x1d)) gives 00 0a 00 02 00 1d.
Bytes Ext(unsigned type, const Bytes& data) { return Cat({U16(type), U16((unsigned)data.size()), data}); }

Bytes SniExt(const std::string& name, uint8_t name_type = 0)
{
    // One server-name entry: name type, a two-byte name length, then the name. The extension data
    // puts the list length before it, so "x.test" gives a 9-byte entry and 11 bytes of data.
    Bytes entry = Cat({Bytes{name_type}, U16((unsigned)name.size()), Bytes(name.begin(), name.end())});
    return Ext(0, Cat({U16((unsigned)entry.size()), entry}));
}

// Record and handshake around a body of version, random, session id,
// 2 cipher suites, 1 compression method and (when given) the extensions.
Bytes Hello(const std::vector<Bytes>& exts, bool with_ext_block = true, uint8_t sid_len = 32)
{
    // Bytes 0xA0 to 0xBF, so the first four read as 0xA0A1A2A3, as ParserChecks expects.
    Bytes random(32);
    for (int i = 0; i < 32; i++) {
        random[i] = (uint8_t)(0xA0 + i);
    }
    // The session id length byte lands at offset 43 (5 record + 4 handshake + 2 version + 32
    // random), so its bytes start at 44. After it come a cipher list length of 4 and a compression
    // list of one null method.
    Bytes body = Cat({U16(0x0303), random, Bytes{sid_len}, Bytes(sid_len, 0x5A), U16(4), U16(0x1301), U16(0xC02F),
                      Bytes{1, 0}});
    if (with_ext_block) {
        Bytes all;
        for (const Bytes& e : exts) {
            all.insert(all.end(), e.begin(), e.end());
        }
        // Leaving out the block, length included, gives the "no extensions block" case, which the
        // parser refuses.
        body = Cat({body, U16((unsigned)all.size()), all});
    }
    // Handshake type 1 and a three-byte length whose top byte is 0; then a record of type 22 with
    // version bytes 3,1. With no extensions: body 77, handshake 81, record 86 bytes.
    Bytes hs = Cat({Bytes{1, 0}, U16((unsigned)body.size()), body});
    return Cat({Bytes{22, 3, 1}, U16((unsigned)hs.size()), hs});
}

// The SNI of a complete buffer through the caller's three steps.
std::string SniOf(const Bytes& b, bool* found)
{
    Exact e(b);
    TLS_CLIENT_HELLO ch;
    LSTR name;
    *found = TLS_RecordComplete(e.p.get(), e.n) == 1 && TLS_ParseClientHello(e.p.get(), e.n, &ch) == 0 &&
             TLS_FindSni(ch.extensions, ch.extensions_len, &name) != nullptr;
    return *found ? Str(name) : std::string();
}

}  // namespace

TEST(TlsHello, RealClientHellosGiveTheServerName)
{
    for (const auto& peer : Peers()) {
        SCOPED_TRACE(peer.what);
        Bytes hello = CaptureClientHello(peer.program, peer.args);
        // More than 44 bytes, so the session id offset checked below exists.
        ASSERT_GT(hello.size(), 44u);
        Exact e(hello);
        ASSERT_EQ(TLS_RecordComplete(e.p.get(), e.n), 1);

        TLS_CLIENT_HELLO ch;
        // Filling with 0xCC makes any field the parser leaves unset show up as wrong, not as a
        // lucky zero.
        memset(&ch, 0xCC, sizeof ch);
        ASSERT_EQ(TLS_ParseClientHello(e.p.get(), e.n, &ch), 0);
        EXPECT_EQ(ch.handshake_type, 1);
        EXPECT_EQ(ch.client_version, 0x0303);
        // Record length minus the 5-byte record header and 4-byte handshake header; this expects
        // the hello to fill the whole record.
        EXPECT_EQ(ch.handshake_len, (uint32_t)e.n - 9);
        // Bytes 11 to 14 are the first four of the random (5 + 4 + 2 = 11).
        EXPECT_EQ(ch.random_head, (uint32_t)(hello[11] << 24 | hello[12] << 16 | hello[13] << 8 | hello[14]));
        EXPECT_EQ(ch.session_id, e.p.get() + 44);
        // The cipher suites follow the session id and their own two-byte length at offset 44 +
        // session_id_len.
        EXPECT_EQ(ch.cipher_suites, e.p.get() + 46 + ch.session_id_len);
        EXPECT_GT(ch.cipher_suites_len, 0);
        EXPECT_EQ(ch.cipher_suites_len % 2, 0);
        EXPECT_EQ(ch.compression_len, 1);
        // The extensions block is the rest of the record.
        EXPECT_EQ(ch.extensions + ch.extensions_len, e.p.get() + e.n);

        // Walking the extensions covers the block exactly.
        TLS_EXT it = {};
        int walked = 0;
        bool saw_sni = false;
        // A zeroed iterator starts the walk. Each extension takes a 4-byte header plus its data,
        // so the sum equals the block length only if the walk skips nothing and overlaps nothing.
        while (TLS_NextExt(ch.extensions, ch.extensions_len, &it)) {
            walked += 4 + it.len;
            saw_sni |= it.type == 0;
        }
        EXPECT_EQ(walked, ch.extensions_len);
        EXPECT_TRUE(saw_sni);

        LSTR name;
        ASSERT_NE(TLS_FindSni(ch.extensions, ch.extensions_len, &name), nullptr);
        EXPECT_EQ(Str(name), "x.test");
        char copy[64];
        // On success TLS_CopySni returns the destination buffer itself.
        EXPECT_EQ(TLS_CopySni(ch.extensions, ch.extensions_len, copy, sizeof copy), copy);
        EXPECT_STREQ(copy, "x.test");
    }
}

TEST(TlsHello, EveryCutOfARealClientHelloIsIncomplete)
{
    for (const auto& peer : Peers()) {
        SCOPED_TRACE(peer.what);
        Bytes hello = CaptureClientHello(peer.program, peer.args);
        ASSERT_GT(hello.size(), 44u);
        // Each prefix shorter than the record, including the empty one, must be incomplete and
        // must fail to parse.
        for (size_t cut = 0; cut < hello.size(); cut++) {
            Exact e(hello.data(), cut);
            TLS_CLIENT_HELLO ch;
            ASSERT_EQ(TLS_RecordComplete(e.p.get(), e.n), 0) << cut;
            ASSERT_EQ(TLS_ParseClientHello(e.p.get(), e.n, &ch), -1) << cut;
        }
        // The extension walkers over every cut of the extensions block:
        // no read past the cut, and any name found lies inside it.
        TLS_CLIENT_HELLO ch;
        ASSERT_EQ(TLS_ParseClientHello(hello.data(), (int)hello.size(), &ch), 0);
        Bytes exts(ch.extensions, ch.extensions + ch.extensions_len);
        // Cuts run up to and including the whole block, so the complete walk is also checked under
        // Exact.
        for (size_t cut = 0; cut <= exts.size(); cut++) {
            Exact e(exts.data(), cut);
            LSTR name;
            if (TLS_FindSni(e.p.get(), e.n, &name)) {
                EXPECT_GE((const uint8_t*)name.data, e.p.get());
                EXPECT_LE((const uint8_t*)name.data + name.len, e.p.get() + e.n);
            }
            TLS_EXT it = {};
            char hex[64];
            while (TLS_NextExt(e.p.get(), e.n, &it)) {
                EXPECT_LE(it.data + it.len, e.p.get() + e.n);
                // Converted only so any over-read shows under the sanitizer; the text is not
                // checked.
                TLS_ExtToHex(it.type, &it, hex, sizeof hex);
            }
        }
    }
}

TEST(TlsHello, ParserChecks)
{
    Bytes good = Hello({SniExt("www.example.test")});
    bool found = false;
    EXPECT_EQ(SniOf(good, &found), "www.example.test");
    EXPECT_TRUE(found);

    // Copies the good hello with one byte changed; byte 4 and byte 8 are the low bytes of the
    // record length and handshake length.
    auto with = [&](size_t at, uint8_t byte) {
        Bytes b = good;
        b[at] = byte;
        return b;
    };
    struct Case { const char* what; Bytes bytes; int rc; };
    // "handshake length 34" swaps in a three-byte length of 34, which covers only the version and
    // the random; "short buffer" is a 1-byte record.
    const Case kCases[] = {
        {"good", good, 0},
        {"alert record", with(0, 21), -1},
        {"server hello", with(5, 2), -1},
        {"record one byte longer", with(4, (uint8_t)(good[4] + 1)), -1},
        {"handshake longer than the buffer", with(8, (uint8_t)(good[8] + 1)), -1},
        {"handshake length 34", Cat({Bytes(good.begin(), good.begin() + 6), Bytes{0, 0, 34},
                                     Bytes(good.begin() + 9, good.end())}), -1},
        {"session id past the end", with(43, 255), -1},
        {"no extensions block", Hello({}, false), -1},
        {"empty extensions block", Hello({}), 0},
        {"short buffer", Bytes{22, 3, 1, 0, 1, 1}, -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Exact e(c.bytes);
        TLS_CLIENT_HELLO ch;
        EXPECT_EQ(TLS_ParseClientHello(e.p.get(), e.n, &ch), c.rc);
    }
    // A null buffer returns -1 even with a nonzero length and a null output.
    EXPECT_EQ(TLS_ParseClientHello(nullptr, 100, nullptr), -1);

    // The record is complete once its length's worth of bytes is there.
    EXPECT_EQ(TLS_RecordComplete(good.data(), (int)good.size() - 1), 0);
    EXPECT_EQ(TLS_RecordComplete(good.data(), (int)good.size()), 1);
    EXPECT_EQ(TLS_RecordComplete(good.data(), 4), 0);
    Bytes two = Cat({good, good});
    EXPECT_EQ(TLS_RecordComplete(two.data(), (int)two.size()), 1);

    // What the parser stores.
    TLS_CLIENT_HELLO ch;
    ASSERT_EQ(TLS_ParseClientHello(good.data(), (int)good.size(), &ch), 0);
    EXPECT_EQ(ch.session_id_len, 32);
    EXPECT_EQ(ch.cipher_suites_len, 4);
    EXPECT_EQ(ch.compression_len, 1);
    EXPECT_EQ(ch.random_head, 0xA0A1A2A3u);
    EXPECT_EQ(ch.client_version, 0x0303);
}

TEST(TlsHello, ServerNameSearch)
{
    // a 20-byte name, and one whose name length runs past its data
    const std::string long_name = "abcdefghij.klmno.xyz";
    // The list claims 9 bytes and the entry is host_name, but its name claims 40 bytes while only
    // 6 follow; the search must pass over it to the next SNI extension.
    Bytes bad_len = Ext(0, Bytes{0, 9, 0, 0, 40, 'b', 'a', 'd', '.', 'x', 'y'});
    struct Case { const char* what; std::vector<Bytes> exts; bool found; std::string name; };
    // Type 1 is not host_name and is not found. "four data bytes" leaves two bytes after the list
    // length, too few for a type and a name length. A zero name length is found as an empty name.
    const Case kCases[] = {
        {"host name", {Ext(10, U16(0x1d)), SniExt("x.test")}, true, "x.test"},
        {"name type 1", {SniExt("x.test", 1)}, false, ""},
        {"bad length, then a good one", {bad_len, SniExt("good.test")}, true, "good.test"},
        {"list length past the data", {Ext(0, Bytes{0, 50, 0, 0, 1, 'a'}), SniExt("b.test")}, true, "b.test"},
        {"four data bytes", {Ext(0, Bytes{0, 2, 0, 0})}, false, ""},
        {"empty name", {Ext(0, Bytes{0, 3, 0, 0, 0})}, true, ""},
        {"no server name", {Ext(10, U16(0x1d)), Ext(43, Bytes{2, 3, 4})}, false, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        bool found = false;
        std::string name = SniOf(Hello(c.exts), &found);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(name, c.name);
    }

    Bytes hello = Hello({SniExt(long_name)});
    TLS_CLIENT_HELLO ch;
    ASSERT_EQ(TLS_ParseClientHello(hello.data(), (int)hello.size(), &ch), 0);
    char buf[8];
    memset(buf, '#', sizeof buf);
    // An 8-byte buffer keeps the first 7 characters of the 20-byte name plus a NUL; a 1-byte
    // buffer gets only the NUL.
    ASSERT_EQ(TLS_CopySni(ch.extensions, ch.extensions_len, buf, 8), buf);
    EXPECT_EQ(std::string(buf), "abcdefg");
    char one[1] = {'#'};
    EXPECT_EQ(TLS_CopySni(ch.extensions, ch.extensions_len, one, 1), one);
    EXPECT_EQ(one[0], '\0');

    Bytes none = Hello({SniExt("x.test", 1)});
    ASSERT_EQ(TLS_ParseClientHello(none.data(), (int)none.size(), &ch), 0);
    memset(buf, '#', sizeof buf);
    // When no name is found the result is null and the buffer is not written.
    EXPECT_EQ(TLS_CopySni(ch.extensions, ch.extensions_len, buf, 8), nullptr);
    EXPECT_EQ(buf[0], '#');   // untouched
}

TEST(TlsHello, ExtensionIterator)
{
    Bytes block = Cat({Ext(1, Bytes{7}), Ext(2, Bytes{}), Ext(3, Bytes{1, 2, 3})});
    Exact e(block);
    TLS_EXT it = {};
    std::vector<int> types;
    while (TLS_NextExt(e.p.get(), e.n, &it)) {
        types.push_back(it.type);
    }
    EXPECT_EQ(types, (std::vector<int>{1, 2, 3}));

    // A last extension that does not fit ends the walk; so do 3 bytes.
    Bytes cut = Cat({Ext(1, Bytes{7}), U16(5), U16(9), Bytes{1, 2}});
    Exact c(cut);
    it = {};
    ASSERT_NE(TLS_NextExt(c.p.get(), c.n, &it), nullptr);
    EXPECT_EQ(TLS_NextExt(c.p.get(), c.n, &it), nullptr);
    Exact three(Bytes{0, 1, 0});
    it = {};
    EXPECT_EQ(TLS_NextExt(three.p.get(), three.n, &it), nullptr);
}

TEST(TlsHello, GreaseAndKnownTypes)
{
    for (unsigned hi = 0; hi < 16; hi++) {
        // GREASE values have two equal bytes with low nibble A, for example hi = 3 gives 0x3A3A;
        // all 16 normalize to 0x0A0A and count as known.
        uint16_t g = (uint16_t)((hi << 12) | 0x0A00 | (hi << 4) | 0x0A);
        EXPECT_EQ(TLS_IsGrease(g), 1) << g;
        EXPECT_EQ(TLS_GreaseNormalize(g), 0x0A0A);
        EXPECT_EQ(TLS_ExtIsKnown(g), 1);
    }
    int grease = 0;
    for (unsigned v = 0; v <= 0xFFFF; v++) {
        grease += TLS_IsGrease((uint16_t)v);
    }
    EXPECT_EQ(grease, 16);
    // Each of these misses the pattern in one nibble or byte.
    for (uint16_t v : {0x0A1A, 0x1A0A, 0x0B0B, 0x0A0B, 0x0000}) {
        EXPECT_EQ(TLS_IsGrease(v), 0) << v;
        EXPECT_EQ(TLS_GreaseNormalize(v), v);
    }
    const uint16_t kKnown[] = {1, 5, 7, 8, 9, 10, 11, 13, 15, 16, 17, 19, 20, 24, 27, 28, 43, 45, 50, 21760};
    int known = 0;
    for (unsigned v = 0; v <= 0xFFFF; v++) {
        known += TLS_ExtIsKnown((uint16_t)v);
    }
    // 20 listed types plus the 16 GREASE values over the whole 16-bit range proves no other value
    // counts as known.
    EXPECT_EQ(known, 20 + 16);
    for (uint16_t k : kKnown) {
        EXPECT_EQ(TLS_ExtIsKnown(k), 1) << k;
    }
    EXPECT_EQ(TLS_ExtIsKnown(0), 0);
    EXPECT_EQ(TLS_ExtIsKnown(51), 0);
}

TEST(TlsHello, ExtensionDataAsHex)
{
    struct Case { uint16_t type; Bytes data; int size; const char* text; };
    const Case kCases[] = {
        {10, {0x00, 0x04, 0x1a, 0x1a, 0x00, 0x17}, 64, "00040a0a0017)"},
        {10, {0x00, 0x04, 0x1a}, 64, "0004)"},                 // a half value is not written
        {11, {0x9c}, 64, "9c)"},
        {43, {0x04, 0x7a, 0x7a, 0x03, 0x04}, 64, "040a0a0304)"},
        {43, {0x02, 0x03}, 64, "02)"},
        {13, {0x04, 0x03, 0x08}, 64, "040308)"},
        {13, {}, 64, ")"},
        {10, {0x00, 0x04, 0x1a, 0x1a, 0x00, 0x17}, 7, "00040a"},   // cut, NUL-terminated
        {11, {0xab, 0xcd}, 2, "a"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        Exact d(c.data);
        // Empty data is passed as a null pointer; the returned count excludes the NUL written
        // after it.
        TLS_EXT ext = {c.type, (uint16_t)c.data.size(), c.data.empty() ? nullptr : d.p.get()};
        std::unique_ptr<char[]> out(new char[c.size]);
        int n = TLS_ExtToHex(c.type, &ext, out.get(), c.size);
        EXPECT_EQ(n, (int)strlen(c.text));
        EXPECT_EQ(std::string(out.get(), n), c.text);
        EXPECT_EQ(out[n], '\0');
    }
}

TEST(TlsHello, DigestsMatchOpenSslDgst)
{
    CRYPTO_InitOnce();
    // Called twice to check that a repeated call is harmless.
    CRYPTO_InitOnce();
    char path[] = "/tmp/tarn_digest_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string data;
    for (int i = 0; i < 5000; i++) {
        // 5000 bytes of a fixed pattern, so the test hashes the same input every run.
        data += (char)(i * 131 + 7);
    }
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);

    const char* kNames[] = {nullptr, "md5", "sha1", "sha224", "sha256", "sha384", "sha512", "ripemd160"};
    // kNames[number] is both the trace label and the `openssl dgst` flag; entry 0 stays null
    // because number 0 is tested separately as returning no digest.
    for (int number = 1; number <= 7; number++) {
        SCOPED_TRACE(kNames[number]);
        const EVP_MD* md = DIGEST_GetMd(number);
        ASSERT_NE(md, nullptr);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr), 1);
        std::string hex;
        char two[3];
        for (unsigned i = 0; i < len; i++) {
            snprintf(two, sizeof two, "%02x", digest[i]);
            hex += two;
        }
        tarn_test::RunResult r =
            tarn_test::RunProgram("/usr/bin/openssl", {"dgst", std::string("-") + kNames[number], "-r", path});
        ASSERT_EQ(r.status, 0) << r.err;
        // `-r` prints the hex digest before a space and the file name, so the text up to the first
        // space is compared.
        EXPECT_EQ(r.out.substr(0, r.out.find(' ')), hex);
    }
    // Number 4 must return the library's own SHA-256 object; numbers out of 1 to 7 give null.
    EXPECT_EQ(DIGEST_GetMd(4), EVP_sha256());
    EXPECT_EQ(DIGEST_GetMd(0), nullptr);
    EXPECT_EQ(DIGEST_GetMd(8), nullptr);
    EXPECT_EQ(DIGEST_GetMd(-1), nullptr);
    unlink(path);
}
