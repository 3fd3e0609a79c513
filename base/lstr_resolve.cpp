// IP text parsing: host:port text resolved to an address. In an object of
// its own so that only programs that resolve names link the resolver.
#include "lstr_utl.h"

#include "err_utl.h"
#include "socket_utl.h"

// lstr_utl.cpp: dotted IPv4 text to a host-order address.
bool _lstr_dotted_to_iph(const char* text, uint32_t* iph);

int IP_ResolveHostPort(char* text, IP_PORT* out)
{
    char* host;
    uint16_t port = 0;
    int rc = IP_SplitHostPort(text, &host, &port);
    if (rc != 0) {
        return rc;
    }
    uint32_t addr = 0;
    if (*host) {
        // The resolver answers 0 for a name it cannot resolve; only the
        // written address 0.0.0.0 really means 0.
        addr = Socket_NameToIph(host);
        uint32_t zero;
        if (addr == 0 && !(_lstr_dotted_to_iph(host, &zero) && zero == 0)) {
            return ERR_BAD_PARAMS;
        }
    }
    out->addr = addr;
    out->port = port;
    return 0;
}
