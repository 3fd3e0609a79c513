// Small applications on the user-space TCP stack's interface, for tests
// and benchmarks that run it against the kernel: a connection driven by its
// event callback that sends what it is given and keeps (or counts) what it
// receives, an HTTP server that answers every request with one body, and
// an HTTP GET. They run on the thread of the instance's driver.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utcp_api.h"

namespace tarn_test {

// Bytes from..from+n of a reproducible stream: each group of 8 is a hash of
// its position and the seed.
void StreamFill(char* out, uint64_t from, size_t n, uint32_t seed);
std::string StreamBytes(uint64_t from, size_t n, uint32_t seed);

// One connection handle, taken over: its callback, user word 0 and events
// (read, write) are this object's.
class UtcpConn {
public:
    explicit UtcpConn(UTCP_TCB* h);
    ~UtcpConn();   // closes the handle when that was not done
    UtcpConn(const UtcpConn&) = delete;
    UtcpConn& operator=(const UtcpConn&) = delete;

    UTCP_TCB* handle() const { return h_; }
    // Queues bytes, then n bytes of stream seed; sent as the stack takes them.
    void Write(const std::string& bytes);
    void WriteStream(uint64_t n, uint32_t seed);
    // UTCP_Close once everything queued here went to the stack.
    void CloseWhenSent() { close_when_sent_ = true; Flush(); }
    // UTCP_Close now (a RST first when rst is set).
    void Close(bool rst = false);
    // Closes the handle once the peer closed and everything was sent.
    void set_close_on_eof(bool on) { close_on_eof_ = on; }
    // Counts received bytes without keeping them.
    void set_keep(bool keep) { keep_ = keep; }
    // Called after new bytes arrived.
    std::function<void(UtcpConn&)> on_data;

    void Flush();
    const std::string& received() const { return data_; }
    uint64_t received_bytes() const { return received_; }
    uint64_t pending() const { return prefix_.size() + stream_left_; }
    bool peer_closed() const { return eof_; }
    bool reset() const { return errors_ > 0; }   // a reset or a timer gave up
    uint32_t last_error() const { return last_error_; }
    bool closed() const { return h_ == nullptr; }

private:
    static void Event(UTCP_TCB* h, uint32_t events, uint32_t error, void* user[4]);
    void OnEvent(uint32_t events, uint32_t error);
    void Read();

    UTCP_TCB* h_;
    std::string data_;
    uint64_t received_ = 0;
    bool keep_ = true;
    std::string prefix_;
    uint64_t stream_left_ = 0;
    uint64_t stream_pos_ = 0;
    uint32_t seed_ = 0;
    bool close_when_sent_ = false;
    bool close_on_eof_ = false;
    bool eof_ = false;
    uint32_t errors_ = 0;
    uint32_t last_error_ = 0;
    std::vector<uint8_t> buf_;
};

// Binds and listens; every accepted connection becomes a UtcpConn that
// on_accept may set up.
class UtcpListener {
public:
    UtcpListener(UTCPCTX* ctx, uint32_t addr, uint16_t port, uint32_t backlog, uint16_t mss = 0,
                 uint32_t buffer = 0);   // addr and port in host order; 0: the stack's defaults
    ~UtcpListener();
    UtcpListener(const UtcpListener&) = delete;
    UtcpListener& operator=(const UtcpListener&) = delete;

    bool ok() const { return h_ != nullptr; }
    UTCP_TCB* handle() const { return h_; }
    std::function<void(UtcpConn&)> on_accept;
    std::vector<std::unique_ptr<UtcpConn>>& conns() { return conns_; }

private:
    static void Event(UTCP_TCB* h, uint32_t events, uint32_t error, void* user[4]);

    UTCP_TCB* h_ = nullptr;
    std::vector<std::unique_ptr<UtcpConn>> conns_;
};

// An HTTP/1.1 server: every request head is answered with status 200 and
// body_len bytes of stream seed, then the connection closes.
class UtcpHttpServer {
public:
    UtcpHttpServer(UTCPCTX* ctx, uint32_t addr, uint16_t port, uint64_t body_len, uint32_t seed,
                   uint32_t backlog = 16, uint16_t mss = 1460, uint32_t buffer = 4u << 20);
    bool ok() const { return listener_.ok(); }
    UtcpListener& listener() { return listener_; }
    uint32_t answered() const { return answered_; }

private:
    UtcpListener listener_;
    uint32_t answered_ = 0;
};

// The stack's IPv4 address of addr (host order).
UTCP_ADDR UtcpAddr4(uint32_t host);

// Sets the MSS and buffer options of a handle (0 leaves one alone).
void UtcpTune(UTCP_TCB* h, uint16_t mss, uint32_t buffer);

// A connection from the stack to addr:port (host order) with the options.
std::unique_ptr<UtcpConn> UtcpConnectTo(UTCPCTX* ctx, uint32_t addr, uint16_t port, uint16_t mss = 1460,
                                        uint32_t buffer = 4u << 20);

// The body of a complete HTTP response in bytes (after its head), or
// nothing when the head is not complete; content_length is set from its
// Content-Length field (-1 without one).
std::string HttpBody(const std::string& response, long* content_length);

}  // namespace tarn_test
