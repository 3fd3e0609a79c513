/*
 * Tests the socket helpers over real loopback sockets: address text parsing and formatting, byte
 * order of address queries, reads and sends against open, closed and reset TCP peers, UDP exchange
 * with destination reporting, socket options, and how failures are recorded through err_utl.
 * TcpPair builds a listening server on a kernel-chosen loopback port, a client connected to it,
 * and the accepted side, each held in a ScopedFd. WaitReadable caps each wait at five seconds, so
 * a missing event fails a test instead of hanging it. CountOpenFds shows that failed calls leave
 * no extra descriptor open.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "err_utl.h"
#include "flags_refused.h"
#include "loopback_tcp.h"
#include "socket_utl.h"

namespace {

using tarn_test::ScopedFd;

// The loopback address in host byte order. Tests pass it as is or through htonl, depending on the
// order each function takes.
constexpr uint32_t kLoopbackH = 0x7F000001;

int CountOpenFds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    // The count includes the . and .. entries and the descriptor opendir holds, so only
    // differences between counts mean anything.
    while (d && readdir(d)) {
        n++;
    }
    if (d) {
        closedir(d);
    }
    return n;
}

// A connected pair over loopback TCP: the client and the accepted side.
struct TcpPair {
    ScopedFd server;
    ScopedFd client;
    ScopedFd accepted;
    uint16_t port = 0;

    TcpPair()
    {
        // Port 0 makes the kernel pick a free port, which is read back right after.
        // _Socket_TcpServer takes a network-order address, while Socket_Connect takes host order.
        server.Reset(_Socket_TcpServer(htonl(kLoopbackH), 0, __FILE__));
        port = Socket_GetLocalPort(server.get());
        client.Reset(Socket_Create(AF_INET, SOCK_STREAM, 0, __FILE__));
        EXPECT_EQ(Socket_Connect(client.get(), kLoopbackH, port), 0);
        // Accept runs after a blocking connect has returned, so the connection is already queued.
        accepted.Reset(Socket_Accept(server.get(), nullptr, nullptr));
    }
};

bool WaitReadable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    // Returns true only when poll reports the descriptor readable within 5000 ms; a timeout or
    // error gives false.
    return poll(&p, 1, 5000) == 1;
}

}  // namespace

TEST(SocketUtl, DottedAddressText)
{
    // text, the predicate's result, the converters' host-order address
    // (0 when they must refuse the text)
    struct Case { const char* text; bool is_ipv4; bool converts; uint32_t iph; };
    const Case kCases[] = {
        {"10.1.1.2", true, true, 0x0A010102},
        {"0.0.0.0", true, true, 0},
        {"255.255.255.255", true, true, 0xFFFFFFFF},
        {"010.001.002.003", true, true, 0x0A010203},   // padded parts stay decimal
        {"192.168.000.099", true, true, 0xC0A80063},
        {"1.2.3.08", true, true, 0x01020308},
        {"1.2.3.", true, false, 0},                     // empty parts pass the test only
        {"...", true, false, 0},
        {".1.2.3", true, false, 0},
        {"1..2.3", true, false, 0},
        {"256.1.1.1", false, false, 0},
        {"1.2.3.299", false, false, 0},
        {"1.2.3", false, false, 0},
        {"1.2.3.4.5", false, false, 0},
        {"1.2.3.0004", false, false, 0},
        {"1.2.3.4 ", false, false, 0},
        {" 1.2.3.4", false, false, 0},
        {"1.2.-3.4", false, false, 0},
        {"0x1.2.3.4", false, false, 0},
        {"", false, false, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Socket_IsIPv4Str(c.text), c.is_ipv4);
        // The counted form must agree with the plain predicate when given the whole length.
        EXPECT_EQ(Socket_IsIPv4StrN(c.text, (int)strlen(c.text)), c.is_ipv4);
        uint32_t ip = htonl(c.iph);
        EXPECT_EQ(Socket_Ipv4StrToIp(c.text), c.converts ? ip : 0u);
        EXPECT_EQ(Socket_InetAddr(c.text), c.converts ? ip : INADDR_NONE);
        EXPECT_EQ(Socket_Ipv4StrToIph(c.text), c.converts ? c.iph : 0xFFFFFFFFu);
        if (c.is_ipv4) {
            // A name that looks like an address is never looked up.
            EXPECT_EQ(Socket_NameToIp(c.text), c.converts ? ip : 0u);
            EXPECT_EQ(Socket_NameToIph(c.text), c.converts ? c.iph : 0u);
        }
    }
    // A null text gives 0 from InetAddr, not INADDR_NONE, and false from the predicate.
    EXPECT_EQ(Socket_InetAddr(nullptr), 0u);
    EXPECT_EQ(Socket_Ipv4StrToIp(nullptr), 0u);
    EXPECT_FALSE(Socket_IsIPv4Str(nullptr));
}

TEST(SocketUtl, CountedAddressTextAndNames)
{
    // The counted form checks only the given prefix: eight characters stop before the space, while
    // nine include it.
    EXPECT_TRUE(Socket_IsIPv4StrN("10.1.1.2 trailing", 8));
    EXPECT_FALSE(Socket_IsIPv4StrN("10.1.1.2 trailing", 9));
    // Fifteen characters cut off the trailing dot, leaving a valid address.
    EXPECT_TRUE(Socket_IsIPv4StrN("100.100.100.100.", 15));
    EXPECT_FALSE(Socket_IsIPv4StrN("100.100.100.100..", 17));  // over 16 characters

    for (const char* name : {"localhost", "LOCALHOST", "LocalHost"}) {
        SCOPED_TRACE(name);
        // localhost resolves to loopback in any letter case.
        EXPECT_EQ(Socket_NameToIp(name), htonl(kLoopbackH));
        EXPECT_EQ(Socket_NameToIph(name), kLoopbackH);
    }
    EXPECT_EQ(Socket_NameToIp(nullptr), 0u);
    // A name that fails to resolve gives 0.
    EXPECT_EQ(Socket_NameToIp("no-such-host.invalid"), 0u);
}

TEST(SocketUtl, AddressToTextAndBack)
{
    // Socket_IphToStr takes a host-order address, while Socket_IpToStr takes network order and
    // fills the caller's buffer.
    EXPECT_STREQ(Socket_IphToStr(0x0A000102), "10.0.1.2");
    char buf[16];
    EXPECT_EQ(Socket_IpToStr(htonl(0xC0A80001), buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "192.168.0.1");
    // Four bytes cannot hold the text, so an empty string comes back rather than a cut-off one.
    EXPECT_STREQ(Socket_IpToStr(htonl(0xC0A80001), buf, 4), "");  // does not fit

    struct Case { int family; const char* text; int rc; std::vector<uint8_t> bytes; };
    const Case kCases[] = {
        {AF_INET, "1.2.3.4", 0, {1, 2, 3, 4}},
        {AF_INET6, "::1", 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {AF_INET6, "2001:db8::ff", 0, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}},
        {AF_INET, "1.2.3.", -1, {}},
        {AF_INET, "::1", -1, {}},
        {AF_INET6, "1.2.3.4", -1, {}},
        {12345, "1.2.3.4", -1, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        SOCKET_PTON_ADDR a;
        // Text of the other family, a partial address or an unknown family all give -1.
        ASSERT_EQ(Socket_PtonAddr(c.family, c.text, &a), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(a.family, c.family);
            // Only the family's own address length is compared: 4 bytes for AF_INET and 16 for
            // AF_INET6.
            EXPECT_EQ(std::vector<uint8_t>(a.addr, a.addr + c.bytes.size()), c.bytes);
        }
        EXPECT_EQ(Socket_PtonAddrN(c.family, c.text, (int)strlen(c.text), &a), c.rc);
    }
    SOCKET_PTON_ADDR a;
    // Only the first seven characters are parsed, so text past the given length is ignored.
    EXPECT_EQ(Socket_PtonAddrN(AF_INET, "1.2.3.4xyz", 7, &a), 0);
    EXPECT_EQ(memcmp(a.addr, "\x01\x02\x03\x04", 4), 0);
    std::string long_text(47, '1');
    EXPECT_EQ(Socket_PtonAddrN(AF_INET6, long_text.c_str(), 47, &a), -1);
}

TEST(SocketUtl, ErrnoToCode)
{
    struct Case { int err; int code; };
    const Case kCases[] = {
        {0, 0}, {EINPROGRESS, -11}, {EINTR, -11}, {EAGAIN, -11},
        {ECONNREFUSED, -111}, {EPIPE, -32}, {EBADF, -9},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Socket_ErrnoToCode(c.err), c.code) << c.err;
    }
}

TEST(SocketUtl, ReadNothingDataThenPeerClosed)
{
    TcpPair t;
    ASSERT_GE(t.accepted.get(), 0);
    // Non-blocking, so a read with no data returns at once instead of waiting.
    Socket_SetNonBlock(t.accepted.get(), 1);

    char buf[64];
    int count = 7;
    // With no data, Read and ReadEx return 0 and ReadEx sets count to 0, while Recv returns -11
    // for the same state.
    EXPECT_EQ(Socket_Read(t.accepted.get(), buf, sizeof(buf), 0), 0);  // nothing now
    EXPECT_EQ(Socket_ReadEx(t.accepted.get(), buf, sizeof(buf), &count, 0), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Socket_Recv(t.accepted.get(), buf, sizeof(buf), 0), -11);

    EXPECT_EQ(Socket_SendStr(t.client.get(), "hello", 0), 5);
    ASSERT_TRUE(WaitReadable(t.accepted.get()));
    EXPECT_EQ(Socket_ReadEx(t.accepted.get(), buf, sizeof(buf), &count, 0), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    t.client.Reset();
    ASSERT_TRUE(WaitReadable(t.accepted.get()));
    // After the client closes, Read and ReadEx return -31, which keeps a closed peer apart from
    // the 0 meaning nothing yet.
    EXPECT_EQ(Socket_Read(t.accepted.get(), buf, sizeof(buf), 0), -31);
    count = 7;
    EXPECT_EQ(Socket_ReadEx(t.accepted.get(), buf, sizeof(buf), &count, 0), -31);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Socket_Recv(t.accepted.get(), buf, sizeof(buf), 0), 0);  // the raw result
}

TEST(SocketUtl, AddressQueriesByteOrder)
{
    TcpPair t;
    ASSERT_GE(t.accepted.get(), 0);
    uint32_t ip = 0;
    uint16_t port = 0;
    // Socket_GetLocalAddr gives address and port in network order, and the forms ending in H give
    // host order.
    EXPECT_EQ(Socket_GetLocalAddr(t.server.get(), &ip, &port), 0);
    EXPECT_EQ(ip, htonl(kLoopbackH));
    EXPECT_EQ(port, htons(t.port));
    EXPECT_EQ(Socket_GetLocalAddrH(t.server.get(), &ip, &port), 0);
    EXPECT_EQ(ip, kLoopbackH);
    EXPECT_EQ(port, t.port);

    uint16_t client_port = Socket_GetLocalPort(t.client.get());
    EXPECT_EQ(Socket_GetPeerAddrH(t.accepted.get(), &ip, &port), 0);
    EXPECT_EQ(ip, kLoopbackH);
    EXPECT_EQ(port, client_port);
    EXPECT_EQ(Socket_GetPeerAddr(t.accepted.get(), &ip, &port), 0);
    EXPECT_EQ(port, htons(client_port));
    // Null outputs are accepted, and the call still returns 0.
    EXPECT_EQ(Socket_GetPeerAddr(t.accepted.get(), nullptr, nullptr), 0);
    EXPECT_EQ(Socket_GetFamily(t.accepted.get()), AF_INET);

    // A failed query reports zeros.
    ip = 9;
    port = 9;
    // The listening socket has no peer; the call still returns 0 but writes zeros to both outputs.
    EXPECT_EQ(Socket_GetPeerAddr(t.server.get(), &ip, &port), 0);
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(Socket_GetLocalPort(-1), 0);
}

TEST(SocketUtl, ConnectWithPortZeroDoesNothing)
{
    ScopedFd s(Socket_Create(AF_INET, SOCK_STREAM, 0, __FILE__));
    // A zero port or zero address returns 0 without connecting, which getpeername's ENOTCONN
    // confirms.
    EXPECT_EQ(Socket_Connect(s.get(), kLoopbackH, 0), 0);
    EXPECT_EQ(Socket_Connect(s.get(), 0, 80), 0);
    sockaddr_in peer;
    socklen_t len = sizeof(peer);
    EXPECT_EQ(getpeername(s.get(), (sockaddr*)&peer, &len), -1);
    EXPECT_EQ(errno, ENOTCONN);
}

TEST(SocketUtl, ConnectRefusedAndNonBlocking)
{
    // A port nobody listens on: take one and close it again.
    uint16_t port;
    {
        // Closing a port the kernel just handed out leaves nothing listening there when the
        // connect runs.
        ScopedFd probe(_Socket_TcpServer(htonl(kLoopbackH), 0, __FILE__));
        port = Socket_GetLocalPort(probe.get());
    }
    ScopedFd blocking(Socket_Create(AF_INET, SOCK_STREAM, 0, __FILE__));
    // A blocking connect returns the negated errno on failure.
    EXPECT_EQ(Socket_Connect(blocking.get(), kLoopbackH, port), -ECONNREFUSED);

    ScopedFd server(_Socket_TcpServer(htonl(kLoopbackH), 0, __FILE__));
    ScopedFd nb(Socket_Create(AF_INET, SOCK_STREAM, 0, __FILE__));
    Socket_SetNonBlock(nb.get(), 1);
    // ConnectNB returns 0 here. The outcome is read afterwards from SO_ERROR once the socket turns
    // writable.
    EXPECT_EQ(Socket_ConnectNB(nb.get(), kLoopbackH, Socket_GetLocalPort(server.get())), 0);
    pollfd p = {nb.get(), POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    int err = -1;
    socklen_t len = sizeof(err);
    getsockopt(nb.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(err, 0);
    ScopedFd acc(Socket_Accept(server.get(), nullptr, nullptr));
    EXPECT_GE(acc.get(), 0);
    Socket_SetNonBlock(server.get(), 1);
    EXPECT_EQ(Socket_Accept(server.get(), nullptr, nullptr), -11);  // nobody waiting
}

TEST(SocketUtl, TcpServerOnPortInUseLeaksNothing)
{
    ScopedFd first(_Socket_TcpServer(htonl(kLoopbackH), 0, __FILE__));
    ASSERT_GE(first.get(), 0);
    uint16_t port = Socket_GetLocalPort(first.get());
    int before = CountOpenFds();
    ERR_Clear();
    // A second server on a port in use fails with -1 and closes the socket it opened, so the
    // descriptor count is unchanged.
    EXPECT_EQ(_Socket_TcpServer(htonl(kLoopbackH), htons(port), __FILE__), -1);
    EXPECT_EQ(CountOpenFds(), before);
    EXPECT_EQ(ERR_GetCode(), -1);
    EXPECT_STREQ(ERR_GetFile(), "socket_utl");

    // The UDP helpers close their socket on failure as well.
    ScopedFd udp(_Socket_UdpServer(htonl(kLoopbackH), 0, __FILE__));
    uint16_t udp_port = 0;
    Socket_GetLocalAddr(udp.get(), nullptr, &udp_port);
    EXPECT_EQ(_Socket_UdpServer(htonl(kLoopbackH), udp_port, __FILE__), -1);
    EXPECT_EQ(_Socket_UdpServer(htonl(0xC0000201), htons(9), __FILE__), -1);  // not local
    // Only the first UDP server is still open, one descriptor more than before.
    EXPECT_EQ(CountOpenFds(), before + 1);
}

TEST(SocketUtl, SendToResetPeerRaisesNoSignal)
{
    // With the default disposition a SIGPIPE would end this test program.
    struct sigaction old_action;
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    // The old action is saved and put back at the end, so the runner's own setting survives.
    sigaction(SIGPIPE, &dfl, &old_action);

    const char data[1024] = {0};
    {
        TcpPair t;
        ASSERT_GE(t.accepted.get(), 0);
        ASSERT_EQ(Socket_SetLinger(t.accepted.get(), 1, 0), 0);
        t.accepted.Reset();  // linger 0: the peer sends a reset
        ASSERT_TRUE(WaitReadable(t.client.get()));
        int r = 0;
        // Early sends may still succeed while the reset is in flight; up to 100 tries run until
        // one fails.
        for (int i = 0; i < 100 && r >= 0; i++) {
            r = Socket_Send(t.client.get(), data, sizeof(data), 0);
        }
        // The first failure is -ECONNRESET or -EPIPE depending on when the reset was processed,
        // and later sends and writes report -EPIPE.
        EXPECT_TRUE(r == -ECONNRESET || r == -EPIPE) << r;
        EXPECT_EQ(Socket_Send(t.client.get(), data, sizeof(data), 0), -EPIPE);
        EXPECT_EQ(Socket_Write(t.client.get(), data, sizeof(data), 0), -EPIPE);
        // WriteUntilFinish reports any failure as -1.
        EXPECT_EQ(Socket_WriteUntilFinish(t.client.get(), data, sizeof(data), 0), -1);
    }
    int fds[2];
    // A socket pair whose far end is closed gives -EPIPE too, without any reset.
    ASSERT_EQ(_Socket_Pair(SOCK_STREAM, fds), 0);
    close(fds[1]);
    EXPECT_EQ(Socket_SendStr(fds[0], "x", 0), -EPIPE);
    close(fds[0]);

    sigaction(SIGPIPE, &old_action, nullptr);
}

TEST(SocketUtl, EmptySendMakesNoSystemCall)
{
    // A system call on a bad descriptor would report -EBADF.
    EXPECT_EQ(Socket_Send(-1, "", 0, 0), 0);
    EXPECT_EQ(Socket_Write(-1, "", 0, 0), 0);
    EXPECT_EQ(Socket_SendStr(-1, "", 0), 0);
    EXPECT_EQ(Socket_WriteUntilFinish(-1, "", 0, 0), 0);
    EXPECT_EQ(Socket_Send(-1, "x", 1, 0), -EBADF);
    // A negative length gives -EINVAL rather than -EBADF, so the length is checked before the
    // descriptor is used.
    EXPECT_EQ(Socket_Send(-1, "x", -1, 0), -EINVAL);
}

TEST(SocketUtl, WriteUntilFinishOnFullSocket)
{
    int fds[2];
    ASSERT_EQ(_Socket_Pair(SOCK_STREAM, fds), 0);
    ScopedFd a(fds[0]), b(fds[1]);
    Socket_SetNonBlock(a.get(), 1);
    // 8 << 20 is 8388608 bytes, more than the pair takes at once, so the non-blocking writer meets
    // a full socket.
    std::vector<char> big(8 << 20, 'x');
    ERR_Clear();
    // On a full non-blocking socket WriteUntilFinish gives up with -1 instead of waiting.
    EXPECT_EQ(Socket_WriteUntilFinish(a.get(), big.data(), (int)big.size(), 0), -1);
    EXPECT_EQ(ERR_GetCode(), -1);
    EXPECT_STREQ(ERR_GetFile(), "socket_utl");
    // On the full socket Write reports 0 bytes sent, while Send reports -11.
    EXPECT_EQ(Socket_Write(a.get(), "y", 1, 0), 0);    // full: nothing sent now
    EXPECT_EQ(Socket_Send(a.get(), "y", 1, 0), -11);

    // A blocking writer finishes once the reader drains.
    int fds2[2];
    ASSERT_EQ(_Socket_Pair(SOCK_STREAM, fds2), 0);
    ScopedFd c(fds2[0]), d(fds2[1]);
    std::string received;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child writes the whole buffer through a blocking socket and exits 0 only on success;
        // fork gives it its own copy of big and the descriptors.
        _exit(Socket_WriteUntilFinish(c.get(), big.data(), (int)big.size(), 0) == 0 ? 0 : 1);
    }
    // The parent closes its copy of the writing end, so once the child exits no writer remains and
    // the reader sees -31.
    c.Reset();
    char buf[65536];
    int n;
    while ((n = Socket_Read(d.get(), buf, sizeof(buf), 0)) > 0) {
        received.append(buf, (size_t)n);
    }
    EXPECT_EQ(n, -31);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    // Every one of the 8388608 bytes must arrive.
    EXPECT_EQ(received.size(), big.size());
}

TEST(SocketUtl, UdpSendToAndRecvFrom)
{
    ScopedFd server(_Socket_UdpServer(htonl(kLoopbackH), 0, __FILE__));
    ASSERT_GE(server.get(), 0);
    uint16_t port = Socket_GetLocalPort(server.get());
    // _Socket_UdpClient takes a host-order address and port and connects, so plain Socket_Send
    // works on it.
    ScopedFd client(_Socket_UdpClient(kLoopbackH, port, __FILE__));
    ASSERT_GE(client.get(), 0);
    EXPECT_EQ(Socket_Send(client.get(), "ping", 4, 0), 4);

    char buf[16];
    uint32_t ip = 0;
    uint16_t from_port = 0;
    // RecvFrom gives the sender's address and port in network order.
    ASSERT_EQ(Socket_RecvFrom(server.get(), buf, sizeof(buf), &ip, &from_port), 4);
    EXPECT_EQ(ip, htonl(kLoopbackH));
    EXPECT_EQ(from_port, htons(Socket_GetLocalPort(client.get())));

    // Reply to the network-order address just received.
    EXPECT_EQ(Socket_SendTo(server.get(), "pong", 4, ip, from_port), 0);
    // SendTo returns 0 on success, not the byte count that Send returns.
    EXPECT_EQ(Socket_RecvFrom(client.get(), buf, sizeof(buf), nullptr, nullptr), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");

    ERR_Clear();
    // A bad descriptor gives -1 and records code -1.
    EXPECT_EQ(Socket_SendTo(-1, "x", 1, ip, from_port), -1);
    EXPECT_EQ(ERR_GetCode(), -1);

    // An unbound, unconnected UDP socket.
    ScopedFd plain(_Socket_UdpServer(0, 0, __FILE__));
    EXPECT_GE(plain.get(), 0);
    EXPECT_EQ(Socket_GetLocalPort(plain.get()), 0);
}

TEST(SocketUtl, RecvFromWithDstReportsDestination)
{
    ScopedFd server(Socket_Create(AF_INET, SOCK_DGRAM, 0, __FILE__));
    ASSERT_EQ(Socket_Bind(server.get(), htonl(INADDR_ANY), 0), 0);
    ASSERT_EQ(Socket_SetPktInfo(server.get(), 1), 0);
    uint16_t port = Socket_GetLocalPort(server.get());
    ScopedFd client(_Socket_UdpServer(0, 0, __FILE__));

    for (uint32_t dst_h : {0x7F000002u, 0x7F000001u}) {
        SCOPED_TRACE(dst_h);
        ASSERT_EQ(Socket_SendTo(client.get(), "abc", 3, htonl(dst_h), htons(port)), 0);
        char buf[16];
        uint32_t from = 0, dst = 0;
        uint16_t from_port = 0;
        ASSERT_EQ(Socket_RecvFromWithDst(server.get(), buf, sizeof(buf), &from, &from_port, &dst), 3);
        EXPECT_EQ(dst, htonl(dst_h));
        EXPECT_EQ(from_port, htons(Socket_GetLocalPort(client.get())));
        // The kernel picks the source for each destination, so only the first octet is checked.
        EXPECT_EQ((ntohl(from) >> 24), 127u);
    }
    uint32_t dst = 0;
    EXPECT_EQ(Socket_RecvFromWithDst(-1, nullptr, 0, nullptr, nullptr, &dst), -1);
}

TEST(SocketUtl, FailuresAreRecorded)
{
    ScopedFd s(Socket_Create(AF_INET, SOCK_STREAM, 0, __FILE__));
    ERR_Clear();
    EXPECT_EQ(Socket_Bind(s.get(), htonl(0xC0000201), 0), -1);  // 192.0.2.1 is not ours
    EXPECT_EQ(ERR_GetCode(), -1);
    EXPECT_STREQ(ERR_GetFile(), "socket_utl");
    ERR_Clear();
    EXPECT_EQ(Socket_Listen(s.get(), htonl(0xC0000201), 0, 5), -1);
    EXPECT_EQ(ERR_GetCode(), -1);

    int fds[2];
    ERR_Clear();
    // An unknown socket type makes the pair fail with -1 and record code -1.
    EXPECT_EQ(_Socket_Pair(12345, fds), -1);
    EXPECT_EQ(ERR_GetCode(), -1);
    ERR_Clear();
    EXPECT_EQ(Socket_SetRecvBufSize(-1, 4096), -1);
    EXPECT_EQ(ERR_GetCode(), -1);
    EXPECT_EQ(Socket_SetSendBufSize(-1, 4096), -1);
    int n = 0;
    EXPECT_EQ(Socket_Ioctl(-1, FIONREAD, &n), -1);
    // Closing -1 returns 0 and duplicating it returns -1, while GetFd returns its argument
    // unchanged.
    EXPECT_EQ(Socket_Close(-1), 0);
    EXPECT_EQ(Socket_Dup(-1), -1);
    EXPECT_EQ(Socket_GetFd(42), 42);
}

// A descriptor whose flags cannot be read (closed) or set (F_SETFL refused
// by the kernel) is reported, never taken for done.
TEST(SocketUtl, SetNonBlockReportsWhatTheKernelRefuses)
{
    int fds[2];
    ASSERT_EQ(_Socket_Pair(SOCK_STREAM, fds), 0);
    ScopedFd a(fds[0]);
    ScopedFd b(fds[1]);
    ERR_Clear();
    EXPECT_EQ(Socket_SetNonBlock(-1, 1), -1);
    EXPECT_EQ(ERR_GetCode(), -1);
    EXPECT_STREQ(ERR_GetFile(), "socket_utl");

    // The call runs under a filter that refuses F_SETFL. The returned record carries its result
    // and the error code and file it recorded.
    auto r = tarn_test::CallWithFlagChangesRefused([&] { return Socket_SetNonBlock(a.get(), 1); });
    ASSERT_TRUE(r.filtered) << "the kernel refused the seccomp filter";
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.file, "socket_utl");
    // The refused call left the flag clear, so its -1 matched what happened.
    EXPECT_FALSE(fcntl(a.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(Socket_SetNonBlock(a.get(), 1), 0);   // this thread has no filter
    EXPECT_TRUE(fcntl(a.get(), F_GETFL) & O_NONBLOCK);
}

TEST(SocketUtl, OptionsReachTheSocket)
{
    TcpPair t;
    ASSERT_GE(t.accepted.get(), 0);
    // Reads an int option, leaving -1 if getsockopt fails.
    auto get_int = [](int fd, int level, int name) {
        int v = -1;
        socklen_t len = sizeof(v);
        getsockopt(fd, level, name, &v, &len);
        return v;
    };
    Socket_SetNoDelay(t.client.get(), 1);
    EXPECT_NE(get_int(t.client.get(), IPPROTO_TCP, TCP_NODELAY), 0);
    Socket_SetNoDelay(t.client.get(), 0);
    EXPECT_EQ(get_int(t.client.get(), IPPROTO_TCP, TCP_NODELAY), 0);
    Socket_SetReusePort(t.client.get(), 1);
    EXPECT_NE(get_int(t.client.get(), SOL_SOCKET, SO_REUSEPORT), 0);
    // SetReuseAddr with 0 clears the option and returns 0.
    EXPECT_EQ(Socket_SetReuseAddr(t.client.get(), 0), 0);
    EXPECT_EQ(get_int(t.client.get(), SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_NE(get_int(t.server.get(), SOL_SOCKET, SO_REUSEADDR), 0);  // set by listen

    EXPECT_EQ(Socket_SetNonBlock(t.client.get(), 1), 0);
    EXPECT_TRUE(fcntl(t.client.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(Socket_SetNonBlock(t.client.get(), 0), 0);
    EXPECT_FALSE(fcntl(t.client.get(), F_GETFL) & O_NONBLOCK);

    EXPECT_EQ(Socket_SetRecvBufSize(t.client.get(), 65536), 0);
    // The kernel may keep more than was asked, so only a lower bound is checked.
    EXPECT_GE(get_int(t.client.get(), SOL_SOCKET, SO_RCVBUF), 65536);
    int one = 1;
    EXPECT_EQ(Socket_SetOpt(t.client.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)), 0);
    EXPECT_NE(get_int(t.client.get(), SOL_SOCKET, SO_KEEPALIVE), 0);

    EXPECT_EQ(Socket_WriteUntilFinish(t.client.get(), "12345", 5, 0), 0);
    ASSERT_TRUE(WaitReadable(t.accepted.get()));
    int pending = 0;
    // FIONREAD reports the five bytes waiting to be read.
    EXPECT_EQ(Socket_Ioctl(t.accepted.get(), FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 5);

    ScopedFd copy(Socket_Dup(t.accepted.get()));
    EXPECT_GE(copy.get(), 0);
    char buf[8];
    // The duplicate shares the connection, so it reads the bytes waiting on the original.
    EXPECT_EQ(Socket_Read(copy.get(), buf, sizeof(buf), 0), 5);
}
