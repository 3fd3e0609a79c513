// Socket helpers.
#include "socket_utl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "err_utl.h"

static constexpr char kModule[] = "socket_utl";

// Records the failure with code -1 under this module and returns -1, the failure value of the
// functions that use it.
static int _socket_fail(const char* function, int line)
{
    ERR_Set(-1, nullptr, kModule, function, line);
    return -1;
}

// ip and port are stored as given, so they must already be in network order; Socket_Connect
// converts its host-order values before calling.
static sockaddr_in _socket_addr(uint32_t ip, uint16_t port)
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ip;
    sa.sin_port = port;
    return sa;
}

int Socket_ErrnoToCode(int err)
{
    // EINPROGRESS and EINTR both become -11, which Socket_Read, Socket_Write and Socket_ConnectNB
    // turn into 0, meaning not done yet. Any other errno comes back negated.
    if (err == EINPROGRESS || err == EINTR) {
        return -11;
    }
    return -err;
}

// ---- Reading and writing

int Socket_Recv(int fd, void* buffer, int len, int flags)
{
    // A negative length reads nothing.
    ssize_t n = recv(fd, buffer, (size_t)(len < 0 ? 0 : len), flags);
    return n < 0 ? Socket_ErrnoToCode(errno) : (int)n;
}

int Socket_Read(int fd, void* buffer, int len, int flags)
{
    int n = Socket_Recv(fd, buffer, len, flags);
    // recv returning 0 means the peer closed, which is reported as -31. A 0 from this function
    // therefore means only that nothing could be read yet.
    if (n == 0) {
        return -31;
    }
    return n == -11 ? 0 : n;
}

int Socket_ReadEx(int fd, void* buffer, int len, int* out_count, int flags)
{
    // Example: 5 bytes read gives count 5 and result 0; a closed peer gives count 0 and -31.
    int n = Socket_Read(fd, buffer, len, flags);
    *out_count = n > 0 ? n : 0;
    return n < 0 ? n : 0;
}

// A send of nothing makes no system call: on a socket whose peer is gone
// even an empty send() would fail.
int Socket_Send(int fd, const void* buffer, int len, int flags)
{
    // A negative length gives -EINVAL without a system call.
    if (len < 0) {
        return -EINVAL;
    }
    if (len == 0) {
        return 0;
    }
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE.
    ssize_t n = send(fd, buffer, (size_t)len, flags | MSG_NOSIGNAL);
    return n < 0 ? Socket_ErrnoToCode(errno) : (int)n;
}

int Socket_Write(int fd, const void* buffer, int len, int flags)
{
    int n = Socket_Send(fd, buffer, len, flags);
    // -11 becomes 0: nothing was sent yet, so try again later.
    return n == -11 ? 0 : n;
}

int Socket_SendStr(int fd, const char* text, int flags)
{
    // A null text sends nothing and returns 0. The closing NUL is never sent.
    return text ? Socket_Send(fd, text, (int)strlen(text), flags) : 0;
}

int Socket_WriteUntilFinish(int fd, const void* data, int len, int flags)
{
    const char* p = (const char*)data;
    while (len > 0) {
        int n = Socket_Send(fd, p, len, flags);
        // Any result below 1, including the -11 of a full non-blocking socket, ends with -1. Bytes
        // already sent stay sent.
        if (n < 1) {
            return _socket_fail("Socket_WriteUntilFinish", __LINE__);
        }
        // A partial send continues from where it stopped: 100 bytes may go out as 60, then 40.
        p += n;
        len -= n;
    }
    return 0;
}

int Socket_SendTo(int fd, const void* buffer, int len, uint32_t ip, uint16_t port)
{
    sockaddr_in sa = _socket_addr(ip, port);
    // ip and port are in network order. Success returns 0, not the byte count.
    if (len < 0 || sendto(fd, buffer, (size_t)len, MSG_NOSIGNAL, (sockaddr*)&sa, sizeof(sa)) < 0) {
        return _socket_fail("Socket_SendTo", __LINE__);
    }
    return 0;
}

static void _socket_put_addr(const sockaddr_in& sa, uint32_t* out_ip, uint16_t* out_port)
{
    // Either output may be null. The values stay in network order.
    if (out_ip) {
        *out_ip = sa.sin_addr.s_addr;
    }
    if (out_port) {
        *out_port = sa.sin_port;
    }
}

int Socket_RecvFrom(int fd, void* buffer, int len, uint32_t* out_ip, uint16_t* out_port)
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    socklen_t sa_len = sizeof(sa);
    ssize_t n = recvfrom(fd, buffer, (size_t)(len < 0 ? 0 : len), 0, (sockaddr*)&sa, &sa_len);
    // The sender is written only when data arrived. An error comes back as recvfrom's own -1, not
    // mapped through Socket_ErrnoToCode.
    if (n > 0) {
        _socket_put_addr(sa, out_ip, out_port);
    }
    return (int)n;
}

int Socket_RecvFromWithDst(int fd, void* buffer, int len, uint32_t* out_ip, uint16_t* out_port,
                           uint32_t* out_dst)
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    iovec iov = {buffer, (size_t)(len < 0 ? 0 : len)};
    // Aligned so that CMSG_FIRSTHDR can read a header at its start.
    alignas(cmsghdr) char control[256];
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof(sa);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);

    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) {
        return -1;
    }
    // Unlike Socket_RecvFrom, the sender is written even for a 0-byte datagram.
    _socket_put_addr(sa, out_ip, out_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        // The destination comes only from IP_PKTINFO, which arrives only after
        // Socket_SetPktInfo(fd, 1). Otherwise out_dst is left as it was.
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && out_dst) {
            in_pktinfo info;
            // Copied out because CMSG_DATA need not be aligned for in_pktinfo.
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            *out_dst = info.ipi_addr.s_addr;
        }
    }
    return (int)n;
}

// ---- Connections

int Socket_Create(int domain, int type, int protocol, const char* /*file*/)
{
    // The file argument is not used.
    return socket(domain, type, protocol);
}

int Socket_Accept(int fd, struct sockaddr* address, socklen_t* address_len)
{
    sockaddr_in local;
    socklen_t local_len = sizeof(local);
    // A caller that does not want the peer address still gets one written, into a local.
    if (!address) {
        address = (sockaddr*)&local;
        address_len = &local_len;
    }
    int s = accept(fd, address, address_len);
    return s < 0 ? Socket_ErrnoToCode(errno) : s;
}

int Socket_Connect(int fd, uint32_t iph, uint16_t porth)
{
    // Takes host-order values. A zero ip or port makes no connection and returns 0.
    if (iph == 0 || porth == 0) {
        return 0;
    }
    sockaddr_in sa = _socket_addr(htonl(iph), htons(porth));
    if (connect(fd, (sockaddr*)&sa, sizeof(sa)) < 0) {
        return Socket_ErrnoToCode(errno);
    }
    return 0;
}

int Socket_ConnectNB(int fd, uint32_t iph, uint16_t porth)
{
    int r = Socket_Connect(fd, iph, porth);
    // A connection still in progress counts as success.
    return r == -11 ? 0 : r;
}

int Socket_Bind(int fd, uint32_t ip, uint16_t port)
{
    // ip and port are in network order; 0 and 0 bind to any address and a port the system picks.
    sockaddr_in sa = _socket_addr(ip, port);
    if (bind(fd, (sockaddr*)&sa, sizeof(sa)) < 0) {
        return _socket_fail("Socket_Bind", __LINE__);
    }
    return 0;
}

int Socket_Listen(int fd, uint32_t ip, uint16_t port, int backlog)
{
    // Set before bind so that a recently used port can be bound again. Its result is ignored.
    Socket_SetReuseAddr(fd, 1);
    if (Socket_Bind(fd, ip, port) < 0 || listen(fd, backlog) < 0) {
        return _socket_fail("Socket_Listen", __LINE__);
    }
    return 0;
}

int _Socket_TcpServer(uint32_t ip, uint16_t port, const char* file)
{
    int fd = Socket_Create(AF_INET, SOCK_STREAM, 0, file);
    if (fd < 0) {
        return _socket_fail("_Socket_TcpServer", __LINE__);
    }
    // Uses a backlog of 5. On failure the fd is closed and the error code is returned.
    int r = Socket_Listen(fd, ip, port, 5);
    if (r < 0) {
        Socket_Close(fd);
        return r;
    }
    return fd;
}

int _Socket_UdpServer(uint32_t ip, uint16_t port, const char* file)
{
    int fd = Socket_Create(AF_INET, SOCK_DGRAM, 0, file);
    // With ip and port both 0 the socket is returned unbound.
    if (fd < 0 || (ip == 0 && port == 0)) {
        return fd;
    }
    int r = Socket_Bind(fd, ip, port);
    if (r < 0) {
        Socket_Close(fd);
        return r;
    }
    return fd;
}

int _Socket_UdpClient(uint32_t iph, uint16_t porth, const char* file)
{
    int fd = Socket_Create(AF_INET, SOCK_DGRAM, 0, file);
    // Takes a host-order address. With either part 0 the socket is returned unconnected.
    if (fd < 0 || iph == 0 || porth == 0) {
        return fd;
    }
    int r = Socket_Connect(fd, iph, porth);
    if (r < 0) {
        Socket_Close(fd);
        return r;
    }
    return fd;
}

int _Socket_Pair(int type, int fds[2])
{
    // Creates a Unix-domain pair; fds receives both ends.
    if (socketpair(AF_UNIX, type, 0, fds) < 0) {
        return _socket_fail("_Socket_Pair", __LINE__);
    }
    return 0;
}

int Socket_Close(int fd)
{
    // Negative fds are skipped. close errors are not reported, so this always returns 0.
    if (fd >= 0) {
        close(fd);
    }
    return 0;
}

int Socket_Dup(int fd) { return dup(fd); }

// The fd is its own handle.
int Socket_GetFd(int fd) { return fd; }

// ---- Options

int Socket_SetOpt(int fd, int level, int name, const void* value, int length)
{
    // setsockopt's errno is kept, and the result is -1 or 0.
    return setsockopt(fd, level, name, value, (socklen_t)length) < 0 ? -1 : 0;
}

static int _socket_set_int(int fd, int level, int name, int value)
{
    // Passes the address of a local int, the size that integer options take.
    return Socket_SetOpt(fd, level, name, &value, sizeof(value));
}

int Socket_SetNonBlock(int fd, int on)
{
    // Read-modify-write, so the other status flags are kept.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0) {
        return _socket_fail("Socket_SetNonBlock", __LINE__);
    }
    return 0;
}

// Any non-zero on becomes 1. The result is dropped.
void Socket_SetNoDelay(int fd, int on) { _socket_set_int(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

int Socket_SetReuseAddr(int fd, int value) { return _socket_set_int(fd, SOL_SOCKET, SO_REUSEADDR, value); }

void Socket_SetReusePort(int fd, int value) { _socket_set_int(fd, SOL_SOCKET, SO_REUSEPORT, value); }

int Socket_SetLinger(int fd, int on, int seconds)
{
    // With on set and 0 seconds, close resets the connection instead of lingering.
    linger l = {on, seconds};
    return Socket_SetOpt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

int Socket_SetRecvBufSize(int fd, int size)
{
    if (_socket_set_int(fd, SOL_SOCKET, SO_RCVBUF, size) < 0) {
        return _socket_fail("Socket_SetRecvBufSize", __LINE__);
    }
    return 0;
}

int Socket_SetSendBufSize(int fd, int size)
{
    if (_socket_set_int(fd, SOL_SOCKET, SO_SNDBUF, size) < 0) {
        return _socket_fail("Socket_SetSendBufSize", __LINE__);
    }
    return 0;
}

int Socket_SetPktInfo(int fd, int on)
{
    // Returns setsockopt's own result. This must be on before Socket_RecvFromWithDst can report
    // destinations.
    return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
}

int Socket_Ioctl(int fd, unsigned long request, void* argument)
{
    if (ioctl(fd, request, argument) != 0) {
        return _socket_fail("Socket_Ioctl", __LINE__);
    }
    return 0;
}

// ---- Address queries

using _socket_name_func = int (*)(int, sockaddr*, socklen_t*);

// One query into a zeroed 128-byte address, so that a failure reads zeros.
static sockaddr_storage _socket_query(int fd, _socket_name_func query)
{
    sockaddr_storage ss;
    static_assert(sizeof(ss) == 128);
    memset(&ss, 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    // The result of query is not checked. A failure leaves the zeros, so callers read address 0,
    // port 0 and family 0.
    query(fd, (sockaddr*)&ss, &len);
    return ss;
}

static int _socket_get_addr(int fd, _socket_name_func query, bool host, uint32_t* out_ip,
                            uint16_t* out_port)
{
    sockaddr_storage ss = _socket_query(fd, query);
    sockaddr_in sa;
    // The first bytes are read as IPv4, whatever the family is.
    memcpy(&sa, &ss, sizeof(sa));
    // The H variants convert to host order; the plain ones keep network order.
    if (host) {
        sa.sin_addr.s_addr = ntohl(sa.sin_addr.s_addr);
        sa.sin_port = ntohs(sa.sin_port);
    }
    _socket_put_addr(sa, out_ip, out_port);
    // Always returns 0; a failure shows only as zero values.
    return 0;
}

int Socket_GetLocalAddr(int fd, uint32_t* out_ip, uint16_t* out_port)
{
    return _socket_get_addr(fd, getsockname, false, out_ip, out_port);
}

int Socket_GetPeerAddr(int fd, uint32_t* out_ip, uint16_t* out_port)
{
    return _socket_get_addr(fd, getpeername, false, out_ip, out_port);
}

int Socket_GetLocalAddrH(int fd, uint32_t* out_iph, uint16_t* out_porth)
{
    return _socket_get_addr(fd, getsockname, true, out_iph, out_porth);
}

int Socket_GetPeerAddrH(int fd, uint32_t* out_iph, uint16_t* out_porth)
{
    return _socket_get_addr(fd, getpeername, true, out_iph, out_porth);
}

uint16_t Socket_GetLocalPort(int fd)
{
    // Returns the port in host order, or 0 on failure or when the socket is unbound.
    uint16_t port = 0;
    Socket_GetLocalAddrH(fd, nullptr, &port);
    return port;
}

uint16_t Socket_GetFamily(int fd) { return _socket_query(fd, getsockname).ss_family; }

// ---- Address text

// The text test: four parts between three dots, each of at most three
// digits and, with three digits, not above 255. Empty parts pass the test
// (so "1.2.3." does); the converters below are stricter.
static bool _socket_is_ipv4(const char* s, int n)
{
    int dots = 0, digits = 0;
    char part[3];
    // The loop runs once past the end with a made-up '.', so the last part gets the same checks as
    // the others.
    for (int i = 0; i <= n; i++) {
        char c = i < n ? s[i] : '.';
        if (c == '.') {
            // Equal-length digit strings compare bytewise like numbers: "256" is above "255" and
            // fails, while "099" passes.
            if (digits == 3 && memcmp(part, "255", 3) > 0) {
                return false;
            }
            // Only real dots are counted, and a fourth one fails at once.
            if (i < n && ++dots > 3) {
                return false;
            }
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 3) {
            part[digits++] = c;
        } else {
            return false;
        }
    }
    return dots == 3;
}

bool Socket_IsIPv4Str(const char* text)
{
    return text && _socket_is_ipv4(text, (int)strlen(text));
}

bool Socket_IsIPv4StrN(const char* text, int length)
{
    // Lengths above 16 fail before the text is read.
    return text && length >= 0 && length <= 16 && _socket_is_ipv4(text, length);
}

// The one dotted-address reader of the library: exactly four decimal parts
// of 0-255, each of one to three digits. A leading zero is a decimal zero,
// never an octal prefix, so the zero-padded parts that listings print read
// back as the same address. Writes the address in host order.
static bool _socket_parse_dotted(const char* s, uint32_t* iph)
{
    uint32_t addr = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *s++ != '.') {
            return false;
        }
        int digits = 0;
        uint32_t v = 0;
        // At most three digits are read. A fourth digit is left in place and fails the next dot
        // test or the end test.
        while (*s >= '0' && *s <= '9' && digits < 3) {
            v = v * 10 + (uint32_t)(*s++ - '0');
            digits++;
        }
        if (digits == 0 || v > 255) {
            return false;
        }
        addr = (addr << 8) | v;
    }
    // Trailing text, such as a port, fails.
    if (*s != '\0') {
        return false;
    }
    *iph = addr;
    return true;
}

uint32_t Socket_InetAddr(const char* text)
{
    if (!text) {
        return 0;
    }
    uint32_t iph;
    // Null gives 0 and malformed text gives INADDR_NONE. Good text comes back in network order.
    return _socket_parse_dotted(text, &iph) ? htonl(iph) : INADDR_NONE;
}

uint32_t Socket_Ipv4StrToIph(const char* text) { return ntohl(Socket_InetAddr(text)); }

uint32_t Socket_Ipv4StrToIp(const char* text)
{
    uint32_t iph;
    // Both tests must pass; any failure gives 0.
    if (!Socket_IsIPv4Str(text) || !_socket_parse_dotted(text, &iph)) {
        return 0;
    }
    return htonl(iph);
}

char* Socket_IphToStr(uint32_t iph)
{
    in_addr a;
    a.s_addr = htonl(iph);
    // inet_ntoa returns a static buffer that the next call reuses, so copy the text before calling
    // again.
    return inet_ntoa(a);
}

char* Socket_IpToStr(uint32_t ip, char* buffer, int size)
{
    // ip is in network order. On failure the buffer is emptied, and a size of 0 or less leaves it
    // untouched.
    if (size > 0 && !inet_ntop(AF_INET, &ip, buffer, (socklen_t)size)) {
        buffer[0] = '\0';
    }
    return buffer;
}

int Socket_PtonAddr(int family, const char* text, SOCKET_PTON_ADDR* out)
{
    // The output is zeroed and the family set even when parsing fails.
    memset(out, 0, sizeof(*out));
    out->family = (uint16_t)family;
    if (!text || inet_pton(family, text, out->addr) != 1) {
        return -1;
    }
    return 0;
}

int Socket_PtonAddrN(int family, const char* text, int length, SOCKET_PTON_ADDR* out)
{
    // 46 characters plus the NUL fit in the 47 bytes. Longer input fails without copying.
    char copy[47];
    if (!text || length < 0 || length > 46) {
        return -1;
    }
    memcpy(copy, text, (size_t)length);
    copy[length] = '\0';
    return Socket_PtonAddr(family, copy, out);
}
