// Socket helpers.
#include "socket_utl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <strings.h>

#include "txt_utl.h"

// The text test: four parts between three dots, each of at most three
// digits and, with three digits, not above 255. Empty parts pass the test
// (so "1.2.3." does); the converters below are stricter.
static bool _socket_is_ipv4(const char* s, int n)
{
    int dots = 0, digits = 0;
    char part[3];
    for (int i = 0; i <= n; i++) {
        char c = i < n ? s[i] : '.';
        if (c == '.') {
            if (digits == 3 && memcmp(part, "255", 3) > 0) {
                return false;
            }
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
        while (*s >= '0' && *s <= '9' && digits < 3) {
            v = v * 10 + (uint32_t)(*s++ - '0');
            digits++;
        }
        if (digits == 0 || v > 255) {
            return false;
        }
        addr = (addr << 8) | v;
    }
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
    return _socket_parse_dotted(text, &iph) ? htonl(iph) : INADDR_NONE;
}

uint32_t Socket_Ipv4StrToIph(const char* text) { return ntohl(Socket_InetAddr(text)); }

uint32_t Socket_Ipv4StrToIp(const char* text)
{
    uint32_t iph;
    if (!Socket_IsIPv4Str(text) || !_socket_parse_dotted(text, &iph)) {
        return 0;
    }
    return htonl(iph);
}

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
