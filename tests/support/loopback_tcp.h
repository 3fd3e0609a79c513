// Real TCP peers on loopback for the relay's tests: a descriptor owner, a
// listener on a system-chosen port, connected TCP and AF_UNIX pairs, and
// blocking helpers that move whole byte runs and check them.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tarn_test {

// Closes its descriptor when it goes away.
class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ~ScopedFd() { Reset(); }
    ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept;
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;

    int get() const { return fd_; }
    // Hands the descriptor over; the owner forgets it.
    int Release();
    void Reset(int fd = -1);

private:
    int fd_;
};

// Socket buffer sizes must be set before the connection exists: a buffer
// shrunk afterwards no longer matches the window already offered, and the
// kernel then drops and retransmits. buf_size 0 keeps the defaults.

// A listening TCP socket on 127.0.0.1 with a port the system chose;
// accepted sockets inherit buf_size as send and receive buffer.
class LoopbackListener {
public:
    explicit LoopbackListener(int buf_size = 0);
    bool ok() const { return fd_.get() >= 0; }
    int fd() const { return fd_.get(); }
    uint16_t port() const { return port_; }  // host order
    // Blocking accept; -1 on failure.
    int Accept() const;

private:
    ScopedFd fd_;
    uint16_t port_ = 0;
};

// An IPv4 socket address of addr and port, both in host order.
sockaddr_in SockAddrV4(uint32_t addr, uint16_t port);

// A loopback port that was free a moment ago (host order); 0 on failure.
uint16_t FreeLoopbackPort();

// A blocking TCP client connected to 127.0.0.1:port (host order); -1 on failure.
int ConnectLoopback(uint16_t port, int buf_size = 0);

// Both ends of one loopback TCP connection, blocking.
struct LoopbackTcpPair {
    ScopedFd client;     // the connecting side
    ScopedFd accepted;   // the listener's side
    bool ok() const { return client.get() >= 0 && accepted.get() >= 0; }
};
// buf_size: send and receive buffer of both sockets.
LoopbackTcpPair MakeLoopbackTcpPair(int buf_size = 0);

// A non-blocking AF_UNIX stream pair; both -1 when it can't be made.
struct UnixPair {
    ScopedFd a;
    ScopedFd b;
    UnixPair();
    // Makes a readable: n bytes are waiting on it.
    void Feed(size_t n = 1) const;
};

// Closes the socket with SO_LINGER 0, so that its peer sees a reset.
void ResetClose(ScopedFd& fd);

// Blocking reads and writes on fd give up after ms milliseconds.
void SetIoTimeout(int fd, int ms);
// True when the peer ends the connection (a read sees the end of the stream
// or a reset) within timeout_ms; whatever arrives before is discarded.
bool PeerCloses(int fd, int timeout_ms);
// True when a connection waits on the listening socket within timeout_ms.
bool ConnectionWaits(int listen_fd, int timeout_ms);
// True when fd has something to read (bytes, the end of the stream or an
// error) within timeout_ms.
bool WaitReadable(int fd, int timeout_ms);
// True once the peer has acknowledged every byte written on the TCP socket
// fd (on loopback: they wait in the peer's receive queue), within
// timeout_ms.
bool WaitDelivered(int fd, int timeout_ms);
// True once the peer of the TCP socket fd (a socket of the same network
// namespace: a relay in this process or a child) has read every byte
// written on fd, within timeout_ms: what it does on reading them, it has
// begun to do.
bool WaitPeerRead(int fd, int timeout_ms);

// Deterministic test bytes: the byte at stream position pos for a seed.
uint8_t PatternByte(uint64_t seed, uint64_t pos);
std::vector<uint8_t> PatternBytes(uint64_t seed, uint64_t pos, size_t n);

// Blocking: writes all of it; false on a failed send.
bool WriteAll(int fd, const void* data, size_t n);
// Blocking: writes total pattern bytes of seed in chunks; false on failure.
bool WritePattern(int fd, uint64_t seed, uint64_t total, size_t chunk = 65536);
// Blocking: reads until the peer closes or total bytes arrived, checking
// each against the pattern; returns how many matched in order before the
// first mismatch, the close or an error. pause_every > 0 sleeps 1 ms after
// every pause_every reads, which makes a slow reader.
uint64_t ReadPattern(int fd, uint64_t seed, uint64_t total, size_t chunk, unsigned pause_every = 0);
// Blocking: everything until the peer closes (or an error).
std::string ReadUntilClosed(int fd);

}  // namespace tarn_test
