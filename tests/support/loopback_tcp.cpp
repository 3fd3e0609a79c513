/*
 * Provides blocking loopback TCP and AF_UNIX helpers for tests. ScopedFd owns each descriptor.
 * LoopbackListener and ConnectLoopback size socket buffers before listen or connect, and
 * MakeLoopbackTcpPair joins the two into one connection on a single thread. FreeLoopbackPort draws
 * random bindable ports below the ephemeral range. The wait helpers poll a descriptor or, through
 * WaitFor, watch kernel queue counters: the SIOCOUTQ count and the /proc/net/tcp receive queue.
 * PatternByte defines a byte stream keyed by seed and position, which WritePattern sends and
 * ReadPattern checks in order.
 */
#include "loopback_tcp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include "wait_for.h"

namespace tarn_test {

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept
{
    // On self-move nothing happens. Otherwise the other's descriptor is taken, and Reset closes
    // the one held before.
    if (this != &other) {
        Reset(other.Release());
    }
    return *this;
}

int ScopedFd::Release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void ScopedFd::Reset(int fd)
{
    // A negative value means no descriptor, so Reset() closes and leaves the owner empty.
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

static sockaddr_in LoopbackAddr(uint16_t port)
{
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

static void SetBuffers(int fd, int buf_size)
{
    // Zero or a negative size keeps the kernel defaults.
    if (buf_size > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf_size, sizeof(buf_size));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof(buf_size));
    }
}

LoopbackListener::LoopbackListener(int buf_size)
{
    // An early return on any failure leaves fd_ at -1, so ok() is false, and the local owner
    // closes the socket.
    ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return;
    }
    SetBuffers(fd.get(), buf_size);
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Port 0 lets the kernel choose. getsockname then reads the chosen port back into sa.
    sockaddr_in sa = LoopbackAddr(0);
    socklen_t len = sizeof(sa);
    if (bind(fd.get(), (sockaddr*)&sa, sizeof(sa)) != 0 || listen(fd.get(), 64) != 0
        || getsockname(fd.get(), (sockaddr*)&sa, &len) != 0) {
        return;
    }
    port_ = ntohs(sa.sin_port);
    // The descriptor is kept only after bind, listen and getsockname all succeed.
    fd_ = std::move(fd);
}

int LoopbackListener::Accept() const
{
    int fd;
    do {
        fd = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The first port the kernel hands out for binds to port 0 and for the
// source of connects.
static unsigned EphemeralLow()
{
    // This default is used when the file is missing or unreadable. fscanf reads only the first
    // number, the low bound: "32768 60999" gives 32768.
    unsigned low = 32768;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        if (fscanf(f, "%u", &low) != 1) {
            low = 32768;
        }
        fclose(f);
    }
    return low;
}

static bool PortBindable(uint16_t port)
{
    ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = LoopbackAddr(port);
    // The probe socket closes on return, so the port was known free only at that moment.
    return fd.get() >= 0 && bind(fd.get(), (sockaddr*)&sa, sizeof(sa)) == 0;
}

// Tests run side by side, and a port taken here is only bound later by
// another program. Below the ephemeral range no listener bound to port 0
// and no client's source port can take it in the meantime, so a probe of
// this port never reaches another test's socket.
sockaddr_in SockAddrV4(uint32_t addr, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr);
    return sa;
}

uint16_t FreeLoopbackPort()
{
    constexpr unsigned kLowest = 10000;
    const unsigned high = EphemeralLow();
    // When the ephemeral range starts at or below 10100, the gap below it is too small. A
    // kernel-chosen port is taken instead.
    if (high <= kLowest + 100) {
        LoopbackListener probe;
        return probe.ok() ? probe.port() : 0;
    }
    // The generator is seeded once per process from the pid and the time, so parallel test
    // programs draw different sequences. With a low bound of 32768, ports come from 10000 to
    // 32767.
    static std::minstd_rand rng((unsigned)getpid() * 2654435761u ^ (unsigned)time(nullptr));
    std::uniform_int_distribution<unsigned> pick(kLowest, high - 1);
    // After 200 unbindable draws the function gives up and returns 0.
    for (int tries = 0; tries < 200; tries++) {
        const auto port = (uint16_t)pick(rng);
        if (PortBindable(port)) {
            return port;
        }
    }
    return 0;
}

int ConnectLoopback(uint16_t port, int buf_size)
{
    ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return -1;
    }
    SetBuffers(fd.get(), buf_size);
    sockaddr_in sa = LoopbackAddr(port);
    if (connect(fd.get(), (sockaddr*)&sa, sizeof(sa)) != 0) {
        return -1;
    }
    // The caller now owns the connected descriptor.
    return fd.Release();
}

UnixPair::UnixPair()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0) {
        a.Reset(fds[0]);
        b.Reset(fds[1]);
    }
}

void UnixPair::Feed(size_t n) const
{
    std::vector<char> bytes(n, 'x');
    // Bytes are written to b so that a becomes readable. A short write is recorded as a test
    // failure but does not stop the test.
    EXPECT_EQ(write(b.get(), bytes.data(), n), (ssize_t)n);
}

LoopbackTcpPair MakeLoopbackTcpPair(int buf_size)
{
    LoopbackTcpPair pair;
    LoopbackListener listener(buf_size);
    if (!listener.ok()) {
        return pair;
    }
    // The blocking connect completes through the listen backlog before Accept is called, so one
    // thread can make both ends.
    pair.client.Reset(ConnectLoopback(listener.port(), buf_size));
    if (pair.client.get() >= 0) {
        pair.accepted.Reset(listener.Accept());
    }
    return pair;
}

void ResetClose(ScopedFd& fd)
{
    // Linger on with a zero timeout makes close send a reset instead of a normal end.
    linger l = {1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    fd.Reset();
}

void SetIoTimeout(int fd, int ms)
{
    // For example, ms 2500 becomes 2 seconds and 500000 microseconds.
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool PeerCloses(int fd, int timeout_ms)
{
    char buf[4096];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        // The timeout applies to each wait for new input and starts again after every read.
        int n = poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A timeout (0) or a poll error gives false.
        if (n <= 0) {
            return false;
        }
        // MSG_DONTWAIT keeps a wakeup without data from blocking. Data read here is discarded.
        ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (r < 0 && errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
}

bool WaitReadable(int fd, int timeout_ms)
{
    pollfd p = {fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    // A single ready descriptor counts, whether it has data, a hangup or an error.
    return n == 1;
}

// A listening socket becomes readable when a connection waits to be accepted.
bool ConnectionWaits(int listen_fd, int timeout_ms) { return WaitReadable(listen_fd, timeout_ms); }

// Checks cond until it holds (1) or fails (-1), or timeout_ms pass (a
// failure that names what); whether it held.
template <class F>
static bool _PollFor(int timeout_ms, F cond, const std::string& what)
{
    int r = 0;
    // The lambda returns true for both 1 and -1, so either ends the wait. r keeps the last result,
    // which tells held apart from failed.
    return WaitFor(timeout_ms, [&] { return (r = cond()) != 0; }, what) && r > 0;
}

bool WaitDelivered(int fd, int timeout_ms)
{
    return _PollFor(timeout_ms, [fd] {
        int unacked = -1;
        // SIOCOUTQ reports sent bytes not yet acknowledged. An ioctl failure gives -1 and ends the
        // wait with false.
        return ioctl(fd, SIOCOUTQ, &unacked) != 0 ? -1 : unacked == 0;
    }, "the peer to acknowledge every byte sent");
}

// The bytes that the peer of the TCP socket fd (a socket of the same
// network namespace) has received and not read yet, from /proc/net/tcp;
// -1 when the connection is not listed there.
static long _PeerUnread(int fd)
{
    sockaddr_in me = {}, peer = {};
    socklen_t me_len = sizeof(me), peer_len = sizeof(peer);
    if (getsockname(fd, (sockaddr*)&me, &me_len) != 0 || getpeername(fd, (sockaddr*)&peer, &peer_len) != 0) {
        return -1;
    }
    // An end as the table shows it: the address word as it lies in memory,
    // the port in host order.
    auto text = [](const sockaddr_in& a) {
        char t[16];
        snprintf(t, sizeof(t), "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
        return std::string(t);
    };
    // The ends are swapped: the peer's row lists the peer as local and fd's end as remote.
    const std::string local = text(peer), remote = text(me);
    std::unique_ptr<FILE, int (*)(FILE*)> table(fopen("/proc/net/tcp", "re"), fclose);
    if (!table) {
        return -1;
    }
    char line[512], l[32], r[32];
    unsigned long tx = 0, rx = 0;
    while (fgets(line, sizeof(line), table.get())) {
        // The fields are slot, local, remote, a skipped state, then tx_queue:rx_queue in hex.
        // rx_queue counts bytes received but not yet read.
        if (sscanf(line, " %*d: %31s %31s %*x %lx:%lx", l, r, &tx, &rx) == 4 && local == l && remote == r) {
            return (long)rx;
        }
    }
    // No matching row, for example after the peer closed, gives -1.
    return -1;
}

bool WaitPeerRead(int fd, int timeout_ms)
{
    // Acknowledgement comes first, so that no bytes are still in flight when an empty peer queue
    // is taken to mean everything was read.
    return WaitDelivered(fd, timeout_ms) && _PollFor(timeout_ms, [fd] {
               const long unread = _PeerUnread(fd);
               return unread < 0 ? -1 : unread == 0;
           }, "the peer to read every byte sent");
}

uint8_t PatternByte(uint64_t seed, uint64_t pos)
{
    // pos + 1 and seed are mixed by multiply and xor-shift steps, and the low byte is returned.
    // The byte depends only on seed and position, so chunk boundaries never change the stream.
    uint64_t x = (pos + 1) * 0x9E3779B97F4A7C15ull ^ seed * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    return (uint8_t)x;
}

std::vector<uint8_t> PatternBytes(uint64_t seed, uint64_t pos, size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i++) {
        out[i] = PatternByte(seed, pos + i);
    }
    return out;
}

bool WriteAll(int fd, const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte send counts as failure, so the loop cannot spin.
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool WritePattern(int fd, uint64_t seed, uint64_t total, size_t chunk)
{
    for (uint64_t pos = 0; pos < total;) {
        // The last chunk is shorter. A total of 150000 in chunks of 65536 goes as 65536, 65536,
        // 18928.
        size_t n = (size_t)std::min<uint64_t>(chunk, total - pos);
        std::vector<uint8_t> bytes = PatternBytes(seed, pos, n);
        if (!WriteAll(fd, bytes.data(), n)) {
            return false;
        }
        pos += n;
    }
    return true;
}

uint64_t ReadPattern(int fd, uint64_t seed, uint64_t total, size_t chunk, unsigned pause_every)
{
    std::vector<uint8_t> buf(chunk);
    uint64_t pos = 0;
    unsigned reads = 0;
    while (pos < total) {
        // The read never asks for more than remains, so bytes past total stay unread.
        ssize_t r = recv(fd, buf.data(), (size_t)std::min<uint64_t>(chunk, total - pos), 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        for (ssize_t i = 0; i < r; i++, pos++) {
            if (buf[(size_t)i] != PatternByte(seed, pos)) {
                // The first mismatched position equals the number of bytes that matched before it.
                return pos;
            }
        }
        // With pause_every 4, the reader sleeps after the 4th, 8th and later reads.
        if (pause_every && ++reads % pause_every == 0) {
            usleep(1000);
        }
    }
    return pos;
}

std::string ReadUntilClosed(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // An error and an orderly close both end the read, so the caller cannot tell them apart.
        if (r <= 0) {
            return out;
        }
        out.append(buf, (size_t)r);
    }
}

}  // namespace tarn_test
