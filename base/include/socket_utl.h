// IPv4 socket wrappers for the relay, with one convention for addresses
// and ports and a small set of results (-11 try again, -31 peer closed);
// also the IPv4 text test and the host-name resolver of the parsers.
//
// Order of addresses and ports: functions that bind, listen or send to an
// address take it in network order; Socket_Connect, Socket_ConnectNB and
// _Socket_UdpClient take host order. Queries return network order unless
// their name ends in H (and Socket_GetLocalPort, which is host order).
// Every send of this module passes MSG_NOSIGNAL: a reset peer gives an
// error result, never SIGPIPE.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

// Parsed address of Socket_PtonAddr.
struct SOCKET_PTON_ADDR {
    uint16_t family;      // AF_INET or AF_INET6
    uint8_t addr[16];     // network order; 4 bytes used for AF_INET
};

int Socket_ErrnoToCode(int err);

// Reading and writing
int Socket_Recv(int fd, void* buffer, int len, int flags);
int Socket_Read(int fd, void* buffer, int len, int flags);
int Socket_ReadEx(int fd, void* buffer, int len, int* out_count, int flags);
int Socket_Send(int fd, const void* buffer, int len, int flags);
int Socket_Write(int fd, const void* buffer, int len, int flags);
int Socket_SendStr(int fd, const char* text, int flags);
int Socket_WriteUntilFinish(int fd, const void* data, int len, int flags);
int Socket_SendTo(int fd, const void* buffer, int len, uint32_t ip, uint16_t port);
int Socket_RecvFrom(int fd, void* buffer, int len, uint32_t* out_ip, uint16_t* out_port);
int Socket_RecvFromWithDst(int fd, void* buffer, int len, uint32_t* out_ip, uint16_t* out_port,
                           uint32_t* out_dst);

// Connections
int Socket_Create(int domain, int type, int protocol, const char* file);
int Socket_Accept(int fd, struct sockaddr* address, socklen_t* address_len);
int Socket_Connect(int fd, uint32_t iph, uint16_t porth);
int Socket_ConnectNB(int fd, uint32_t iph, uint16_t porth);
int Socket_Bind(int fd, uint32_t ip, uint16_t port);
int Socket_Listen(int fd, uint32_t ip, uint16_t port, int backlog);
int _Socket_TcpServer(uint32_t ip, uint16_t port, const char* file);
int _Socket_UdpServer(uint32_t ip, uint16_t port, const char* file);
int _Socket_UdpClient(uint32_t iph, uint16_t porth, const char* file);
int _Socket_Pair(int type, int fds[2]);
int Socket_Close(int fd);
int Socket_Dup(int fd);
int Socket_GetFd(int fd);

// Options
int Socket_SetOpt(int fd, int level, int name, const void* value, int length);
// 0, or -1 with the error record set when the flags cannot be read or set.
int Socket_SetNonBlock(int fd, int on);
void Socket_SetNoDelay(int fd, int on);
int Socket_SetReuseAddr(int fd, int value);
void Socket_SetReusePort(int fd, int value);
int Socket_SetLinger(int fd, int on, int seconds);
int Socket_SetRecvBufSize(int fd, int size);
int Socket_SetSendBufSize(int fd, int size);
int Socket_SetPktInfo(int fd, int on);
int Socket_Ioctl(int fd, unsigned long request, void* argument);

// Address queries; out-parameters may be NULL; all return 0
int Socket_GetLocalAddr(int fd, uint32_t* out_ip, uint16_t* out_port);
int Socket_GetPeerAddr(int fd, uint32_t* out_ip, uint16_t* out_port);
int Socket_GetLocalAddrH(int fd, uint32_t* out_iph, uint16_t* out_porth);
int Socket_GetPeerAddrH(int fd, uint32_t* out_iph, uint16_t* out_porth);
uint16_t Socket_GetLocalPort(int fd);
uint16_t Socket_GetFamily(int fd);

// Address text
bool Socket_IsIPv4Str(const char* text);
bool Socket_IsIPv4StrN(const char* text, int length);
uint32_t Socket_InetAddr(const char* text);
uint32_t Socket_Ipv4StrToIph(const char* text);
uint32_t Socket_Ipv4StrToIp(const char* text);
char* Socket_IphToStr(uint32_t iph);
char* Socket_IpToStr(uint32_t ip, char* buffer, int size);
uint32_t Socket_NameToIp(const char* name);
uint32_t Socket_NameToIph(const char* name);
int Socket_PtonAddr(int family, const char* text, SOCKET_PTON_ADDR* out);
int Socket_PtonAddrN(int family, const char* text, int length, SOCKET_PTON_ADDR* out);
