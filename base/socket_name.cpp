// Socket helpers: host names to IPv4 addresses. Kept in an object of its
// own so that only programs that resolve names link the C library's
// resolver (getaddrinfo), which a static program cannot use without the
// shared libraries of the glibc it was linked with.
#include "socket_utl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <strings.h>

uint32_t Socket_NameToIp(const char* name)
{
    if (!name) {
        return 0;
    }
    if (strcasecmp(name, "localhost") == 0) {
        return htonl(INADDR_LOOPBACK);
    }
    if (Socket_IsIPv4Str(name)) {
        return Socket_Ipv4StrToIp(name);
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) {
        return 0;
    }
    uint32_t ip = ((const struct sockaddr_in*)res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return ip;
}

uint32_t Socket_NameToIph(const char* name) { return ntohl(Socket_NameToIp(name)); }
