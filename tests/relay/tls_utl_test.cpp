// The TLS wrappers against libssl sessions in this process and against
// `openssl s_server`: contexts, handshake steps, read results, the kept
// ClientHello, and the client side's peer verification.
#include "tls_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "lstr_utl.h"
#include "temp_dir.h"
#include "tls_cert.h"
#include "tls_hello.h"
#include "tls_peer.h"
#include "txt_utl.h"
#include "wait_for.h"

using tarn_test::MakePemPair;
using tarn_test::OpensslServer;
using tarn_test::PemPair;
using tarn_test::ResetClose;
using tarn_test::TempDir;
using tarn_test::TlsPair;
using tarn_test::WaitDelivered;
using tarn_test::WaitReadable;

namespace {

// How long bytes on loopback may take to reach the peer's socket.
constexpr int kDeliverMs = tarn_test::kDeadlineMs;

class TlsUtlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        pem_ = MakePemPair(dir_.path(), "server", "localhost");
        ASSERT_TRUE(pem_.ok());
    }

    // A server context with the self-signed certificate of this directory.
    SSL_CTX* ServerCtx(int min = 0, int max = 0)
    {
        SSL_CTX* ctx = TLS_CtxCreate(min, max);
        CERT_CONFIG config;
        CERT_DefaultConfig(&config);
        TXT_Strlcpy(config.path, (dir_ / "self.p12").c_str(), sizeof(config.path));
        EXPECT_EQ(TLS_CtxUseSelfSigned(ctx, &config), 0);
        return ctx;
    }

    TempDir dir_{"tls"};
    PemPair pem_;
};

struct CtxOwner {
    SSL_CTX* ctx;
    ~CtxOwner() { TLS_CtxFree(ctx); }
};

TEST_F(TlsUtlTest, ContextRangeOptionsAndModes)
{
    CtxOwner any{TLS_CtxCreate(0, 0)};
    ASSERT_NE(any.ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(any.ctx), 0x300);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(any.ctx), 0x304);
    const uint64_t kOptions = SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION;
    EXPECT_EQ(SSL_CTX_get_options(any.ctx) & kOptions, kOptions);
    const long kModes = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;
    EXPECT_EQ(SSL_CTX_get_mode(any.ctx) & kModes, kModes);
    CtxOwner v12{TLS_CtxCreate(0x303, 0x303)};
    EXPECT_EQ(SSL_CTX_get_min_proto_version(v12.ctx), 0x303);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(v12.ctx), 0x303);
}

TEST_F(TlsUtlTest, ProtocolRangesMeet)
{
    struct Case {
        int server_min, server_max, client_min, client_max;
        int version;   // 0: the handshake fails
    };
    const Case kCases[] = {
        {0, 0, 0, 0, TLS1_3_VERSION},
        {0x303, 0x303, 0, 0, TLS1_2_VERSION},
        {0x303, 0x303, 0x304, 0x304, 0},
        {0x304, 0x304, 0x303, 0x303, 0},
        {0, 0, 0x303, 0x303, TLS1_2_VERSION},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.server_max * 0x10000 + c.client_max);
        CtxOwner server{ServerCtx(c.server_min, c.server_max)};
        CtxOwner client{TLS_CtxCreate(c.client_min, c.client_max)};
        TlsPair pair(client.ctx, server.ctx);
        ASSERT_TRUE(pair.tcp.ok());
        EXPECT_EQ(pair.Handshake(), c.version != 0);
        if (c.version) {
            EXPECT_EQ(SSL_version(pair.server), c.version);
        }
    }
}

TEST_F(TlsUtlTest, HandshakeStepsAndReadResults)
{
    CtxOwner server_ctx{ServerCtx()};
    CtxOwner client_ctx{TLS_CtxCreate(0, 0)};
    TlsPair pair(client_ctx.ctx, server_ctx.ctx);
    ASSERT_TRUE(pair.tcp.ok());
    EXPECT_EQ(TLS_Handshake(pair.server), TLS_WANT_READ);   // nothing sent yet
    ASSERT_TRUE(pair.Handshake());
    EXPECT_EQ(TLS_Handshake(pair.server), TLS_DONE);
    EXPECT_EQ(TLS_Handshake(pair.server), TLS_DONE);

    char buf[64];
    EXPECT_EQ(TLS_Read(pair.server, buf, sizeof(buf)), TLS_AGAIN);
    EXPECT_EQ(TLS_Write(pair.client, "hello", 5), 5);
    ASSERT_TRUE(WaitDelivered(pair.tcp.client.get(), kDeliverMs));
    EXPECT_EQ(TLS_Read(pair.server, buf, sizeof(buf)), 5);
    EXPECT_EQ(TLS_Pending(pair.server), 0);

    // The one close-notify of TLS_Shutdown reads as an orderly close.
    TLS_Shutdown(pair.client);
    ASSERT_TRUE(WaitDelivered(pair.tcp.client.get(), kDeliverMs));
    EXPECT_EQ(TLS_Read(pair.server, buf, sizeof(buf)), 0);
}

// A read takes whatever waits on the socket. What it took beyond one record
// waits in the session, where no socket event reports it: TLS_HasPending
// tells, for records and for the peer's end, and reads after the end keep
// giving it. Too few bytes for a record are not a record: the session
// waits for the socket.
TEST_F(TlsUtlTest, ReadAheadHoldsRecordsAndTheEnd)
{
    CtxOwner server_ctx{ServerCtx()};
    CtxOwner client_ctx{TLS_CtxCreate(0, 0)};
    {
        TlsPair pair(client_ctx.ctx, server_ctx.ctx);
        ASSERT_TRUE(pair.Handshake());
        char buf[64];
        EXPECT_EQ(TLS_Read(pair.server, buf, sizeof(buf)), TLS_AGAIN);
        EXPECT_FALSE(TLS_HasPending(pair.server));
        int one = 1;   // the three records go out at once
        setsockopt(pair.tcp.client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ASSERT_EQ(TLS_Write(pair.client, "one", 3), 3);
        ASSERT_EQ(TLS_Write(pair.client, "two", 3), 3);
        ASSERT_EQ(TLS_Shutdown(pair.client), TLS_DONE);
        ASSERT_TRUE(WaitDelivered(pair.tcp.client.get(), kDeliverMs));
        ASSERT_EQ(TLS_Read(pair.server, buf, sizeof(buf)), 3);
        EXPECT_EQ(std::string(buf, 3), "one");
        pollfd pfd = {pair.tcp.accepted.get(), POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 0), 0) << "the socket still reports bytes";
        EXPECT_EQ(TLS_Pending(pair.server), 0);
        EXPECT_TRUE(TLS_HasPending(pair.server));
        ASSERT_EQ(TLS_Read(pair.server, buf, sizeof(buf)), 3);
        EXPECT_EQ(std::string(buf, 3), "two");
        EXPECT_TRUE(TLS_HasPending(pair.server));
        EXPECT_EQ(TLS_Read(pair.server, buf, sizeof(buf)), 0);
        EXPECT_TRUE(TLS_HasPending(pair.server));
        EXPECT_EQ(TLS_Read(pair.server, buf, sizeof(buf)), 0);
    }
    {
        TlsPair pair(client_ctx.ctx, server_ctx.ctx);
        ASSERT_TRUE(pair.tcp.ok());
        const std::string half("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
        ASSERT_TRUE(tarn_test::WriteAll(pair.tcp.client.get(), half.data(), half.size()));
        ASSERT_TRUE(WaitDelivered(pair.tcp.client.get(), kDeliverMs));
        EXPECT_EQ(TLS_Handshake(pair.server), TLS_WANT_READ);
        EXPECT_FALSE(TLS_HasPending(pair.server));
    }
}

// The close-notify goes out once. A transport that cannot take it yet
// keeps it for the next call, which sends it without waiting for (or
// reading) anything of the peer's; the session still reads what the peer
// sends after it. The sessions talk through a pair of OpenSSL's in-memory
// BIOs, so that the transport can be filled exactly.
TEST_F(TlsUtlTest, CloseNotifyWaitsForRoomAndReadingGoesOn)
{
    CtxOwner server_ctx{ServerCtx()};
    CtxOwner client_ctx{TLS_CtxCreate(0, 0)};
    TLS_CtxSetVerify(client_ctx.ctx, 0);
    SSL* server = TLS_SessionNew(server_ctx.ctx);
    SSL* client = TLS_SessionNew(client_ctx.ctx);
    BIO *server_bio = nullptr, *client_bio = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&server_bio, 16384, &client_bio, 16384), 1);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_bio(client, client_bio, client_bio);
    int s_rc = 0, c_rc = 0;
    for (int i = 0; i < 20 && (s_rc != TLS_DONE || c_rc != TLS_DONE); i++) {
        c_rc = TLS_Connect(client);
        s_rc = TLS_Handshake(server);
    }
    ASSERT_EQ(s_rc, TLS_DONE);
    ASSERT_EQ(c_rc, TLS_DONE);
    char buf[2048];
    EXPECT_EQ(TLS_Read(client, buf, sizeof(buf)), TLS_AGAIN);   // takes the session tickets

    // Records until fewer bytes are left than an alert record needs.
    constexpr size_t kOverhead = 22;   // a TLS 1.3 record around its bytes
    std::string sent;
    for (size_t room; (room = BIO_ctrl_get_write_guarantee(server_bio)) > kOverhead;) {
        std::string bytes(std::min<size_t>(1000, room - kOverhead), (char)('a' + sent.size() % 26));
        ASSERT_EQ(TLS_Write(server, bytes.data(), (int)bytes.size()), (int)bytes.size());
        sent += bytes;
    }
    EXPECT_EQ(TLS_Shutdown(server), TLS_WANT_WRITE);
    std::string got;
    for (int n; (n = TLS_Read(client, buf, sizeof(buf))) > 0;) {
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(TLS_Shutdown(server), TLS_DONE);
    EXPECT_EQ(TLS_Read(client, buf, sizeof(buf)), 0);   // the close-notify

    ASSERT_EQ(TLS_Write(client, "after", 5), 5);
    EXPECT_EQ(TLS_Shutdown(server), TLS_DONE);   // sent before: nothing is written, nothing read
    EXPECT_EQ(BIO_ctrl_pending(client_bio), 0u);
    EXPECT_EQ(TLS_Read(server, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "after");
    TLS_SessionFree(server);
    TLS_SessionFree(client);
}

TEST_F(TlsUtlTest, ResetPeerReadsAsError)
{
    CtxOwner server_ctx{ServerCtx()};
    CtxOwner client_ctx{TLS_CtxCreate(0, 0)};
    TlsPair pair(client_ctx.ctx, server_ctx.ctx);
    ASSERT_TRUE(pair.Handshake());
    ResetClose(pair.tcp.client);
    ASSERT_TRUE(WaitReadable(pair.tcp.accepted.get(), kDeliverMs)) << "the reset did not arrive";
    char buf[64];
    EXPECT_EQ(TLS_Read(pair.server, buf, sizeof(buf)), -1);
    EXPECT_STREQ(TLS_FailureReason(pair.server), "Connection reset by peer");
}

// How the peer's stream ended reads the same at every read: 0 after its
// close-notify, -1 after a fatal alert (here a TLS 1.3 server that refuses
// the missing client certificate once the client's handshake is done) or
// after the end of the stream without a close-notify, which cuts what was
// sent.
TEST_F(TlsUtlTest, PeerEndsReadTheSameEveryTime)
{
    enum class End { kCloseNotify, kFatalAlert, kCut };
    struct Case {
        const char* what;
        End end;
        int first;            // the first read after "data" (when sent)
        const char* reason;   // of the failure, when it is one
    };
    const Case kCases[] = {
        {"close-notify", End::kCloseNotify, 0, nullptr},
        {"fatal alert", End::kFatalAlert, -1, "tlsv13 alert certificate required"},
        {"cut", End::kCut, -1, "unexpected eof while reading"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        CtxOwner server_ctx{ServerCtx(0, TLS1_3_VERSION)};
        if (c.end == End::kFatalAlert) {
            SSL_CTX_set_verify(server_ctx.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        CtxOwner client_ctx{TLS_CtxCreate(0, 0)};
        TlsPair pair(client_ctx.ctx, server_ctx.ctx);
        ASSERT_TRUE(pair.tcp.ok());
        char buf[64];
        if (c.end == End::kFatalAlert) {
            ASSERT_FALSE(pair.Handshake());
            ASSERT_EQ(TLS_Connect(pair.client), TLS_DONE) << "the client's handshake did not finish";
        } else {
            ASSERT_TRUE(pair.Handshake());
            ASSERT_EQ(TLS_Write(pair.server, "data", 4), 4);
            if (c.end == End::kCloseNotify) {
                ASSERT_EQ(TLS_Shutdown(pair.server), TLS_DONE);
            } else {
                ASSERT_EQ(shutdown(pair.tcp.accepted.get(), SHUT_WR), 0);
            }
            ASSERT_TRUE(WaitDelivered(pair.tcp.accepted.get(), kDeliverMs));
            ASSERT_EQ(TLS_Read(pair.client, buf, sizeof(buf)), 4);
        }
        ASSERT_TRUE(TLS_HasPending(pair.client) || WaitReadable(pair.tcp.client.get(), kDeliverMs))
            << "the end did not arrive";
        EXPECT_EQ(TLS_Read(pair.client, buf, sizeof(buf)), c.first);
        EXPECT_EQ(TLS_Read(pair.client, buf, sizeof(buf)), c.first) << "a second read tells another end";
        if (c.reason) {
            ERR_clear_error();   // as the next step of any session does
            EXPECT_STREQ(TLS_FailureReason(pair.client), c.reason);
        }
    }
}

TEST_F(TlsUtlTest, LoadCertFiles)
{
    PemPair other = MakePemPair(dir_.path(), "other", "other.example");
    ASSERT_TRUE(other.ok());
    struct Case {
        std::string ca, cert, key;
        int rc;
    };
    const Case kCases[] = {
        {"", pem_.cert, pem_.key, 0},
        {pem_.cert, pem_.cert, pem_.key, 0},
        {"", pem_.cert, other.key, -1},           // key of another certificate
        {"", dir_ / "missing.crt", pem_.key, -1},
        {dir_ / "missing-ca.crt", pem_.cert, pem_.key, -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ca + " " + c.cert + " " + c.key);
        CtxOwner ctx{TLS_CtxCreate(0, 0)};
        EXPECT_EQ(TLS_CtxLoadCertFiles(ctx.ctx, c.ca.c_str(), c.cert.c_str(), c.key.c_str()), c.rc);
    }
}

TEST_F(TlsUtlTest, SessionsWithoutContextShareTheDefault)
{
    SSL* a = TLS_SessionNew(nullptr);
    SSL* b = TLS_SessionNew(nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(SSL_get_SSL_CTX(a), SSL_get_SSL_CTX(b));
    EXPECT_EQ(SSL_get_verify_mode(a), SSL_VERIFY_PEER);
    TLS_SessionFree(a);
    TLS_SessionFree(b);
}

// The server session keeps the ClientHello as one record, from which the
// relay's chooser reads the server name.
TEST_F(TlsUtlTest, ServerKeepsTheClientHello)
{
    CtxOwner server_ctx{ServerCtx()};
    CtxOwner client_ctx{TLS_CtxCreate(0, 0)};
    TlsPair pair(client_ctx.ctx, server_ctx.ctx);
    int len = -1;
    EXPECT_EQ(TLS_GetClientHello(pair.server, &len), nullptr);
    EXPECT_EQ(len, 0);
    ASSERT_EQ(TLS_KeepClientHello(pair.server), 0);
    ASSERT_EQ(TLS_SetSni(pair.client, "b.example"), 0);
    ASSERT_TRUE(pair.Handshake());
    const uint8_t* hello = TLS_GetClientHello(pair.server, &len);
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(TLS_RecordComplete(hello, len), 1);
    TLS_CLIENT_HELLO parsed;
    ASSERT_EQ(TLS_ParseClientHello(hello, len, &parsed), 0);
    LSTR sni;
    ASSERT_NE(TLS_FindSni(parsed.extensions, parsed.extensions_len, &sni), nullptr);
    EXPECT_EQ(std::string(sni.data, sni.len), "b.example");
}

// TLS_ClientConnect verifies its peer unless told not to; a server name
// is checked against the certificate.
TEST_F(TlsUtlTest, ClientVerifiesItsPeer)
{
    OpensslServer server(pem_);
    ASSERT_TRUE(server.ok()) << server.Err();
    struct Case {
        uint8_t verify;
        bool with_ca;
        const char* name;
        bool ok;
    };
    const Case kCases[] = {
        {1, false, nullptr, false},          // not in the system's trust store
        {1, true, nullptr, true},
        {1, true, "localhost", true},
        {1, true, "other.example", false},   // not the certificate's name
        {0, false, nullptr, true},           // verification turned off
        {0, false, "other.example", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.verify) + (c.with_ca ? " ca " : " ") + (c.name ? c.name : "-"));
        TLS_SetClientVerify(c.verify);
        ASSERT_EQ(TLS_SetClientCaLocations(c.with_ca ? pem_.cert.c_str() : nullptr, nullptr), 0);
        SSL* s = TLS_ClientConnect(htonl(INADDR_LOOPBACK), htons(server.port()), c.name, 2000000);
        EXPECT_EQ(s != nullptr, c.ok);
        TLS_SessionClose(s);
    }
    EXPECT_EQ(TLS_SetClientCaLocations((dir_ / "missing.crt").c_str(), nullptr), -1);
    TLS_SetClientVerify(1);
    TLS_SetClientCaLocations(nullptr, nullptr);
}

// A server context with a PEM pair.
SSL_CTX* PairCtx(const PemPair& pem)
{
    SSL_CTX* ctx = TLS_CtxCreate(0, 0);
    EXPECT_EQ(TLS_CtxLoadCertFiles(ctx, "", pem.cert.c_str(), pem.key.c_str()), 0);
    return ctx;
}

// The name a client session gives is what the server's certificate must
// show, and goes out as SNI, without a trailing dot (RFC 6066); an address
// literal must be an address of the certificate and is not sent. A
// refusal says why.
TEST_F(TlsUtlTest, ServerNameIsSentAndChecked)
{
    CtxOwner server_ctx{PairCtx(pem_)};   // localhost and 127.0.0.1
    CtxOwner client_ctx{TLS_CtxCreate(0, 0)};
    ASSERT_EQ(TLS_CtxLoadVerifyLocations(client_ctx.ctx, pem_.cert.c_str(), nullptr), 0);
    TLS_CtxSetVerify(client_ctx.ctx, 1);
    struct Case {
        const char* name;
        const char* sent;     // the SNI the server saw; nullptr none
        const char* reason;   // nullptr: the handshake succeeds
    };
    const Case kCases[] = {
        {"localhost", "localhost", nullptr},
        {"localhost.", "localhost", nullptr},   // one trailing dot goes, for the SNI and the check
        {"other.example.", nullptr, "hostname mismatch"},
        {"localhost..", nullptr, "hostname mismatch"},
        {"127.0.0.1", nullptr, nullptr},
        {"other.example", nullptr, "hostname mismatch"},
        {"127.0.0.2", nullptr, "IP address mismatch"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TlsPair pair(client_ctx.ctx, server_ctx.ctx);
        ASSERT_EQ(TLS_SetSni(pair.client, c.name), 0);
        EXPECT_EQ(pair.Handshake(), c.reason == nullptr);
        if (c.reason) {
            EXPECT_STREQ(TLS_FailureReason(pair.client), c.reason);
            continue;
        }
        const char* sent = TLS_GetServerName(pair.server);
        EXPECT_STREQ(sent, c.sent);
    }
}

// Sessions without a context trust what the CA settings name when they
// are made: a CA that is withdrawn or replaced is trusted no more, while a
// session made before the change keeps the trust it was made with.
TEST_F(TlsUtlTest, DefaultTrustFollowsTheCaSettings)
{
    PemPair ca_a = tarn_test::MakeTestCa(dir_.path(), "ca-a");
    PemPair ca_b = tarn_test::MakeTestCa(dir_.path(), "ca-b");
    ASSERT_TRUE(ca_a.ok() && ca_b.ok());
    PemPair leaf_a = tarn_test::MakeIssuedPair(ca_a, dir_.path(), "leaf-a", "DNS:localhost");
    PemPair leaf_b = tarn_test::MakeIssuedPair(ca_b, dir_.path(), "leaf-b", "DNS:localhost");
    ASSERT_TRUE(leaf_a.ok() && leaf_b.ok());
    CtxOwner server_a{PairCtx(leaf_a)};
    CtxOwner server_b{PairCtx(leaf_b)};
    struct Step {
        const char* what;
        const char* ca;   // the CA file set before the step
        SSL_CTX* server;
        bool ok;
    };
    const Step kSteps[] = {
        {"CA a", ca_a.cert.c_str(), server_a.ctx, true},
        {"withdrawn", nullptr, server_a.ctx, false},
        {"CA a again", ca_a.cert.c_str(), server_a.ctx, true},
        {"withdrawn by an empty name", "", server_a.ctx, false},
        {"replaced by CA b", ca_b.cert.c_str(), server_a.ctx, false},
        {"CA b", ca_b.cert.c_str(), server_b.ctx, true},
    };
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(TLS_SetClientCaLocations(s.ca, nullptr), 0);
        SSL* probe = TLS_SessionNew(nullptr);
        ASSERT_NE(probe, nullptr);
        TlsPair pair(SSL_get_SSL_CTX(probe), s.server);
        TLS_SessionFree(probe);
        ASSERT_EQ(TLS_SetSni(pair.client, "localhost"), 0);
        EXPECT_EQ(pair.Handshake(), s.ok);
    }

    SSL* probe = TLS_SessionNew(nullptr);
    ASSERT_NE(probe, nullptr);
    TlsPair before(SSL_get_SSL_CTX(probe), server_b.ctx);
    TLS_SessionFree(probe);
    ASSERT_EQ(TLS_SetClientCaLocations(nullptr, nullptr), 0);
    ASSERT_EQ(TLS_SetSni(before.client, "localhost"), 0);
    EXPECT_TRUE(before.Handshake()) << "a session made before the change lost its trust";
}

// A CA that is withdrawn stays withdrawn: neither TLS_ClientConnect nor a
// session on the default context reaches a server that only it vouched
// for, also once verification was turned off and on again, which makes
// the default context anew from the settings.
TEST_F(TlsUtlTest, WithdrawnCaStaysWithdrawn)
{
    OpensslServer server(pem_);
    ASSERT_TRUE(server.ok()) << server.Err();
    CtxOwner server_ctx{PairCtx(pem_)};
    auto reached = [&](bool* by_connect, bool* by_session) {
        SSL* s = TLS_ClientConnect(htonl(INADDR_LOOPBACK), htons(server.port()), "localhost", 2000000);
        *by_connect = s != nullptr;
        TLS_SessionClose(s);
        SSL* probe = TLS_SessionNew(nullptr);
        ASSERT_NE(probe, nullptr);
        TlsPair pair(SSL_get_SSL_CTX(probe), server_ctx.ctx);
        TLS_SessionFree(probe);
        ASSERT_EQ(TLS_SetSni(pair.client, "localhost"), 0);
        *by_session = pair.Handshake();
    };
    TLS_SetClientVerify(1);
    ASSERT_EQ(TLS_SetClientCaLocations(pem_.cert.c_str(), nullptr), 0);
    bool by_connect = false, by_session = false;
    reached(&by_connect, &by_session);
    ASSERT_TRUE(by_connect && by_session) << "the CA set is not trusted";
    ASSERT_EQ(TLS_SetClientCaLocations(nullptr, nullptr), 0);
    struct Step {
        const char* what;
        void (*change)();
    };
    const Step kSteps[] = {
        {"withdrawn", [] {}},
        {"verification turned off and on", [] {
             TLS_SetClientVerify(0);
             TLS_SetClientVerify(1);
         }},
    };
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.what);
        step.change();
        reached(&by_connect, &by_session);
        EXPECT_FALSE(by_connect) << "TLS_ClientConnect trusts the withdrawn CA";
        EXPECT_FALSE(by_session) << "the default context trusts the withdrawn CA";
    }
}

// Worker pollers make sessions on the default context on their threads
// while the settings may change on another. Threads that come at once to
// a default context not made yet share the one that the first of them
// makes; sessions made while a change swaps the context keep the one they
// took (a context freed under them is a use after free that the sanitizer
// reports). Verification stays off: such a context is made in a moment,
// while one that loads the system's trust store takes tens of
// milliseconds. Bounded: a few rounds and ten thousand changes.
TEST_F(TlsUtlTest, DefaultContextUnderConcurrentUse)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE(round);
        TLS_SetClientVerify(0);   // the default context is made anew on next use
        std::latch start(kThreads);
        std::array<SSL*, kThreads> sessions{};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                sessions[(size_t)i] = TLS_SessionNew(nullptr);
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        for (SSL* s : sessions) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(SSL_get_SSL_CTX(s), SSL_get_SSL_CTX(sessions[0])) << "the default context was made twice";
        }
        for (SSL* s : sessions) {
            TLS_SessionFree(s);
        }
    }

    constexpr int kMakers = 4;
    constexpr int kChanges = 10000;
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> makers;
    for (int i = 0; i < kMakers; i++) {
        makers.emplace_back([&] {
            while (!stop.load()) {
                SSL* s = TLS_SessionNew(nullptr);
                if (!s || SSL_get_verify_mode(s) != SSL_VERIFY_NONE) {
                    failed++;
                }
                TLS_SessionFree(s);
            }
        });
    }
    for (int change = 0; change < kChanges; change++) {
        TLS_SetClientVerify(0);   // swaps the default context out
    }
    stop = true;
    for (std::thread& t : makers) {
        t.join();
    }
    EXPECT_EQ(failed.load(), 0);
    TLS_SetClientVerify(1);
}

// A server that takes the connection but never answers the handshake
// does not hold the caller for ever.
TEST_F(TlsUtlTest, ClientConnectTimesOut)
{
    tarn_test::LoopbackListener silent;
    ASSERT_TRUE(silent.ok());
    SSL* s = TLS_ClientConnect(htonl(INADDR_LOOPBACK), htons(silent.port()), nullptr, 200000);
    EXPECT_EQ(s, nullptr);
}

}  // namespace
