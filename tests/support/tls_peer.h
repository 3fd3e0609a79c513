// Real TLS peers for tests: PEM certificates made by the openssl program,
// `openssl s_server` and `openssl s_client` as child processes, and an
// in-process pair of libssl sessions over one loopback TCP connection.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "loopback_tcp.h"
#include "service_process.h"

namespace tarn_test {

// A self-signed certificate (EC P-256, one day) and its key, in PEM files
// dir/name.crt and dir/name.key; its CN is cn and its subjectAltName names
// cn, localhost and 127.0.0.1. Empty paths when openssl failed.
struct PemPair {
    std::string cert;
    std::string key;
    bool ok() const { return !cert.empty(); }
};
PemPair MakePemPair(const std::string& dir, const std::string& name, const std::string& cn);

// A test CA (EC P-256, one day): its certificate and key in dir/name.crt
// and dir/name.key.
PemPair MakeTestCa(const std::string& dir, const std::string& name);
// A server certificate issued by ca (EC P-256, one day) in dir/name.crt and
// dir/name.key, whose subjectAltName is san as openssl writes it
// ("DNS:a.test", "IP:127.0.0.1").
PemPair MakeIssuedPair(const PemPair& ca, const std::string& dir, const std::string& name, const std::string& san);

// `openssl s_server` on a free loopback port with the pair, answering
// every connection with its status page (-www) until it is stopped.
class OpensslServer {
public:
    OpensslServer(const PemPair& pem, const std::vector<std::string>& extra = {});
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }   // host order
    std::string Err() const { return proc_.Err(); }

private:
    ServiceProcess proc_;
    uint16_t port_ = 0;
};

// A libssl HTTP server on a loopback port of its own thread, for the ends
// of a TLS stream: each connection gets answer to its request head, and
// then the stream ends with the server's close-notify (kCloseNotify), or
// with the end of the TCP stream alone (kCut: a truncation, which a client
// reads as the end of the stream without a close-notify). Connections are
// served one at a time until the object goes away.
class TlsAnswerServer {
public:
    enum End { kCloseNotify, kCut };
    TlsAnswerServer(const PemPair& pem, std::string answer, End end);
    ~TlsAnswerServer();
    TlsAnswerServer(const TlsAnswerServer&) = delete;
    TlsAnswerServer& operator=(const TlsAnswerServer&) = delete;
    bool ok() const { return ok_; }
    uint16_t port() const { return listener_.port(); }   // host order

private:
    void Serve();
    void Answer(int fd);

    SSL_CTX* ctx_ = nullptr;
    LoopbackListener listener_;
    std::string answer_;
    End end_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    bool ok_ = false;
};

// Runs `openssl s_client` against 127.0.0.1:port with the arguments, feeding
// input, and gives what it printed (standard output, then error) and its
// exit status; one that still runs after 10 s is killed.
struct ClientRun {
    std::string out;
    int status = -1;
};
ClientRun OpensslClient(uint16_t port, const std::vector<std::string>& args, const std::string& input);

// Both ends of a loopback TCP connection with a libssl session on each,
// made from the two contexts; non-blocking once made. Handshake() drives
// both sides until each is done or one fails.
struct TlsPair {
    LoopbackTcpPair tcp;
    SSL* client = nullptr;
    SSL* server = nullptr;
    TlsPair(SSL_CTX* client_ctx, SSL_CTX* server_ctx);
    ~TlsPair();
    TlsPair(const TlsPair&) = delete;
    TlsPair& operator=(const TlsPair&) = delete;
    // true when both handshakes completed within a bounded number of steps.
    bool Handshake();
};

}  // namespace tarn_test
