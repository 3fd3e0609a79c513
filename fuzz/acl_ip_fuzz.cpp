// Drives the access-list tools' IPv4 text helpers with fuzzed text:
// prefix/mask and address/mask parsing, address lists (which cut items off
// in place and must leave the text as it was) and prefix formatting into
// buffers of every size.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "acl_ip_utl.h"

namespace {

void Check(bool ok)
{
    if (!ok) {
        abort();
    }
}

void PrefixMask(const char* text)
{
    IP_ADDR_MASK p = {0x5A5A5A5A, 0x5A5A5A5A};
    if (IP_ParsePrefixMask(text, &p) != 0) {
        Check(p.addr == 0x5A5A5A5A && p.mask == 0x5A5A5A5A);
        return;
    }
    Check((p.addr & ~p.mask) == 0);
    Check((~p.mask & (~p.mask + 1)) == 0);   // ones then zeros
}

void AddrMask(const char* text)
{
    IP_ADDR_MASK p = {0x5A5A5A5A, 0x5A5A5A5A};
    if (IP_ParseAddrMask(text, &p) != 0) {
        Check(p.addr == 0x5A5A5A5A && p.mask == 0x5A5A5A5A);
    }
}

void Lists(const std::string& text, char sep, int max)
{
    std::string buf = text;
    std::vector<uint32_t> addrs(8, 0xDEADBEEF);
    int n = IP_ParseAddrList(buf.data(), sep, max, addrs.data());
    Check(n >= 0 && n <= max && buf == text);
    for (int i = n; i < 8; i++) {
        Check(addrs[i] == 0xDEADBEEF);
    }
    std::vector<IP_ADDR_MASK> pairs(8, IP_ADDR_MASK{0xDEADBEEF, 0xDEADBEEF});
    int m = IP_ParseAddrMaskList(buf.data(), sep, max, pairs.data());
    Check(m == n && buf == text);
}

void Prefix2Str(const uint8_t* data, size_t size)
{
    if (size < 9) {
        return;
    }
    IP_ADDR_MASK p;
    memcpy(&p.addr, data, 4);
    memcpy(&p.mask, data + 4, 4);
    int room = data[8] % 24;
    char buf[32];
    memset(buf, 'x', sizeof(buf));
    int rc = IP_Prefix2Str(&p, room, buf);
    Check(buf[room] == 'x' || room >= 32);
    if (rc >= 0) {
        Check(strlen(buf) < (size_t)room);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    std::string text((const char*)data, size);
    const char* c = text.c_str();
    PrefixMask(c);
    AddrMask(c);
    char sep = size > 0 ? (char)data[0] : ',';
    Lists(std::string(c), ',', 8);
    Lists(std::string(c), sep, size > 1 ? data[1] % 9 : 8);
    Prefix2Str(data, size);
    return 0;
}
