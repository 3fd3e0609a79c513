// Drives the option parser with fuzzed word vectors (the input split at NUL
// bytes) over an array holding every value type as option and parameter,
// then builds the usage text. Checks that a String value always points
// into one of the typed words, and that a number never lands in a field
// narrower than itself.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "getopt2_utl.h"
#include "lstr_utl.h"

namespace {

// One target per option and parameter. The struct is zeroed before parsing, so any field no option
// sets stays a null pointer or 0, and the checks after parsing pass for it.
struct Vars {
    const char* s1;
    const char* s2;
    uint32_t u32;
    uint8_t b;
    GETOPT2_RANGE range;
    uint8_t mac[6];
    uint32_t ip4;
    uint8_t ip6[16];
    IP_PREFIX prefix;
    IP_PORT ip_port;
    uint32_t protocol;
    uint64_t hex;
    GETOPT2_HEX_PREFIX hex_prefix;
    uint32_t param_u32;
    const char* param_s;
    uint32_t port;
    uint64_t dscp;
};

// A null pointer counts as inside, since an option that was not given leaves its target null. The
// upper bound includes w.data() + w.size(), the word's terminating NUL, so a value pointing just
// past a word's last character (an empty tail) is accepted.
bool _points_into(const char* p, const std::vector<std::string>& words)
{
    if (!p) {
        return true;
    }
    for (const auto& w : words) {
        if (p >= w.data() && p <= w.data() + w.size()) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The word list starts with "cmd" so the fuzzed bytes become arguments after a command name.
    // For example, input "-u\0005" gives {"cmd", "-u", "5"}, capped at 64 words.
    std::vector<std::string> words{"cmd"};
    std::string cur;
    for (size_t i = 0; i < size && words.size() < 64; i++) {
        if (data[i] == 0) {
            words.push_back(cur);
            cur.clear();
        } else {
            cur += (char)data[i];
        }
    }
    // The last piece is pushed even when empty. Input ending in NUL therefore gives a trailing
    // empty word, and empty input gives {"cmd", ""}.
    words.push_back(cur);
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    Vars v;
    memset(&v, 0, sizeof(v));
    // Besides one entry per value type, the table holds entries the parser must cope with: a
    // switch with no target, bit-width limits, a hidden option whose letter is '-', and an unknown
    // type code. The empty entry ends the table.
    GETOPT2_OPT opts[] = {
        {'O', 'n', "instance", GETOPT2_V_STRING, &v.s1, "instance name", 0},
        {'o', 'u', "u32", GETOPT2_V_U32, &v.u32, "u32", 0},
        {'o', 'b', "bool", GETOPT2_V_BOOL, &v.b, "bool", 0},
        {'o', 'r', "range", GETOPT2_V_RANGE, &v.range, "range", 0},
        {'o', 'm', "mac", GETOPT2_V_MAC, &v.mac, "mac", 0},
        {'o', '4', "ip4", GETOPT2_V_IPV4, &v.ip4, "ipv4", 0},
        {'o', '6', "ip6", GETOPT2_V_IPV6, &v.ip6, "ipv6", 0},
        {'o', 'p', "prefix", GETOPT2_V_IP_PREFIX, &v.prefix, "ip/prefix", 0},
        {'o', 'i', "ipport", GETOPT2_V_IP_PORT, &v.ip_port, "ip:port", 0},
        {'o', 't', "proto", GETOPT2_V_IP_PROTOCOL, &v.protocol, "protocol", 0},
        {'o', 'x', "hex", GETOPT2_V_HEX, &v.hex, "hex", 0},
        {'o', 'h', "hexprefix", GETOPT2_V_HEX_PREFIX, &v.hex_prefix, "hex/prefix", 0},
        {'o', 'd', "dropall", 0, nullptr, "switch", 0},
        {'o', 'w', "port", GETOPT2_V_U32, &v.port, "16-bit field", GETOPT2_OPT_BITS(16)},
        {'o', 'y', "dscp", GETOPT2_V_HEX, &v.dscp, "8-bit field", GETOPT2_OPT_BITS(8)},
        {'o', '-', "other", GETOPT2_V_STRING, &v.s2, "letter '-'", GETOPT2_OPT_HIDDEN},
        {'o', 'z', "bad", 0x999, &v.u32, "no such type", 0},
        {'P', 0, "slot", GETOPT2_V_U32, &v.param_u32, "slot", 0},
        {'p', 0, "name", GETOPT2_V_STRING, &v.param_s, "name", 0},
        {},
    };
    getopt2_ParseCmdParam((int)words.size(), argv.data(), opts);
    if (!_points_into(v.s1, words) || !_points_into(v.s2, words) || !_points_into(v.param_s, words)) {
        abort();
    }
    // GETOPT2_OPT_BITS(16) and (8) must keep port at or below 0xffff and dscp at or below 0xff,
    // and a bool target may only become 0 or 1.
    if (v.port > 0xffff || v.dscp > 0xff || v.b > 1) {
        abort();
    }
    getopt2_IsOptSet(opts, 'd', "dropall");
    char help[1024];
    // The help text goes into a fixed 1024-byte buffer. strnlen finding no NUL inside it would
    // mean the builder ran past its size.
    getopt2_BuildHelp(opts, help, sizeof(help));
    if (strnlen(help, sizeof(help)) >= sizeof(help)) {
        abort();
    }
    return 0;
}
