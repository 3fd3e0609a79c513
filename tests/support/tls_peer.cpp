/*
 * Builds TLS fixtures for tests. Certificates are made by running the openssl command, and an
 * openssl s_server can run as a child process. An in-process server thread answers each HTTP
 * request head with one fixed reply, an s_client runner is provided, and a non-blocking client and
 * server SSL pair shares one loopback TCP connection. The certificate helpers return an empty
 * PemPair when openssl fails. TlsAnswerServer's thread serves connections one at a time until the
 * destructor sets stop_ and joins it before freeing the context.
 */
#include "tls_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "run_program.h"

namespace tarn_test {

namespace {

constexpr char kOpenssl[] = "/usr/bin/openssl";
constexpr int kHandshakeSteps = 200;
constexpr int kStepWaitMs = 10;
constexpr int kClientRunMs = 10000;

// `openssl req -x509` of a new P-256 key for the subject, with the
// extensions (and the issuer's options), into dir/name.crt and .key.
PemPair MakeCert(const std::string& dir, const std::string& name, const std::string& subject,
                  const std::vector<std::string>& extra)
{
    PemPair pem{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    // -nodes leaves the key unencrypted, and -days 1 makes the certificate valid for one day.
    std::vector<std::string> args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                     "-days", "1", "-subj", subject, "-keyout", pem.key, "-out", pem.cert};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = RunProgram(kOpenssl, args, "", kClientRunMs);
    // Any nonzero exit, including a kill at the run's deadline, gives an empty pair.
    return r.status == 0 ? pem : PemPair{};
}

}  // namespace

PemPair MakePemPair(const std::string& dir, const std::string& name, const std::string& cn)
{
    return MakeCert(dir, name, "/CN=" + cn, {"-addext", "subjectAltName=DNS:" + cn + ",DNS:localhost,IP:127.0.0.1"});
}

PemPair MakeTestCa(const std::string& dir, const std::string& name)
{
    return MakeCert(dir, name, "/CN=" + name,
                     {"-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
}

PemPair MakeIssuedPair(const PemPair& ca, const std::string& dir, const std::string& name, const std::string& san)
{
    return MakeCert(dir, name, "/CN=" + name,
                     {"-addext", "subjectAltName=" + san, "-addext", "basicConstraints=critical,CA:FALSE", "-CA",
                      ca.cert, "-CAkey", ca.key});
}

OpensslServer::OpensslServer(const PemPair& pem, const std::vector<std::string>& extra)
{
    const uint16_t port = FreeLoopbackPort();
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", pem.cert,
                                     "-key", pem.key, "-www", "-quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    // port_ is set only when the port was found, the child started, and a connection succeeded
    // within 5 seconds.
    if (port && proc_.Start(kOpenssl, args) && WaitForListener(port, 5000)) {
        port_ = port;
    }
}

TlsAnswerServer::TlsAnswerServer(const PemPair& pem, std::string answer, End end)
    : ctx_(SSL_CTX_new(TLS_server_method())), answer_(std::move(answer)), end_(end)
{
    // The context, certificate, key and listener must all succeed before the serving thread
    // starts.
    ok_ = ctx_ && SSL_CTX_use_certificate_file(ctx_, pem.cert.c_str(), SSL_FILETYPE_PEM) == 1
          && SSL_CTX_use_PrivateKey_file(ctx_, pem.key.c_str(), SSL_FILETYPE_PEM) == 1 && listener_.ok();
    if (ok_) {
        thread_ = std::thread([this] { Serve(); });
    }
}

TlsAnswerServer::~TlsAnswerServer()
{
    // Serve checks stop_ between short polls, so the join waits at most for one wait step or for
    // an Answer already in progress.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    SSL_CTX_free(ctx_);
}

void TlsAnswerServer::Serve()
{
    while (!stop_) {
        // Polling in kStepWaitMs steps instead of blocking in accept lets the loop notice stop_.
        if (ConnectionWaits(listener_.fd(), kStepWaitMs)) {
            ScopedFd fd(listener_.Accept());
            Answer(fd.get());
        }
    }
}

// Blocking, each read and write bounded by the client run's time.
void TlsAnswerServer::Answer(int fd)
{
    SetIoTimeout(fd, kClientRunMs);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the request head. A failed handshake or a read of 0 or
    // less ends the loop, and no answer is sent.
    for (int n = 0; SSL_accept(ssl) == 1 && head.find("\r\n\r\n") == std::string::npos
                    && (n = SSL_read(ssl, buf, sizeof(buf))) > 0;) {
        head.append(buf, (size_t)n);
    }
    if (head.find("\r\n\r\n") != std::string::npos && SSL_write(ssl, answer_.data(), (int)answer_.size()) > 0) {
        // kCloseNotify sends a TLS close_notify; otherwise only the TCP write side is shut, so the
        // client sees the stream end without one.
        if (end_ == kCloseNotify) {
            SSL_shutdown(ssl);
        } else {
            shutdown(fd, SHUT_WR);
        }
        // Until the client is done: a close with its bytes unread would
        // reset the connection instead.
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
    }
    SSL_free(ssl);
}

ClientRun OpensslClient(uint16_t port, const std::vector<std::string>& args, const std::string& input)
{
    std::vector<std::string> all = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = RunProgram(kOpenssl, all, input, kClientRunMs);
    // Output and error text are joined into one string for the test to search.
    return {r.out + r.err, r.status};
}

TlsPair::TlsPair(SSL_CTX* client_ctx, SSL_CTX* server_ctx) : tcp(MakeLoopbackTcpPair())
{
    if (!tcp.ok()) {
        return;
    }
    client = SSL_new(client_ctx);
    server = SSL_new(server_ctx);
    SSL_set_fd(client, tcp.client.get());
    SSL_set_fd(server, tcp.accepted.get());
    for (int fd : {tcp.client.get(), tcp.accepted.get()}) {
        // Non-blocking, so each SSL_connect or SSL_accept step returns WANT_READ or WANT_WRITE
        // instead of blocking on a peer driven by the same thread.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

TlsPair::~TlsPair()
{
    SSL_free(client);
    SSL_free(server);
}

// One step of one side: true when it is done, false while it waits; a
// failure is -1 in *failed.
static bool _Step(SSL* ssl, bool connect, bool* failed)
{
    // Clears the error queue so that SSL_get_error judges only this call.
    ERR_clear_error();
    int rc = connect ? SSL_connect(ssl) : SSL_accept(ssl);
    int err = SSL_get_error(ssl, rc);
    if (rc != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        *failed = true;
    }
    return rc == 1;
}

bool TlsPair::Handshake()
{
    bool client_done = false;
    bool server_done = false;
    bool failed = false;
    // Steps both sides in turn and polls up to 10 ms between rounds, for at most 200 rounds, which
    // is about 2 seconds of waiting.
    for (int i = 0; i < kHandshakeSteps && !failed && !(client_done && server_done); i++) {
        client_done = client_done || _Step(client, true, &failed);
        server_done = server_done || _Step(server, false, &failed);
        pollfd fds[2] = {{tcp.client.get(), POLLIN, 0}, {tcp.accepted.get(), POLLIN, 0}};
        poll(fds, 2, kStepWaitMs);
    }
    return client_done && server_done && !failed;
}

}  // namespace tarn_test
