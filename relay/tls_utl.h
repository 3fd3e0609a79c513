// TLS over connected non-blocking TCP sockets, a thin layer over libssl:
// contexts with a protocol range and fixed options, certificate loading
// (PEM files or the self-signed certificate), one session per socket,
// handshake steps for both sides, and reads and writes whose results fit
// the socket conventions (-11 try again, 0 orderly close, -1 error).
#pragma once

#include <stdint.h>

#include <openssl/types.h>

struct CERT_CONFIG;

// Handshake step results.
enum {
    TLS_DONE = 1,
    TLS_FAILED = -1,
    TLS_WANT_READ = -2,
    TLS_WANT_WRITE = -3,
};
#define TLS_AGAIN (-11)   // a read or write must be repeated later

void TLS_LibInit();

// ---- Contexts ----

// min and max protocol versions; 0 means SSL 3.0 and TLS 1.3.
SSL_CTX* TLS_CtxCreate(int min_version, int max_version);
void TLS_CtxFree(SSL_CTX* ctx);
void TLS_CtxSetNoSslv3(SSL_CTX* ctx, uint8_t flag);
// 1 verifies the peer, anything else does not.
void TLS_CtxSetVerify(SSL_CTX* ctx, uint8_t flag);
int TLS_CtxLoadVerifyLocations(SSL_CTX* ctx, const char* ca_file, const char* ca_dir);
// ca_file NULL or empty loads no CA. 0, or -1 when a file does not load or
// the key does not match the certificate.
int TLS_CtxLoadCertFiles(SSL_CTX* ctx, const char* ca_file, const char* cert_file, const char* key_file);
int TLS_CtxUseSelfSigned(SSL_CTX* ctx, CERT_CONFIG* config);

// ---- The client side's peer verification ----
//
// The default context (sessions made without a context) and
// TLS_ClientConnect verify their peer against the system's trust store and
// the CA file or directory set here; a session that names its server
// (TLS_SetSni) also checks that name. Verification stays on unless it is
// turned off here. Each change holds for the sessions made after it; the
// calls may come from any thread, also while others make sessions.
void TLS_SetClientVerify(uint8_t on);
// NULL or empty for none; -1 when a given location does not load.
int TLS_SetClientCaLocations(const char* ca_file, const char* ca_dir);

// ---- Sessions ----

// ctx NULL: the default client context, made on first use (once, also
// when several threads come at a time).
SSL* TLS_SessionNew(SSL_CTX* ctx);
void TLS_SessionFree(SSL* session);
// The session reads and writes the socket fd (which stays the caller's);
// 1, or 0 when it cannot.
int TLS_SessionSetFd(SSL* session, int fd);
int TLS_SessionGetFd(SSL* session);
// Shuts the session down (once, without waiting), closes its socket and
// frees it.
void TLS_SessionClose(SSL* session);
// Sends the close-notify alert of an established session once, without
// waiting for the peer's answer: 1 sent (or sent before), -3 the socket
// did not take it yet (call again once it is writable), -1 failed or no
// established session. Reading goes on until the peer's alert.
int TLS_Shutdown(SSL* session);

int TLS_Connect(SSL* session);
int TLS_Handshake(SSL* session);
// Bytes, -11 for later, 0 once the peer's close-notify arrived (and at
// every read after it), -1 when the session failed: a fatal alert, the
// stream's end without a close-notify (a truncation), a reset (and at
// every read after it).
int TLS_Read(SSL* session, void* buffer, int length);
int TLS_Write(SSL* session, const void* data, int length);
// A write after which more follows: the socket holds what it sent (MSG_MORE)
// until a later write without that hint, an acknowledgement from the peer,
// or TCP_CORK being cleared pushes it. On a session whose socket was not
// set by TLS_SessionSetFd, a plain TLS_Write.
int TLS_WriteMore(SSL* session, const void* data, int length);
int TLS_Pending(SSL* session);
// Whether a read returns without the socket: bytes decrypted, or records
// the session read ahead and has not decrypted yet (which TLS_Pending does
// not count), or the end of the peer's stream, whose close-notify the
// session read (ahead) already.
bool TLS_HasPending(SSL* session);

// Names the server of a client session: the name its certificate must
// show (when the context verifies it) and the SNI sent, without one
// trailing dot ("localhost." names localhost); an address literal must be
// an address of the certificate and is not sent. 0, or -1.
int TLS_SetSni(SSL* session, const char* host);
// The server name that the client of a server session asked for (SNI),
// or NULL.
const char* TLS_GetServerName(SSL* session);
// Why the session failed, for the log: the certificate check's verdict
// when the peer's certificate was refused, else the reason of the first
// step that failed (a handshake step, read or write: libssl's reason, or
// the system's for a reset), else the socket's pending error (which the
// call takes), else "connection failed".
const char* TLS_FailureReason(SSL* session);
int TLS_SetUserData(SSL* session, void* data);
int TLS_Renegotiate(SSL* session);
X509* TLS_GetPeerCert(SSL* session);

// A server session keeps the ClientHello it receives, as one TLS record
// (header and handshake message), for the choice of the real server by
// the client's server name. 0, or -1 when it cannot.
int TLS_KeepClientHello(SSL* session);
// The kept record and its length; NULL before a ClientHello arrived.
const uint8_t* TLS_GetClientHello(SSL* session, int* length);

// A blocking TLS client connection to ip:port (network order); the time-out
// (microseconds, 0 none) bounds the connect, every send and every receive.
SSL* TLS_ClientConnect(uint32_t ip, uint16_t port, const char* server_name, int timeout_us);
