#include "tls_peer.h"

#include <fcntl.h>
#include <poll.h>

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
    std::vector<std::string> args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                     "-days", "1", "-subj", subject, "-keyout", pem.key, "-out", pem.cert};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = RunProgram(kOpenssl, args, "", kClientRunMs);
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
    if (port && proc_.Start(kOpenssl, args) && WaitForListener(port, 5000)) {
        port_ = port;
    }
}

ClientRun OpensslClient(uint16_t port, const std::vector<std::string>& args, const std::string& input)
{
    std::vector<std::string> all = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = RunProgram(kOpenssl, all, input, kClientRunMs);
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
    for (int i = 0; i < kHandshakeSteps && !failed && !(client_done && server_done); i++) {
        client_done = client_done || _Step(client, true, &failed);
        server_done = server_done || _Step(server, false, &failed);
        pollfd fds[2] = {{tcp.client.get(), POLLIN, 0}, {tcp.accepted.get(), POLLIN, 0}};
        poll(fds, 2, kStepWaitMs);
    }
    return client_done && server_done && !failed;
}

}  // namespace tarn_test
