// Drives the option-text parsers with fuzzed text: IPv4 prefixes,
// address:port pairs, host:port splits, protocol names and numbers, and
// the range and hex-prefix elements. Whatever a parser accepts must read
// back the same when printed in the canonical form.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "lstr_utl.h"
#include "num_list.h"
#include "sprintf_utl.h"

namespace {

// Aborting turns any broken rule into a crash that the fuzzer records.
void Check(bool ok)
{
    if (!ok) {
        abort();
    }
}

std::string Dotted(uint32_t a)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
    return buf;
}

void Prefix(const char* text)
{
    // These sentinels let a failed parse be checked for leaving its output untouched.
    IP_PREFIX p = {0x5A5A5A5A, 99};
    if (IP_ParseIpPrefix(text, &p) != 0) {
        Check(p.addr == 0x5A5A5A5A && p.len == 99);
        return;
    }
    Check(p.len <= 32);
    // Address bits below the prefix must be clear: for len 24 the mask 0xFFFFFFFF >> 24 = 0xFF
    // must be zero in addr. Len 32 is tested first because shifting a 32-bit value by 32 is
    // undefined.
    Check(p.len == 32 || (p.addr & (0xFFFFFFFFu >> p.len)) == 0);
    std::string again = Dotted(p.addr) + "/" + std::to_string(p.len);
    IP_PREFIX q;
    Check(IP_ParseIpPrefix(again.c_str(), &q) == 0 && q.addr == p.addr && q.len == p.len);
}

void Port(const char* text)
{
    IP_PORT p = {0x5A5A5A5A, 999};
    if (IP_ParseIpPort(text, &p) != 0) {
        Check(p.addr == 0x5A5A5A5A && p.port == 999);
        return;
    }
    std::string again = Dotted(p.addr) + ":" + std::to_string(p.port);
    IP_PORT q;
    Check(IP_ParseIpPort(again.c_str(), &q) == 0 && q.addr == p.addr && q.port == p.port);
}

void HostPort(const char* text)
{
    std::string buf = text;
    char* host = nullptr;
    uint16_t port = 4242;
    // The split works on a copy. A failure must leave host, port and the copy's text as they were,
    // while a success returns a host lying inside the copy.
    if (IP_SplitHostPort(buf.data(), &host, &port) != 0) {
        Check(host == nullptr && port == 4242 && buf == text);
        return;
    }
    Check(host >= buf.data() && host + strlen(host) <= buf.data() + buf.size());
    if (!strchr(text, ':')) {
        Check(port == 4242);
    }
}

void Protocol(const char* text)
{
    int proto = IP_ParseProtocol(text);
    size_t len = strlen(text);
    // Only non-numeric text accepted as a protocol 0..255 is checked to map back to the same name,
    // compared ignoring case.
    if (proto >= 0 && proto <= 255 && !VORN_IsNumStr(text, (int)len)) {
        Check(strcasecmp(IP_ProtocolName(proto), text) == 0);
    }
    std::string buf = text;
    // Names are replaced in place, so the result must never be longer than the text.
    Check(IP_ReplaceProtocolNames(buf.data()) == 0);
    Check(strlen(buf.c_str()) <= len);
}

void Ranges(const uint8_t* data, size_t size)
{
    // Taking the raw bytes with their length lets the element parsers see bytes past an embedded
    // NUL.
    LSTR s = {(const char*)data, (uint32_t)size};
    uint32_t low = 0, high = 0;
    if (NumList_ParseElement(&s, &low, &high) == 0) {
        Check(low <= high);
    }
    uint64_t value = 0;
    uint8_t len = 0;
    if (NumList_ParseHexPrefix(&s, &value, &len) == 0) {
        Check(len <= 64);
    }
    NUM_LIST list;
    NumList_Init(&list);
    NumList_ParseList(&list, &s);
    NumList_Merge(&list);
    const NUM_RANGE* prev = nullptr;
    for (DLIST_NODE* n = DLIST_First(&list); n; n = DLIST_Next(&list, n)) {
        const NUM_RANGE* r = reinterpret_cast<const NUM_RANGE*>(n);
        Check(r->low <= r->high);
        // After merging, ranges must be ascending, disjoint and not adjacent: 1-3 followed by 4-5
        // would have to be one range 1-5, so each low exceeds the previous high plus one.
        Check(!prev || r->low > prev->high + 1);
        prev = r;
    }
    NumList_Clear(&list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    std::string text((const char*)data, size);  // C-string parsers stop at a NUL
    Prefix(text.c_str());
    Port(text.c_str());
    HostPort(text.c_str());
    Protocol(text.c_str());
    Ranges(data, size);
    return 0;
}
