// TLS wrappers over libssl. Every context writes partially, accepts a
// write buffer that moved between retries (the relay's buffers move their
// data to the front) and reads ahead. Client contexts verify their peer unless the
// operator turned that off.
#include "tls_utl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "mem_alloc.h"
#include "mutex_utl.h"
#include "socket_utl.h"
#include "tls_cert.h"
#include "txt_utl.h"

static constexpr char kModule[] = "tls_utl";

// Results by SSL_get_error code 0..6 (none, ssl, want read, want write,
// want X509 lookup, syscall, zero return); any other code gives -1.
using TLS_MAP = std::array<int, 7>;
static constexpr TLS_MAP kHandshakeMap = {1, -1, -2, -3, -3, -1, -1};
static constexpr TLS_MAP kReadMap = {-11, -1, -11, -11, -11, -1, 0};
static constexpr TLS_MAP kWriteMap = {-11, -1, -11, -11, -11, -1, -1};

static void _tls_note_failure(SSL* session);

// A failure is noted in the session, for TLS_FailureReason.
static int _tls_map(const TLS_MAP& map, SSL* session, int rc)
{
    int code = SSL_get_error(session, rc);
    const int result = code >= 0 && code < (int)map.size() ? map[(size_t)code] : -1;
    if (result == TLS_FAILED) {
        _tls_note_failure(session);
    }
    return result;
}

// ---- Library and contexts ----

static void _tls_hello_free(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
{
    MEM_Free(ptr, kModule, __LINE__);
}

// The indexes of a session's data of this module.
struct TLS_EX_INDEX {
    int hello;     // the kept ClientHello
    int failure;   // why the session failed first (_tls_note_failure)
};

// The library's initialisation and the indexes: once per process,
// finished before any thread that comes later goes on.
static const TLS_EX_INDEX& _tls_ex_index()
{
    static const TLS_EX_INDEX index = [] {
        OPENSSL_init_ssl(0, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        OPENSSL_init_ssl(0, nullptr);
        return TLS_EX_INDEX{SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, _tls_hello_free),
                            SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr)};
    }();
    return index;
}

static int _tls_hello_index() { return _tls_ex_index().hello; }

void TLS_LibInit() { _tls_ex_index(); }

// Why the session failed, in one word of its data: libssl's error code
// shifted left, or the system's errno shifted left with bit 0 set. The
// thread's error queue holds it only until the next step of any session
// clears it. The first failure is the cause: steps after it fail for it.
static void _tls_note_failure(SSL* session)
{
    const int sys = errno;
    if (SSL_get_ex_data(session, _tls_ex_index().failure)) {
        return;
    }
    const unsigned long ssl = ERR_peek_last_error();
    const uintptr_t word = ssl && ERR_GET_LIB(ssl) != ERR_LIB_SYS ? (uintptr_t)ssl << 1 : (uintptr_t)sys << 1 | 1;
    SSL_set_ex_data(session, _tls_ex_index().failure, reinterpret_cast<void*>(word));
}

SSL_CTX* TLS_CtxCreate(int min_version, int max_version)
{
    TLS_LibInit();
    const SSL_METHOD* method = TLS_method();
    SSL_CTX* ctx = method ? SSL_CTX_new(method) : nullptr;
    if (!ctx) {
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, min_version ? min_version : SSL3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, max_version ? max_version : TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A read takes whole records and what follows them in one system call;
    // what it took beyond a record waits in the session (TLS_HasPending).
    SSL_CTX_set_read_ahead(ctx, 1);
    return ctx;
}

void TLS_CtxFree(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

void TLS_CtxSetNoSslv3(SSL_CTX* ctx, uint8_t flag)
{
    if (flag == 1) {
        SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
    }
}

void TLS_CtxSetVerify(SSL_CTX* ctx, uint8_t flag)
{
    SSL_CTX_set_verify(ctx, flag == 1 ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
}

static const char* _tls_or_null(const char* text) { return text && text[0] ? text : nullptr; }

int TLS_CtxLoadVerifyLocations(SSL_CTX* ctx, const char* ca_file, const char* ca_dir)
{
    return SSL_CTX_load_verify_locations(ctx, ca_file, ca_dir) == 1 ? 0 : -1;
}

int TLS_CtxLoadCertFiles(SSL_CTX* ctx, const char* ca_file, const char* cert_file, const char* key_file)
{
    if (_tls_or_null(ca_file) && TLS_CtxLoadVerifyLocations(ctx, ca_file, nullptr) != 0) {
        return -1;
    }
    if (SSL_CTX_use_certificate_file(ctx, cert_file, SSL_FILETYPE_PEM) < 1
        || SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) < 1) {
        return -1;
    }
    return SSL_CTX_check_private_key(ctx) == 1 ? 0 : -1;
}

int TLS_CtxUseSelfSigned(SSL_CTX* ctx, CERT_CONFIG* config)
{
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (CERT_LoadOrCreate(config, &cert, &key) != 0) {
        return -1;
    }
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return 0;
}

// ---- The client side's peer verification ----
//
// The default context is made from the settings on its first use and made
// anew whenever they change, so that sessions made after a change trust
// exactly what the settings name: a withdrawn or replaced CA is not kept.
// Worker pollers make sessions on their own threads while a change may
// come from another: the settings and the default context live under one
// lock, a change swaps the context whole, and a session in the making
// holds a reference of its own on the context it took, so that a swap
// meanwhile frees nothing it uses. Sessions keep the context they were
// made on.

struct TLS_CTX_UNREF {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
// One reference on a context.
using TLS_CTX_REF = std::unique_ptr<SSL_CTX, TLS_CTX_UNREF>;

struct TLS_CLIENT_SETTINGS {
    uint8_t verify = 1;
    std::array<char, 512> ca_file{};   // "" for none
    std::array<char, 512> ca_dir{};
};

// Never freed: sessions may be made until the process ends.
struct TLS_CLIENT {
    MUTEX lock;
    TLS_CLIENT_SETTINGS settings;
    SSL_CTX* ctx;   // the default context's own reference; NULL: made on next use
};

static TLS_CLIENT& _tls_client()
{
    static TLS_CLIENT* client = [] {
        static TLS_CLIENT c{};
        MUTEX_Init(&c.lock);
        return &c;
    }();
    return *client;
}

// A client context: verification off, or on against the system's trust
// store and the given CA locations (NULL for none); NULL when a location
// does not load.
static TLS_CTX_REF _tls_client_ctx(bool verify, const char* ca_file, const char* ca_dir)
{
    TLS_CTX_REF ctx(TLS_CtxCreate(0, 0));
    if (!ctx || !verify) {
        if (ctx) {
            TLS_CtxSetVerify(ctx.get(), 0);
        }
        return ctx;
    }
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1
        || ((ca_file || ca_dir) && TLS_CtxLoadVerifyLocations(ctx.get(), ca_file, ca_dir) != 0)) {
        return nullptr;
    }
    TLS_CtxSetVerify(ctx.get(), 1);
    return ctx;
}

static TLS_CTX_REF _tls_client_ctx(const TLS_CLIENT_SETTINGS& s)
{
    return _tls_client_ctx(s.verify, _tls_or_null(s.ca_file.data()), _tls_or_null(s.ca_dir.data()));
}

static TLS_CLIENT_SETTINGS _tls_client_settings()
{
    TLS_CLIENT& c = _tls_client();
    MUTEX_GUARD hold(&c.lock, kModule, __LINE__);
    return c.settings;
}

// A reference on the default context, made first when there is none: one
// maker at a time, so that concurrent first uses share one context.
static TLS_CTX_REF _tls_default_ref()
{
    TLS_CLIENT& c = _tls_client();
    MUTEX_GUARD hold(&c.lock, kModule, __LINE__);
    if (!c.ctx) {
        c.ctx = _tls_client_ctx(c.settings).release();
    }
    if (c.ctx) {
        SSL_CTX_up_ref(c.ctx);
    }
    return TLS_CTX_REF(c.ctx);
}

// Under the lock: the settings become next and the default context ctx
// (NULL: made again on next use). The context given way to is returned,
// to be let go of outside the lock; its sessions keep their own references.
static TLS_CTX_REF _tls_client_swap(TLS_CLIENT& c, const TLS_CLIENT_SETTINGS& next, TLS_CTX_REF ctx)
{
    c.settings = next;
    return TLS_CTX_REF(std::exchange(c.ctx, ctx.release()));
}

void TLS_SetClientVerify(uint8_t on)
{
    TLS_CLIENT& c = _tls_client();
    TLS_CTX_REF old;
    MUTEX_GUARD hold(&c.lock, kModule, __LINE__);
    TLS_CLIENT_SETTINGS next = c.settings;
    next.verify = on ? 1 : 0;
    old = _tls_client_swap(c, next, nullptr);
}

int TLS_SetClientCaLocations(const char* ca_file, const char* ca_dir)
{
    const char* file = _tls_or_null(ca_file);
    const char* dir = _tls_or_null(ca_dir);
    TLS_CLIENT_SETTINGS next;
    if (TXT_Strlcpy(next.ca_file.data(), file ? file : "", next.ca_file.size()) >= next.ca_file.size()
        || TXT_Strlcpy(next.ca_dir.data(), dir ? dir : "", next.ca_dir.size()) >= next.ca_dir.size()) {
        return -1;
    }
    // Locations that do not load are refused before they are kept; the
    // context that proves them becomes the default one.
    TLS_CTX_REF proof = _tls_client_ctx(true, file, dir);
    if (!proof) {
        return -1;
    }
    TLS_CLIENT& c = _tls_client();
    TLS_CTX_REF old;
    MUTEX_GUARD hold(&c.lock, kModule, __LINE__);
    next.verify = c.settings.verify;
    old = _tls_client_swap(c, next, next.verify ? std::move(proof) : nullptr);
    return 0;
}

// ---- Sessions ----

SSL* TLS_SessionNew(SSL_CTX* ctx)
{
    if (ctx) {
        return SSL_new(ctx);
    }
    TLS_CTX_REF held = _tls_default_ref();
    return held ? SSL_new(held.get()) : nullptr;
}

void TLS_SessionFree(SSL* session) { SSL_free(session); }

// ---- The socket under a session ----
//
// libssl's socket BIO with a write of its own: a send that never raises
// the broken-pipe signal and, for TLS_WriteMore, tells the kernel that more
// follows (MSG_MORE), so that the record waits in the socket for what comes
// after it instead of leaving as a packet of its own. The BIO's data word
// holds the flags of the write under way.

static int _tls_sock_write(BIO* bio, const char* data, int length)
{
    const int fd = (int)BIO_get_fd(bio, nullptr);
    const int more = (int)reinterpret_cast<intptr_t>(BIO_get_data(bio));
    errno = 0;
    const int n = (int)send(fd, data, (size_t)length, MSG_NOSIGNAL | more);
    BIO_clear_retry_flags(bio);
    if (n <= 0 && BIO_sock_should_retry(n)) {
        BIO_set_retry_write(bio);
    }
    return n;
}

struct TLS_SOCK_METHOD {
    BIO_METHOD* method;
    int type;
};

static TLS_SOCK_METHOD _tls_make_sock_method()
{
    const BIO_METHOD* base = BIO_s_socket();
    const int index = BIO_get_new_index();
    const int type = index > 0 ? index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR : 0;
    BIO_METHOD* method = type ? BIO_meth_new(type, "tarn socket") : nullptr;
    if (method
        && (BIO_meth_set_write(method, _tls_sock_write) != 1
            || BIO_meth_set_read(method, BIO_meth_get_read(base)) != 1
            || BIO_meth_set_puts(method, BIO_meth_get_puts(base)) != 1
            || BIO_meth_set_ctrl(method, BIO_meth_get_ctrl(base)) != 1
            || BIO_meth_set_create(method, BIO_meth_get_create(base)) != 1
            || BIO_meth_set_destroy(method, BIO_meth_get_destroy(base)) != 1)) {
        BIO_meth_free(method);
        method = nullptr;
    }
    return {method, method ? type : 0};
}

// Made once, kept for the life of the process (sessions may outlive any
// owner that would free it).
static const TLS_SOCK_METHOD& _tls_sock_method()
{
    static const TLS_SOCK_METHOD method = _tls_make_sock_method();
    return method;
}

// Without the method (no memory), libssl's own socket BIO: writes then
// never hold back.
int TLS_SessionSetFd(SSL* session, int fd)
{
    const BIO_METHOD* method = _tls_sock_method().method;
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) {
        return SSL_set_fd(session, fd);
    }
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    SSL_set_bio(session, bio, bio);
    return 1;
}

int TLS_SessionGetFd(SSL* session) { return SSL_get_fd(session); }

// Only the first call sends the alert; a later one only retries an alert
// that the socket did not take, and never waits for the peer's (which
// would read and drop application data).
int TLS_Shutdown(SSL* session)
{
    if (!session || !SSL_is_init_finished(session)) {
        return TLS_FAILED;
    }
    if ((SSL_get_shutdown(session) & SSL_SENT_SHUTDOWN) && !SSL_want_write(session)) {
        return TLS_DONE;
    }
    ERR_clear_error();
    int rc = SSL_shutdown(session);
    int code = rc < 0 ? SSL_get_error(session, rc) : SSL_ERROR_NONE;
    ERR_clear_error();
    if (rc >= 0) {
        return TLS_DONE;
    }
    return code == SSL_ERROR_WANT_WRITE ? TLS_WANT_WRITE : TLS_FAILED;
}

void TLS_SessionClose(SSL* session)
{
    if (!session) {
        return;
    }
    TLS_Shutdown(session);
    int fd = SSL_get_fd(session);
    if (fd >= 0) {
        Socket_Close(fd);
    }
    SSL_free(session);
}

int TLS_Connect(SSL* session)
{
    ERR_clear_error();
    int rc = SSL_connect(session);
    return rc > 0 ? 1 : _tls_map(kHandshakeMap, session, rc);
}

int TLS_Handshake(SSL* session)
{
    ERR_clear_error();
    int rc = SSL_accept(session);
    return rc > 0 ? 1 : _tls_map(kHandshakeMap, session, rc);
}

// Once the peer's stream ended, every read gives that end at once (libssl
// itself would read the socket again): 0 after its close-notify, -1 after
// a fatal alert, which libssl notes as a received shutdown too (and its
// own later reads give as an orderly close), so that a failed session
// never reads as a whole stream. The failure leaves the session out of
// its finished state; a close-notify does not.
int TLS_Read(SSL* session, void* buffer, int length)
{
    if (SSL_get_shutdown(session) & SSL_RECEIVED_SHUTDOWN) {
        return SSL_is_init_finished(session) ? 0 : TLS_FAILED;
    }
    ERR_clear_error();
    int rc = SSL_read(session, buffer, length);
    return rc > 0 ? rc : _tls_map(kReadMap, session, rc);
}

int TLS_Write(SSL* session, const void* data, int length)
{
    ERR_clear_error();
    int rc = SSL_write(session, data, length);
    return rc > 0 ? rc : _tls_map(kWriteMap, session, rc);
}

// A session on another BIO than TLS_SessionSetFd's writes as TLS_Write.
int TLS_WriteMore(SSL* session, const void* data, int length)
{
    BIO* bio = SSL_get_wbio(session);
    const int type = _tls_sock_method().type;
    if (!bio || !type || BIO_method_type(bio) != type) {
        return TLS_Write(session, data, length);
    }
    BIO_set_data(bio, reinterpret_cast<void*>((intptr_t)MSG_MORE));
    const int n = TLS_Write(session, data, length);
    BIO_set_data(bio, nullptr);
    return n;
}

int TLS_Pending(SSL* session) { return SSL_pending(session); }

// Bytes read ahead are a whole record unless the last step found them too
// few and waited for the socket.
bool TLS_HasPending(SSL* session)
{
    return SSL_pending(session) > 0 || (SSL_get_shutdown(session) & SSL_RECEIVED_SHUTDOWN)
           || (SSL_has_pending(session) == 1 && !SSL_want_read(session));
}

// The name is what the peer's certificate must show when the context
// verifies it, and goes out as SNI; an address literal is checked as an
// address and, as RFC 6066 asks, not sent. A fully qualified name's
// trailing dot is dropped for both: RFC 6066 leaves it out of SNI, and
// no certificate names it.
int TLS_SetSni(SSL* session, const char* host)
{
    in6_addr probe;
    if (inet_pton(AF_INET, host, &probe) == 1 || inet_pton(AF_INET6, host, &probe) == 1) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host) == 1 ? 0 : -1;
    }
    std::string_view name(host);
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    std::array<char, TLSEXT_MAXLEN_host_name + 1> bare;
    if (name.empty() || name.size() >= bare.size()) {
        return -1;
    }
    memcpy(bare.data(), name.data(), name.size());
    bare[name.size()] = '\0';
    return SSL_set_tlsext_host_name(session, bare.data()) == 1 && SSL_set1_host(session, bare.data()) == 1 ? 0 : -1;
}

const char* TLS_GetServerName(SSL* session) { return SSL_get_servername(session, TLSEXT_NAMETYPE_host_name); }

// The socket's own error (a reset that came with nothing to read) when no
// step failed.
const char* TLS_FailureReason(SSL* session)
{
    const long verified = SSL_get_verify_result(session);
    if (SSL_get_verify_mode(session) != SSL_VERIFY_NONE && verified != X509_V_OK) {
        return X509_verify_cert_error_string(verified);
    }
    const auto word = reinterpret_cast<uintptr_t>(SSL_get_ex_data(session, _tls_ex_index().failure));
    int sys = (word & 1) ? (int)(word >> 1) : 0;
    const char* reason = word && !(word & 1) ? ERR_reason_error_string(word >> 1) : nullptr;
    socklen_t len = sizeof(sys);
    if (!word && SSL_get_fd(session) >= 0) {
        getsockopt(SSL_get_fd(session), SOL_SOCKET, SO_ERROR, &sys, &len);
    }
    reason = reason ? reason : sys ? strerrordesc_np(sys) : nullptr;
    return reason ? reason : "connection failed";
}

int TLS_SetUserData(SSL* session, void* data) { return SSL_set_ex_data(session, 0, data) == 1 ? 0 : -1; }

int TLS_Renegotiate(SSL* session) { return SSL_renegotiate(session) == 1 ? 0 : -1; }

X509* TLS_GetPeerCert(SSL* session) { return SSL_get1_peer_certificate(session); }

// ---- The kept ClientHello ----

// One record: the 5-byte header, then the handshake message.
struct TLS_HELLO_COPY {
    int32_t length;
    uint8_t bytes[];
};

static constexpr size_t kRecordHeader = 5;
static constexpr size_t kRecordMax = 0xFFFF;

static void _tls_hello_cb(int write_p, int, int content_type, const void* buf, size_t len, SSL* session, void*)
{
    const auto* msg = static_cast<const uint8_t*>(buf);
    if (write_p || content_type != SSL3_RT_HANDSHAKE || len < 4 || msg[0] != SSL3_MT_CLIENT_HELLO
        || len > kRecordMax || SSL_get_ex_data(session, _tls_hello_index())) {
        return;
    }
    auto* copy = static_cast<TLS_HELLO_COPY*>(
        MEM_Malloc(sizeof(TLS_HELLO_COPY) + kRecordHeader + len, kModule, __LINE__));
    if (!copy) {
        return;
    }
    const uint8_t header[kRecordHeader] = {SSL3_RT_HANDSHAKE, 3, 1, (uint8_t)(len >> 8), (uint8_t)len};
    memcpy(copy->bytes, header, kRecordHeader);
    memcpy(copy->bytes + kRecordHeader, msg, len);
    copy->length = (int32_t)(kRecordHeader + len);
    if (SSL_set_ex_data(session, _tls_hello_index(), copy) != 1) {
        MEM_Free(copy, kModule, __LINE__);
        return;
    }
    SSL_set_msg_callback(session, nullptr);  // the rest of the handshake is not wanted
}

int TLS_KeepClientHello(SSL* session)
{
    if (!session || _tls_hello_index() < 0) {
        return -1;
    }
    SSL_set_msg_callback(session, _tls_hello_cb);
    return 0;
}

const uint8_t* TLS_GetClientHello(SSL* session, int* length)
{
    auto* copy = session && _tls_hello_index() >= 0
                     ? static_cast<TLS_HELLO_COPY*>(SSL_get_ex_data(session, _tls_hello_index()))
                     : nullptr;
    *length = copy ? copy->length : 0;
    return copy ? copy->bytes : nullptr;
}

// ---- Blocking client ----

static void _tls_set_timeouts(int fd, int timeout_us)
{
    if (timeout_us <= 0) {
        return;
    }
    timeval tv = {timeout_us / 1000000, timeout_us % 1000000};
    Socket_SetOpt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    Socket_SetOpt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

SSL* TLS_ClientConnect(uint32_t ip, uint16_t port, const char* server_name, int timeout_us)
{
    int fd = Socket_Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, kModule);
    if (fd < 0) {
        return nullptr;
    }
    _tls_set_timeouts(fd, timeout_us);
    if (Socket_Connect(fd, ntohl(ip), ntohs(port)) != 0) {
        Socket_Close(fd);
        return nullptr;
    }
    TLS_CTX_REF ctx = _tls_client_ctx(_tls_client_settings());
    SSL* session = ctx ? SSL_new(ctx.get()) : nullptr;  // which keeps a reference of its own
    bool ok = session && SSL_set_fd(session, fd) == 1 && (!server_name || TLS_SetSni(session, server_name) == 0);
    ERR_clear_error();
    ok = ok && SSL_connect(session) == 1;
    if (!ok) {
        SSL_free(session);
        Socket_Close(fd);
        return nullptr;
    }
    return session;
}
