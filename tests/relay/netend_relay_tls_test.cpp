// The relay over TLS, run as the TLS relay driver with real peers on
// loopback: curl and openssl s_client as clients, nginx and openssl
// s_server as back ends, and a libssl echo server for byte-exact transfers
// with TLS on both sides.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <signal.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "bpf_fixture.h"
#include "loopback_tcp.h"
#include "nginx_peer.h"
#include "run_program.h"
#include "service_process.h"
#include "temp_dir.h"
#include "tls_peer.h"
#include "wait_for.h"

using tarn_test::ConnectLoopback;
using tarn_test::NginxPeer;
using tarn_test::OpensslClient;
using tarn_test::PeerCloses;
using tarn_test::ReadText;
using tarn_test::RunProgram;
using tarn_test::ScopedFd;
using tarn_test::ServiceProcess;
using tarn_test::TempDir;

namespace {

constexpr int kWaitMs = tarn_test::kDeadlineMs;

// The driver in a working directory of its own; port() once it listens.
class Driver {
public:
    explicit Driver(const std::string& workdir, std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-l", "127.0.0.1:0", "-D", workdir});
        if (!proc_.Start("tls_relay_driver", args)) {
            return;
        }
        tarn_test::WaitFor(
            kWaitMs,
            [&] {
                const std::string out = proc_.Out();
                size_t at = out.find("listening ");
                if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                    port_ = (uint16_t)std::stoi(out.substr(at + 10));
                }
                return port_ != 0 || !proc_.Running();
            },
            "the driver to print the port it listens on");
    }
    uint16_t port() const { return port_; }
    std::string Err() const { return proc_.Out() + proc_.Err(); }
    ServiceProcess& proc() { return proc_; }
    // Waits up to kWaitMs for text in what the driver printed.
    bool Printed(const std::string& text)
    {
        return tarn_test::WaitFor(
            kWaitMs, [&] { return Err().find(text) != std::string::npos; }, "the driver to print '" + text + "'");
    }

private:
    ServiceProcess proc_;
    uint16_t port_ = 0;
};

class RelayTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    void SetUp() override
    {
        TARN_REQUIRE(tarn_test::NginxUnavailableReason());
        ASSERT_TRUE(dir_.ok());
    }

    std::string P12() const { return dir_ / "conf_dft/plug/tls_driver/self_signed_cert.p12"; }

    // The self-signed certificate of the driver's file, in PEM, for curl
    // and s_client to trust.
    std::string ExportCert(const std::string& name = "exported.pem")
    {
        const std::string pem = dir_ / name;
        tarn_test::RunResult r = RunProgram("/usr/bin/openssl", {"pkcs12", "-in", P12(), "-passin", "pass:1",
                                                                  "-nokeys", "-clcerts", "-out", pem});
        EXPECT_EQ(r.status, 0) << r.err;
        return pem;
    }

    // curl through the driver; its output, or "curl failed <status>".
    std::string Curl(uint16_t port, const std::vector<std::string>& args, const std::string& host = "localhost")
    {
        std::vector<std::string> all = {"-s", "--max-time", "5"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("https://" + host + ":" + std::to_string(port) + "/");
        tarn_test::RunResult r = RunProgram("/usr/bin/curl", all);
        return r.status == 0 ? r.out : "curl failed " + std::to_string(r.status);
    }

    TempDir dir_{"relaytls"};
};

// Whether some rule holds host (entries are keyed by descriptor numbers,
// which later connections reuse). A rule that the relay deletes between
// the listing of the keys and its lookup is none.
bool HostRecorded(const tarn_test::BpfInstance& bpf, const std::string& host)
{
    for (const auto& key : bpf.Keys("g_tarn_halvo_rules")) {
        tarn_test::Bytes v = bpf.Value("g_tarn_halvo_rules", key.data());
        if (v.empty()) {
            continue;
        }
        const char* text = reinterpret_cast<const char*>(v.data());
        if (std::string(text, strnlen(text, v.size())) == host) {
            return true;
        }
    }
    return false;
}

std::string ResolveTo(const std::string& host, uint16_t port)
{
    return host + ":" + std::to_string(port) + ":127.0.0.1";
}

// A blocking libssl client of the driver that keeps its connection: it
// names localhost and trusts ca (none: it verifies nothing), with the
// highest protocol version given.
class TlsClient {
public:
    TlsClient(uint16_t port, const std::string& ca = "", int max_version = 0)
        : ctx_(SSL_CTX_new(TLS_client_method())), fd_(ConnectLoopback(port))
    {
        if (max_version) {
            SSL_CTX_set_max_proto_version(ctx_, max_version);
        }
        if (!ca.empty()) {
            SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        }
        tarn_test::SetIoTimeout(fd_.get(), kWaitMs);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_.get());
        SSL_set_tlsext_host_name(ssl_, "localhost");
        SSL_set1_host(ssl_, "localhost");
        ok_ = fd_.get() >= 0 && SSL_connect(ssl_) == 1;
    }
    ~TlsClient()
    {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    bool Write(const std::string& bytes) { return SSL_write(ssl_, bytes.data(), (int)bytes.size()) == (int)bytes.size(); }
    // What arrives until text is among it (empty: never), the peer's
    // close-notify or a failure.
    // A read that fails (its socket's time-out included) fails the test.
    std::string ReadUntil(const std::string& text)
    {
        std::string got;
        char buf[4096];
        while (text.empty() || got.find(text) == std::string::npos) {
            int n = SSL_read(ssl_, buf, sizeof(buf));
            if (n <= 0) {
                closed_ = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
                if (!closed_) {
                    ADD_FAILURE() << "no " << (text.empty() ? "close-notify" : "'" + text + "'") << " within "
                                  << kWaitMs << " ms; got '" << got << "'";
                }
                break;
            }
            got.append(buf, (size_t)n);
        }
        return got;
    }
    // Everything until the peer's close-notify (or a failure).
    std::string ReadToEnd() { return ReadUntil(""); }
    // From now on, *largest is the longest record that arrived (its
    // length on the wire, without the header).
    void WatchRecords(size_t* largest)
    {
        SSL_set_msg_callback_arg(ssl_, largest);
        SSL_set_msg_callback(ssl_, [](int write_p, int, int type, const void* buf, size_t len, SSL*, void* arg) {
            const auto* h = static_cast<const uint8_t*>(buf);
            if (!write_p && type == SSL3_RT_HEADER && len == 5) {
                size_t* largest = static_cast<size_t*>(arg);
                *largest = std::max(*largest, (size_t)(h[3] << 8 | h[4]));
            }
        });
    }
    // How the stream toward the client ended.
    enum class End { kCloseNotify, kNoCloseNotify, kReset, kTimedOut, kOther };
    static const char* EndName(End end)
    {
        constexpr std::array<const char*, 5> kNames = {"close-notify", "end without close-notify", "reset",
                                                       "time-out", "other failure"};
        return kNames[(size_t)end];
    }
    // Everything until the stream ends (or the read times out), and how.
    std::string ReadAll(End* end)
    {
        std::string got;
        char buf[4096];
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(ssl_, buf, sizeof(buf));
            const int error = errno;
            if (n > 0) {
                got.append(buf, (size_t)n);
                continue;
            }
            const int code = SSL_get_error(ssl_, n);
            const bool eof = code == SSL_ERROR_SSL
                             && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
            *end = code == SSL_ERROR_ZERO_RETURN                      ? End::kCloseNotify
                   : eof                                             ? End::kNoCloseNotify
                   : code == SSL_ERROR_SYSCALL && error == ECONNRESET ? End::kReset
                   : code == SSL_ERROR_SYSCALL && error == EAGAIN     ? End::kTimedOut
                                                                     : End::kOther;
            return got;
        }
    }
    // True when the stream ended with the peer's close-notify.
    bool ClosedCleanly() const { return closed_; }
    // Our close-notify; the connection stays open for reading.
    void EndOutput() { SSL_shutdown(ssl_); }

private:
    SSL_CTX* ctx_;
    ScopedFd fd_;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
    bool closed_ = false;
};

// Waits up to kWaitMs for host's rule to be there (or gone).
bool HostRecordedSoon(const tarn_test::BpfInstance& bpf, const std::string& host, bool want)
{
    return tarn_test::WaitFor(
        kWaitMs, [&] { return HostRecorded(bpf, host) == want; }, "the rule of " + host + (want ? " to be there" : " to go"));
}

// Clients reach an HTTP back end through the TLS service with the
// self-signed certificate exported from its file; a request's Host is
// recorded under its server socket while the connection lives, as by the
// service program, and goes with it. A second start serves the same
// certificate.
TEST_F(RelayTlsTest, ClientsReachTheBackEndAndHostIsRecorded)
{
    TARN_REQUIRE(tarn_test::BpfUnavailableReason());
    tarn_test::BpfInstance bpf;
    ASSERT_GE(bpf.CreateMap("g_tarn_halvo_rules", BPF_MAP_TYPE_HASH, 4, 256, 1024), 0);
    NginxPeer nginx("", "location / { return 200 \"backend $host\\n\"; }");
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    const std::string target = "127.0.0.1:" + std::to_string(nginx.port());
    std::string first_cert;
    for (int start = 0; start < 2; start++) {
        SCOPED_TRACE(start);
        Driver driver(dir_.path(), {"-t", target, "-n", bpf.name()});
        ASSERT_NE(driver.port(), 0) << driver.Err();
        const std::string pem = ExportCert();
        if (start == 0) {
            first_cert = ReadText(pem);
        } else {
            EXPECT_EQ(ReadText(pem), first_cert);
        }
        EXPECT_EQ(Curl(driver.port(), {"--cacert", pem}), "backend localhost\n");

        const std::string request = "GET / HTTP/1.1\r\nHost: s-client.test\r\nConnection: close\r\n\r\n";
        tarn_test::ClientRun s = OpensslClient(driver.port(), {"-servername", "localhost", "-CAfile", pem,
                                                               "-verify_return_error", "-ign_eof"}, request);
        EXPECT_NE(s.out.find("backend s-client.test"), std::string::npos) << s.out;
        EXPECT_NE(s.out.find("Verify return code: 0 (ok)"), std::string::npos);

        auto client = std::make_unique<TlsClient>(driver.port(), pem);
        ASSERT_TRUE(client->ok());
        ASSERT_TRUE(client->Write("GET / HTTP/1.1\r\nHost: held.test\r\n\r\n"));
        EXPECT_NE(client->ReadUntil("backend held.test\n").find("backend held.test\n"), std::string::npos);
        EXPECT_TRUE(HostRecorded(bpf, "held.test"));
        client.reset();
        EXPECT_TRUE(HostRecordedSoon(bpf, "held.test", false)) << "the rule outlived its connection";
        EXPECT_FALSE(HostRecorded(bpf, "s-client.test"));
    }
}

TEST_F(RelayTlsTest, ServerNamesChooseTheirGroups)
{
    NginxPeer a("", "location / { return 200 \"group a\\n\"; }");
    NginxPeer b("", "location / { return 200 \"group b\\n\"; }");
    ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
    Driver driver(dir_.path(), {"-a", "a.test", "-A", "127.0.0.1:" + std::to_string(a.port()), "-b", "b.test",
                                "-B", "127.0.0.1:" + std::to_string(b.port())});
    ASSERT_NE(driver.port(), 0) << driver.Err();
    const uint16_t port = driver.port();
    struct Case {
        const char* host;
        const char* answer;
    };
    const Case kCases[] = {
        {"a.test", "group a\n"},
        {"b.test", "group b\n"},
        {"c.test", "curl failed 52"},   // no group for the name: the connection ends unanswered
        {"a.test", "group a\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(Curl(port, {"-k", "--resolve", ResolveTo(c.host, port)}, c.host), c.answer);
    }
}

// A service that names certificate files of its own uses them and makes
// no self-signed certificate. The driver takes the paths as given, not
// from the working directory it changes to.
TEST_F(RelayTlsTest, OwnCertificateFiles)
{
    char here[] = "relaytls_files_XXXXXX";   // in this test's working directory
    ASSERT_NE(mkdtemp(here), nullptr);
    tarn_test::PemPair pem = tarn_test::MakePemPair(here, "own", "localhost");
    NginxPeer nginx("", "location / { return 200 \"own\\n\"; }");
    if (pem.ok() && nginx.ok()) {
        Driver driver(dir_.path(), {"-t", "127.0.0.1:" + std::to_string(nginx.port()), "-c", pem.cert, "-k", pem.key});
        EXPECT_NE(driver.port(), 0) << driver.Err();
        EXPECT_EQ(Curl(driver.port(), {"--cacert", pem.cert}), "own\n");
        EXPECT_NE(access(P12().c_str(), F_OK), 0);
    }
    std::filesystem::remove_all(here);
    EXPECT_TRUE(pem.ok());
    EXPECT_TRUE(nginx.ok()) << nginx.error();
}

// Options that do not parse give the whole usage text.
TEST_F(RelayTlsTest, DriverUsageIsWhole)
{
    tarn_test::RunResult r = RunProgram("tls_relay_driver", {"--no-such-option"});
    EXPECT_EQ(r.status, 2);
    const std::string last = "-D --workdir String              working directory (holds conf_dft/)\r\n\r\n";
    ASSERT_GE(r.out.size(), last.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
}

TEST_F(RelayTlsTest, ProtocolVersions)
{
    NginxPeer nginx("", "location / { return 200 \"ok\\n\"; }");
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    Driver driver(dir_.path(), {"-t", "127.0.0.1:" + std::to_string(nginx.port())});
    ASSERT_NE(driver.port(), 0) << driver.Err();
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        tarn_test::ClientRun s = OpensslClient(driver.port(), {version, "-servername", "localhost", "-ign_eof"},
                                               "GET / HTTP/1.1\r\nHost: v\r\nConnection: close\r\n\r\n");
        EXPECT_NE(s.out.find(std::string("Protocol  : TLSv1.") + version[6]),
                  std::string::npos)
            << s.out;
        EXPECT_NE(s.out.find("\r\n\r\nok\n"), std::string::npos) << s.out;
    }
}

// What a client of the driver asks the TLS real server for: a name by SNI
// (its request naming another host), a name by the request's Host alone
// (a client of the service's address, which sends no SNI), or nothing.
enum class Asks { kSni, kHost, kNothing };

// One request through the driver at port, naming name as asks says; the
// answer, or what the client printed when it got none.
std::string Ask(uint16_t port, Asks asks, const std::string& name)
{
    std::vector<std::string> args = {"-s", "--max-time", "5", "-k"};
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    switch (asks) {
    case Asks::kSni:
        args.insert(args.end(), {"--resolve", ResolveTo(name, port), "-H", "Host: elsewhere.test"});
        url = "https://" + name + ":" + std::to_string(port) + "/";
        break;
    case Asks::kHost:
        args.insert(args.end(), {"-H", "Host: " + name + ":" + std::to_string(port)});
        break;
    case Asks::kNothing: {
        tarn_test::ClientRun s = OpensslClient(port, {"-noservername", "-quiet", "-ign_eof"}, "GET / HTTP/1.0\r\n\r\n");
        return s.out;
    }
    }
    args.push_back(url);
    tarn_test::RunResult r = RunProgram("/usr/bin/curl", args);
    return r.status == 0 ? r.out : "curl failed " + std::to_string(r.status);
}

// A TLS real server is verified: refused by default (its certificate is
// in no trust store), reached with its CA given, or with verification
// turned off. With its CA, its certificate must also show the name the
// client asked for, or, when the client asked for none, the address the
// relay reached it at.
TEST_F(RelayTlsTest, TlsRealServerIsVerified)
{
    tarn_test::PemPair pem = tarn_test::MakePemPair(dir_.path(), "backend", "localhost");
    tarn_test::PemPair ca = tarn_test::MakeTestCa(dir_.path(), "ca");
    ASSERT_TRUE(pem.ok() && ca.ok());
    tarn_test::PemPair elsewhere = tarn_test::MakeIssuedPair(ca, dir_.path(), "elsewhere", "DNS:localhost,IP:127.0.0.2");
    ASSERT_TRUE(elsewhere.ok());
    tarn_test::OpensslServer server(pem);
    tarn_test::OpensslServer elsewhere_server(elsewhere);
    ASSERT_TRUE(server.ok() && elsewhere_server.ok()) << server.Err() << elsewhere_server.Err();
    struct Case {
        const char* what;
        const tarn_test::OpensslServer& server;
        std::vector<std::string> args;
        Asks asks;
        const char* name;
        bool reached;
    };
    const Case kCases[] = {
        {"default", server, {}, Asks::kSni, "localhost", false},
        {"its CA", server, {"-R", pem.cert}, Asks::kSni, "localhost", true},
        {"verification off", server, {"-N"}, Asks::kSni, "localhost", true},
        {"wrong name", server, {"-R", pem.cert}, Asks::kSni, "other.test", false},
        {"its address", server, {"-R", pem.cert}, Asks::kNothing, "", true},
        {"wrong address", elsewhere_server, {"-R", ca.cert}, Asks::kNothing, "", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-T", "127.0.0.1:" + std::to_string(c.server.port())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Driver driver(dir_.path(), args);
        ASSERT_NE(driver.port(), 0) << driver.Err();
        const std::string answer = Ask(driver.port(), c.asks, c.name);
        EXPECT_EQ(answer.find("s_server") != std::string::npos, c.reached) << answer;
        if (!c.reached) {
            EXPECT_TRUE(driver.Printed("refused")) << driver.Err();
        }
    }
}

// The back end's identity, against nginx TLS back ends with certificates
// of a test CA: the certificate must show the name the client asked for
// (by SNI, or by the Host of its request, a fully qualified name's
// trailing dot left out as RFC 6066 asks), which nginx sees as its SNI; a
// client that asked for none needs the server's address in it. A CA that
// is withdrawn while the relay runs is no longer trusted, and verification
// turned off reaches any of them. A refused server is logged with the
// reason.
TEST_F(RelayTlsTest, BackEndIdentity)
{
    tarn_test::PemPair ca = tarn_test::MakeTestCa(dir_.path(), "ca");
    ASSERT_TRUE(ca.ok());
    struct Case {
        const char* what;
        const char* san;        // of the back end's certificate
        Asks asks;
        const char* name;       // that the client asks for
        std::vector<std::string> args;
        bool withdraw;          // the CA goes after one answer
        const char* answer;     // nullptr: refused
        const char* reason;     // in the log when refused
    };
    const Case kCases[] = {
        {"name by SNI", "DNS:a.test", Asks::kSni, "a.test", {}, false, "sni=a.test\n", nullptr},
        {"name by Host", "DNS:b.test", Asks::kHost, "b.test", {}, false, "sni=b.test\n", nullptr},
        {"name by Host with a trailing dot", "DNS:localhost", Asks::kHost, "localhost.", {}, false, "sni=localhost\n",
         nullptr},
        {"another name", "DNS:other.test", Asks::kSni, "a.test", {}, false, nullptr, "hostname mismatch"},
        {"another name by Host", "DNS:other.test", Asks::kHost, "b.test", {}, false, nullptr, "hostname mismatch"},
        {"no name, the server's address", "IP:127.0.0.1", Asks::kNothing, "", {}, false, "sni=\n", nullptr},
        {"no name, another address", "IP:127.0.0.2", Asks::kNothing, "", {}, false, nullptr, "IP address mismatch"},
        {"CA withdrawn", "DNS:a.test", Asks::kSni, "a.test", {}, true, nullptr, "unable to get local issuer"},
        {"verification off", "DNS:other.test", Asks::kSni, "a.test", {"-N"}, false, "sni=a.test\n", nullptr},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const tarn_test::PemPair leaf = tarn_test::MakeIssuedPair(ca, dir_.path(), "leaf" + std::to_string(n++), c.san);
        ASSERT_TRUE(leaf.ok());
        NginxPeer nginx("ssl", "ssl_certificate " + leaf.cert + "; ssl_certificate_key " + leaf.key
                                   + "; location / { return 200 \"sni=$ssl_server_name\\n\"; }");
        ASSERT_TRUE(nginx.ok()) << nginx.error();
        std::vector<std::string> args = {"-T", "127.0.0.1:" + std::to_string(nginx.port()), "-R", ca.cert};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Driver driver(dir_.path(), args);
        ASSERT_NE(driver.port(), 0) << driver.Err();
        if (c.withdraw) {
            ASSERT_EQ(Ask(driver.port(), c.asks, c.name), "sni=" + std::string(c.name) + "\n");
            ASSERT_EQ(kill(driver.proc().pid(), SIGUSR1), 0);
            ASSERT_TRUE(driver.Printed("ca withdrawn")) << driver.Err();
        }
        const std::string answer = Ask(driver.port(), c.asks, c.name);
        if (c.answer) {
            EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
        } else {
            EXPECT_EQ(answer.find("sni="), std::string::npos) << answer;
            EXPECT_TRUE(driver.Printed(std::string("refused: ") + c.reason)) << driver.Err();
        }
    }
}

// The lines of the driver's log (its standard error) about TLS real
// servers.
int RealServerLines(const std::string& log)
{
    int lines = 0;
    for (size_t at = 0; (at = log.find("TLS real server ", at)) != std::string::npos; at++) {
        lines++;
    }
    return lines;
}

// A TLS real server's answer cut by its server (the end of its TCP stream
// without a close-notify) reaches the client cut, as it reaches a client
// connected straight to the server: the bytes that came, then a reset,
// never a close-notify, which would tell the client the answer is whole.
// A whole answer ends with the close-notify either way. The cut is logged
// once, with its reason.
TEST_F(RelayTlsTest, CutAnswerReachesTheClientCut)
{
    using End = TlsClient::End;
    const tarn_test::PemPair pem = tarn_test::MakePemPair(dir_.path(), "backend", "localhost");
    ASSERT_TRUE(pem.ok());
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
    struct Case {
        const char* what;
        tarn_test::TlsAnswerServer::End end;
        bool relayed;
        End seen;
        const char* logged;   // the reason in the one log line; nullptr: no line
    };
    const Case kCases[] = {
        {"whole, straight", tarn_test::TlsAnswerServer::kCloseNotify, false, End::kCloseNotify, nullptr},
        {"whole, relayed", tarn_test::TlsAnswerServer::kCloseNotify, true, End::kCloseNotify, nullptr},
        {"cut, straight", tarn_test::TlsAnswerServer::kCut, false, End::kNoCloseNotify, nullptr},
        {"cut, relayed", tarn_test::TlsAnswerServer::kCut, true, End::kReset, "unexpected eof while reading"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        tarn_test::TlsAnswerServer server(pem, answer, c.end);
        ASSERT_TRUE(server.ok());
        std::unique_ptr<Driver> driver;
        uint16_t port = server.port();
        if (c.relayed) {
            driver = std::make_unique<Driver>(dir_.path(), std::vector<std::string>{
                                                               "-T", "127.0.0.1:" + std::to_string(port), "-R", pem.cert});
            ASSERT_NE(driver->port(), 0) << driver->Err();
            port = driver->port();
        }
        End end = End::kOther;
        {
            TlsClient client(port, c.relayed ? ExportCert() : pem.cert);
            ASSERT_TRUE(client.ok());
            ASSERT_TRUE(client.Write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
            EXPECT_EQ(client.ReadAll(&end), answer);
        }
        EXPECT_STREQ(TlsClient::EndName(end), TlsClient::EndName(c.seen));
        if (driver) {
            const std::string log = driver->proc().Err();
            EXPECT_EQ(RealServerLines(log), c.logged ? 1 : 0) << log;
            if (c.logged) {
                EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            }
        }
    }
}

// A TLS real server that refuses the relay: by its certificate's name, or
// by the client certificate that the relay does not have, in TLS 1.2
// inside the handshake and in TLS 1.3 after the relay's part of it is
// done. The client that waited for its answer gets a reset and no bytes,
// never a close-notify that would read as an empty answer, and the relay
// logs the end once, with the reason.
TEST_F(RelayTlsTest, RefusingRealServerEndsTheClientWithAReset)
{
    using End = TlsClient::End;
    const tarn_test::PemPair ca = tarn_test::MakeTestCa(dir_.path(), "ca");
    ASSERT_TRUE(ca.ok());
    const tarn_test::PemPair leaf = tarn_test::MakeIssuedPair(ca, dir_.path(), "leaf", "DNS:localhost");
    const tarn_test::PemPair other = tarn_test::MakeIssuedPair(ca, dir_.path(), "other", "DNS:other.test");
    ASSERT_TRUE(leaf.ok() && other.ok());
    struct Case {
        const char* what;
        const tarn_test::PemPair& pem;
        std::vector<std::string> args;   // of s_server
        const char* reason;
    };
    const Case kCases[] = {
        {"no client certificate, TLS 1.3", leaf, {"-tls1_3", "-Verify", "1"}, "certificate required"},
        {"no client certificate, TLS 1.2", leaf, {"-tls1_2", "-Verify", "1"}, "handshake failure"},
        {"another name", other, {}, "hostname mismatch"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        tarn_test::OpensslServer server(c.pem, c.args);
        ASSERT_TRUE(server.ok()) << server.Err();
        Driver driver(dir_.path(), {"-T", "127.0.0.1:" + std::to_string(server.port()), "-R", ca.cert});
        ASSERT_NE(driver.port(), 0) << driver.Err();
        End end = End::kOther;
        {
            TlsClient client(driver.port(), ExportCert());
            ASSERT_TRUE(client.ok());
            ASSERT_TRUE(client.Write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
            EXPECT_EQ(client.ReadAll(&end), "");
        }
        EXPECT_STREQ(TlsClient::EndName(end), TlsClient::EndName(End::kReset));
        const std::string log = driver.proc().Err();
        EXPECT_EQ(RealServerLines(log), 1) << log;
        EXPECT_NE(log.find("TLS real server 127.0.0.1:" + std::to_string(server.port()) + " "), std::string::npos)
            << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    }
}

// A TLS echo server of libssl on a listener of its own: echoes one
// connection until its client closes, then closes.
class TlsEcho {
public:
    // Echoes bytes bytes of one connection, then ends its stream.
    TlsEcho(const tarn_test::PemPair& pem, uint64_t bytes) : bytes_(bytes)
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        ok_ = SSL_CTX_use_certificate_file(ctx_, pem.cert.c_str(), SSL_FILETYPE_PEM) == 1
              && SSL_CTX_use_PrivateKey_file(ctx_, pem.key.c_str(), SSL_FILETYPE_PEM) == 1 && listener_.ok();
        if (ok_) {
            thread_ = std::thread([this] { Serve(); });
        }
    }
    ~TlsEcho()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return listener_.port(); }
    uint64_t echoed() const { return echoed_; }

private:
    void Serve()
    {
        if (!tarn_test::ConnectionWaits(listener_.fd(), kWaitMs)) {
            return;
        }
        ScopedFd fd(listener_.Accept());
        tarn_test::SetIoTimeout(fd.get(), kWaitMs);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd.get());
        if (SSL_accept(ssl) == 1) {
            std::vector<char> buf(65536);
            for (int n; echoed_ < bytes_ && (n = SSL_read(ssl, buf.data(), (int)buf.size())) > 0;) {
                if (SSL_write(ssl, buf.data(), n) != n) {
                    break;
                }
                echoed_ += (uint64_t)n;
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }

    SSL_CTX* ctx_ = nullptr;
    tarn_test::LoopbackListener listener_;
    std::thread thread_;
    bool ok_ = false;
    uint64_t bytes_;
    uint64_t echoed_ = 0;
};

// 10 MB go each way, TLS from the client to the relay and from the relay
// to the server, and arrive byte for byte; reading stops and resumes as
// the relay's buffers fill with decrypted bytes.
TEST_F(RelayTlsTest, TenMegabytesEachWayWithTlsOnBothSides)
{
    tarn_test::PemPair pem = tarn_test::MakePemPair(dir_.path(), "echo", "localhost");
    ASSERT_TRUE(pem.ok());
    constexpr size_t kBytes = 10 * 1000 * 1000;
    std::string sent = "POST /echo HTTP/1.1\r\nHost: echo\r\nContent-Length: " + std::to_string(kBytes) + "\r\n\r\n";
    TlsEcho echo(pem, sent.size() + kBytes);
    ASSERT_TRUE(echo.ok());
    Driver driver(dir_.path(), {"-T", "127.0.0.1:" + std::to_string(echo.port()), "-R", pem.cert});
    ASSERT_NE(driver.port(), 0) << driver.Err();

    std::vector<uint8_t> body = tarn_test::PatternBytes(11, 0, kBytes);
    sent.append(body.begin(), body.end());
    const std::string in = dir_ / "in.bin";
    const std::string out = dir_ / "out.bin";
    tarn_test::WriteText(in, sent);
    const std::string cmd = "/usr/bin/openssl s_client -quiet -servername localhost -connect 127.0.0.1:"
                            + std::to_string(driver.port()) + " <" + in + " >" + out + " 2>/dev/null";
    EXPECT_EQ(system(("timeout 60 " + cmd).c_str()), 0);
    EXPECT_EQ(echo.echoed(), sent.size());
    const std::string got = ReadText(out);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

// A server's bulk answer reaches a TLS client byte for byte, and the
// bytes that wait on both sides of the relay leave in records longer than
// one 8192-byte buffer: each record costs both ends a read, a decryption
// and a header.
TEST_F(RelayTlsTest, BulkTowardTheClientLeavesInRecordsOfBothBuffers)
{
    constexpr size_t kBytes = 4 * 1000 * 1000;
    const std::vector<uint8_t> body = tarn_test::PatternBytes(5, 0, kBytes);
    tarn_test::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    std::jthread server([&] {   // joined on every way out, a failed assertion's too
        if (!tarn_test::ConnectionWaits(listener.fd(), kWaitMs)) {
            return;
        }
        ScopedFd fd(listener.Accept());
        tarn_test::SetIoTimeout(fd.get(), kWaitMs);
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && read(fd.get(), &c, 1) == 1) {
            head += c;
        }
        tarn_test::WriteAll(fd.get(), body.data(), body.size());
    });
    Driver driver(dir_.path(), {"-t", "127.0.0.1:" + std::to_string(listener.port())});
    ASSERT_NE(driver.port(), 0) << driver.Err();
    TlsClient client(driver.port(), ExportCert());
    ASSERT_TRUE(client.ok());
    size_t largest = 0;
    client.WatchRecords(&largest);
    ASSERT_TRUE(client.Write("GET /bulk HTTP/1.1\r\nHost: bulk.test\r\n\r\n"));
    const std::string got = client.ReadToEnd();
    server.join();
    EXPECT_EQ(got.size(), kBytes);
    EXPECT_TRUE(got.size() == kBytes && memcmp(got.data(), body.data(), kBytes) == 0) << "the bytes differ";
    EXPECT_GT(largest, 8192u + 256u) << "no record carried more than one buffer's bytes";
}

// A plain back end for half-closed streams, serving one connection: it
// either answers once its client's stream ended, or sends its answer and
// ends its own stream first, then takes what the client still sends.
class HalfCloseServer {
public:
    enum Mode { kAnswerAtEnd, kAnswerFirst };
    explicit HalfCloseServer(Mode mode) : mode_(mode)
    {
        if (listener_.ok()) {
            thread_ = std::thread([this] { Serve(); });
        }
    }
    ~HalfCloseServer() { Join(); }
    bool ok() const { return listener_.ok(); }
    uint16_t port() const { return listener_.port(); }
    // What the client sent, once the connection is done.
    const std::string& Got()
    {
        Join();
        return got_;
    }

private:
    void Join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void Serve()
    {
        if (!tarn_test::ConnectionWaits(listener_.fd(), kWaitMs)) {
            return;
        }
        ScopedFd fd(listener_.Accept());
        tarn_test::SetIoTimeout(fd.get(), kWaitMs);
        if (mode_ == kAnswerFirst) {
            tarn_test::WriteAll(fd.get(), "early", 5);
            shutdown(fd.get(), SHUT_WR);
        }
        got_ = tarn_test::ReadUntilClosed(fd.get());
        if (mode_ == kAnswerAtEnd) {
            const std::string answer = "got " + std::to_string(got_.size());
            tarn_test::WriteAll(fd.get(), answer.data(), answer.size());
        }
    }

    Mode mode_;
    tarn_test::LoopbackListener listener_;
    std::thread thread_;
    std::string got_;
};

// A TLS client's close-notify reaches the server as the end of its stream,
// and the server's answer still comes back; a server that ends its stream
// first has its end reach the client as the relay's close-notify, while
// what the client sends after it still reaches the server. Both protocol
// versions.
TEST_F(RelayTlsTest, HalfClosedStreamsEndWithCloseNotify)
{
    const std::string head = "POST / HTTP/1.1\r\nHost: half\r\nContent-Length: 4\r\n\r\n";   // "body" or "late"
    struct Case {
        const char* what;
        HalfCloseServer::Mode mode;
        std::string first;    // the client sends it, and ends its stream at once when no more follows
        std::string answer;   // what the client reads to the end, close-notify included
        std::string after;    // sent once the answer ended, before the client's close-notify
    };
    const Case kCases[] = {
        {"the client ends first", HalfCloseServer::kAnswerAtEnd, head + "body", "got " + std::to_string(head.size() + 4),
         ""},
        {"the server ends first", HalfCloseServer::kAnswerFirst, head, "early", "late"},
    };
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::to_string(version) + " " + c.what);
            HalfCloseServer server(c.mode);
            ASSERT_TRUE(server.ok());
            Driver driver(dir_.path(), {"-t", "127.0.0.1:" + std::to_string(server.port())});
            ASSERT_NE(driver.port(), 0) << driver.Err();
            TlsClient client(driver.port(), "", version);
            ASSERT_TRUE(client.ok());
            ASSERT_TRUE(client.Write(c.first));
            if (c.after.empty()) {
                client.EndOutput();
            }
            EXPECT_EQ(client.ReadToEnd(), c.answer);
            EXPECT_TRUE(client.ClosedCleanly());
            if (!c.after.empty()) {
                ASSERT_TRUE(client.Write(c.after));
                client.EndOutput();
            }
            EXPECT_EQ(server.Got(), c.first + c.after);
        }
    }
}

// A client that sends something other than a ClientHello, or stops in the
// middle of the handshake, is closed; the relay's descriptors return to
// what it had before.
TEST_F(RelayTlsTest, BrokenHandshakesAreClosed)
{
    NginxPeer nginx("", "location / { return 200 \"ok\\n\"; }");
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    Driver driver(dir_.path(), {"-t", "127.0.0.1:" + std::to_string(nginx.port()), "-i", "1"});
    ASSERT_NE(driver.port(), 0) << driver.Err();
    const int before = driver.proc().OpenFds();
    ASSERT_GT(before, 0);
    ASSERT_EQ(Curl(driver.port(), {"-k"}), "ok\n");
    EXPECT_TRUE(driver.proc().Ignores(SIGPIPE));
    // The relay may still be closing curl's connection when curl is done;
    // having accepted a client, it keeps a socket made ahead of the next
    // one's server side.
    const int baseline = before + 1;
    ASSERT_EQ(driver.proc().WaitForFds(baseline, kWaitMs), baseline);
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case kCases[] = {
        {"plain HTTP instead of a hello", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"garbage", std::string(300, '\x7f')},
        {"half a ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
        {"nothing at all", ""},
    };
    std::vector<ScopedFd> clients;
    for (const Case& c : kCases) {
        ScopedFd fd(ConnectLoopback(driver.port()));
        ASSERT_GE(fd.get(), 0);
        ASSERT_TRUE(tarn_test::WriteAll(fd.get(), c.bytes.data(), c.bytes.size()));
        clients.push_back(std::move(fd));
    }
    for (size_t i = 0; i < clients.size(); i++) {
        SCOPED_TRACE(kCases[i].what);
        EXPECT_TRUE(PeerCloses(clients[i].get(), kWaitMs));
    }
    EXPECT_EQ(driver.proc().WaitForFds(baseline, kWaitMs), baseline);
}

}  // namespace
