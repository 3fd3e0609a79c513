// The failures that every program meets through the tool frame, as one
// table over all fifteen programs: a map that refuses writes (frozen), an
// instance whose map is not pinned (or whose name is refused), and a map
// pinned with another record layout. Each row runs one command on a fresh
// instance; what it prints and its exit status are compared, and no map of
// the instance may change.
#include <gtest/gtest.h>

#include <linux/bpf.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "bpf_fixture.h"
#include "run_program.h"
#include "temp_dir.h"
#include "tool_steps.h"

using tarn_test::BpfInstance;
using tarn_test::Bytes;
using tarn_test::WithInstance;

namespace {

// A map as a row pins it, with entries written before the command runs.
struct PinnedMap {
    // The name the map is pinned under in the instance, which is also the name the program opens.
    const char* name;
    uint32_t type;
    uint32_t key_size;
    uint32_t value_size;
    uint32_t entries;
    // Flags passed when the map is created; the LPM trie and the flowmatch rule hash use
    // BPF_F_NO_PREALLOC.
    uint32_t flags;
    // Key and value bytes written after the map is created and before it is frozen, because a
    // frozen map would refuse these writes too.
    std::vector<std::pair<Bytes, Bytes>> seeds;
};

// One row of the table: a program, the maps pinned for it, one command, and the exact stdout,
// stderr and status expected.
struct Case {
    const char* what;
    const char* program;
    std::vector<PinnedMap> maps;   // pinned for the row; none: the instance has no maps
    bool freeze;                 // the maps refuse every write
    std::vector<std::string> args;
    std::string out;
    std::string err;             // "{I}": the instance
    // The exit status as RunProgram reports it. Some rows write it as 256 minus a number: 224 for
    // a layout mismatch and 243 for a refused instance name.
    int status;
    bool err_part = false;       // err is a part of what is printed (a record of the frame's own line)
};

// The layouts the programs expect.
PinnedMap Array(const char* name, uint32_t value_size) { return {name, BPF_MAP_TYPE_ARRAY, 4, value_size, 1, 0, {}}; }
// 64 entries is room enough for what any row writes. The key and value sizes vary so the foreign
// rows can pin a wrong layout.
PinnedMap Hash(const char* name, uint32_t key_size, uint32_t value_size, uint32_t flags = 0)
{
    return {name, BPF_MAP_TYPE_HASH, key_size, value_size, 64, flags, {}};
}

// Builds the bytes low first by shifting, so the result does not depend on host byte order; e.g.
// U32(0x10003) is 03 00 01 00.
Bytes U32(uint32_t v) { return Bytes{(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

// A host list key: prefix length, then the host reversed.
Bytes HostKey(uint32_t prefix_len, const std::string& reversed)
{
    // The 4-byte prefix length is followed by the host characters, then zero padding up to 260,
    // the key size the white-list trie is created with. E.g. HostKey(24, "cb.") is 18 00 00 00,
    // then 'c' 'b' '.', then 253 zeros.
    Bytes k = U32(prefix_len);
    k.insert(k.end(), reversed.begin(), reversed.end());
    k.resize(260, 0);
    return k;
}

// The stderr line a program prints when the write to a frozen map is refused.
const std::string kCantUpdate = "Can't update map\n";

// "{I}" stays in the text and is replaced with the instance name only when the row runs, since
// each row has a fresh instance.
std::string Unpinned(const std::string& map) { return tarn_test::OpenMapFailure("{I}", map); }

// The first size pair is what is pinned and the second is what the program expects; e.g.
// Layout(kPps, 4, 8, 4, 16) is an 8-byte value where 16 bytes are expected.
std::string Layout(const std::string& map, uint32_t key, uint32_t value, uint32_t want_key, uint32_t want_value)
{
    return "ErrInfo: Map {I}:" + map + " has key size " + std::to_string(key) + " value size " +
           std::to_string(value) + ", expected key size " + std::to_string(want_key) + " value size " +
           std::to_string(want_value) + " \r\n";
}

using Snapshot = std::vector<std::pair<Bytes, Bytes>>;

// Collects every key and value of the row's maps in the order the keys come back. Comparing the
// result before and after the command catches any added, removed or changed entry. A row with no
// maps gives an empty snapshot, so the check passes trivially.
Snapshot Dump(const BpfInstance& inst, const std::vector<PinnedMap>& maps)
{
    Snapshot all;
    for (const PinnedMap& m : maps) {
        for (const Bytes& key : inst.Keys(m.name)) {
            all.emplace_back(key, inst.Value(m.name, key.data()));
        }
    }
    return all;
}

}  // namespace

TEST(ToolFramePrograms, FrozenUnpinnedAndForeignMaps)
{
    TARN_REQUIRE_BPF();
    // The frozen tarn_lua row needs a readable script, so that its failure comes from the refused
    // map write and not from reading the file.
    tarn_test::TempDir scripts("lua");
    ASSERT_TRUE(scripts.ok());
    const std::string script = scripts / "a.lua";
    tarn_test::WriteText(script, "return 1\n");

    // Map names as the programs pin them; the rows below refer to them by these constants.
    constexpr char kDscp[] = "g_tarn_dscp_cfg";
    constexpr char kPps[] = "g_tarn_pps_limit_cfg";
    constexpr char kSetret[] = "g_tarn_setret_cfg";
    constexpr char kLua[] = "g_tarn_lua_cfg";
    constexpr char kProto[] = "g_tarn_traffic_ip_proto_rule";
    constexpr char kIp[] = "g_tarn_traffic_ip_rule";
    constexpr char kPort[] = "g_tarn_traffic_port_rule";
    constexpr char kVni[] = "g_tarn_traffic_vni_rule";
    constexpr char kWhite[] = "g_tarn_urlfilter_white_tbl";
    constexpr char kBlack[] = "g_tarn_urlfilter_black_tbl";
    constexpr char kAcl[] = "g_tarn_ipacl_tbl";
    constexpr char kAclStats[] = "g_tarn_ipacl_statistics";
    constexpr char kBitmatch[] = "g_tarn_ipacl_bitmatch_tbl";
    constexpr char kFlowCfg[] = "g_tarn_flowmatch_cfg";
    constexpr char kFlowRules[] = "g_tarn_flowmatch_tbl";
    constexpr char kHalvo[] = "g_tarn_halvo_cfg";

    // The pps map with 8-byte values instead of 16. The seeded entry makes the snapshot non-empty,
    // so the check proves the refused set left it alone.
    PinnedMap pps_other = Array(kPps, 8);
    pps_other.seeds = {{U32(0), Bytes{0x77, 0, 0, 0, 0, 0, 0, 0}}};
    // A trie with 260-byte keys and 4-byte values, seeded with two hosts. The frozen show row
    // expects them listed as "a.bc" and "*.bc", and the other white-list rows must leave both
    // entries in place.
    PinnedMap white = {kWhite, BPF_MAP_TYPE_LPM_TRIE, 260, 4, 64, BPF_F_NO_PREALLOC, {}};
    white.seeds = {{HostKey(32, "cb.a"), U32(4)}, {HostKey(24, "cb."), U32(0x10003)}};
    // One config array and one rule hash shared by the flowmatch rows; the foreign rows pin the
    // rule hash with 4096-byte values instead of 4228.
    const PinnedMap flow_cfg = Array(kFlowCfg, 64);
    const PinnedMap flow_rules = Hash(kFlowRules, 52, 4228, BPF_F_NO_PREALLOC);

    // Frozen rows whose command only reads still succeed with status 0 and print the fresh,
    // zero-filled record, e.g. " pps-limit: unlimit". The urlfilter rows for list "b" pin only the
    // frozen white list, so the missing black map is reported before anything else is tried. The
    // ipacl statistics show reports the statistics map as missing. The frozen flowmatch writes
    // fail with status 255 and print nothing. The "../{I}" row expects its name refused with
    // status 243.
    const std::vector<Case> kCases = {
        // tarn_dscp
        {"frozen", "tarn_dscp", {Array(kDscp, 2)}, true, {"set", "-n", "{I}", "-d", "fe"}, "", kCantUpdate, 255},
        {"unpinned", "tarn_dscp", {}, false, {"set", "-n", "{I}", "-d", "fe"}, "", Unpinned(kDscp), 255},
        {"unpinned", "tarn_dscp", {}, false, {"show", "-n", "{I}"}, "", Unpinned(kDscp), 255},
        {"foreign", "tarn_dscp", {Array(kDscp, 4)}, false, {"set", "-n", "{I}", "-d", "fe"}, "",
         Layout(kDscp, 4, 4, 4, 2), 224, true},
        // tarn_pps_limit
        {"frozen", "tarn_pps_limit", {Array(kPps, 16)}, true, {"set", "-n", "{I}", "-d"}, "", kCantUpdate, 255},
        {"frozen", "tarn_pps_limit", {Array(kPps, 16)}, true, {"show", "-n", "{I}"}, " pps-limit: unlimit\n", "", 0},
        {"unpinned", "tarn_pps_limit", {}, false, {"set", "-n", "{I}", "-l", "5"}, "", Unpinned(kPps), 255},
        {"unpinned", "tarn_pps_limit", {}, false, {"show", "-n", "{I}"}, "", Unpinned(kPps), 255},
        {"foreign", "tarn_pps_limit", {pps_other}, false, {"set", "-n", "{I}", "-d"}, "", Layout(kPps, 4, 8, 4, 16),
         224, true},
        // tarn_setret
        {"frozen", "tarn_setret", {Array(kSetret, 4)}, true, {"set", "-n", "{I}", "-a", "1"}, "", kCantUpdate, 255},
        {"frozen", "tarn_setret", {Array(kSetret, 4)}, true, {"show", "-n", "{I}"}, "action:0 \n", "", 0},
        {"unpinned", "tarn_setret", {}, false, {"set", "-n", "{I}", "-a", "1"}, "", Unpinned(kSetret), 255},
        {"unpinned", "tarn_setret", {}, false, {"show", "-n", "{I}"}, "", Unpinned(kSetret), 255},
        // tarn_lua: the map is opened before the file is read
        {"frozen", "tarn_lua", {Array(kLua, 4100)}, true, {"load", "file", "-n", "{I}", "-f", script}, "",
         kCantUpdate, 255},
        {"unpinned", "tarn_lua", {}, false, {"load", "file", "-n", "{I}", "-f", "/nonexistent"}, "", Unpinned(kLua),
         255},
        // tarn_traffic_ip_proto: without the map the protocol is never looked at
        {"frozen", "tarn_traffic_ip_proto", {Hash(kProto, 1, 4)}, true, {"add", "rule", "-n", "{I}", "-p", "6"}, "",
         kCantUpdate, 255},
        {"unpinned", "tarn_traffic_ip_proto", {}, false, {"add", "rule", "-n", "{I}", "-p", "300"}, "",
         Unpinned(kProto), 255},
        {"unpinned", "tarn_traffic_ip_proto", {}, false, {"add", "rule", "-n", "{I}", "-p", "17"}, "",
         Unpinned(kProto), 255},
        {"unpinned", "tarn_traffic_ip_proto", {}, false, {"show", "rule", "-n", "{I}"}, "", Unpinned(kProto), 255},
        {"foreign", "tarn_traffic_ip_proto", {Hash(kProto, 1, 1)}, false, {"add", "rule", "-n", "{I}", "-p", "6"}, "",
         Layout(kProto, 1, 1, 1, 4), 224, true},
        // tarn_traffic_ip
        {"frozen", "tarn_traffic_ip", {Hash(kIp, 8, 4)}, true,
         {"add", "rule", "-n", "{I}", "-a", "10.0.0.0/8", "-s", "1"}, "", kCantUpdate, 255},
        {"frozen", "tarn_traffic_ip", {Hash(kIp, 8, 4)}, true, {"show", "rule", "-n", "{I}"}, "", "", 0},
        {"unpinned", "tarn_traffic_ip", {}, false, {"add", "rule", "-n", "{I}", "-a", "10.0.0.0/8", "-s", "1"}, "",
         Unpinned(kIp), 255},
        {"unpinned", "tarn_traffic_ip", {}, false, {"show", "rule", "-n", "{I}"}, "", Unpinned(kIp), 255},
        {"misnamed", "tarn_traffic_ip", {}, false, {"show", "rule", "-n", "../{I}"}, "",
         "ErrInfo: Bad instance name '../{I}' \r\n", 256 - 13, true},
        {"foreign", "tarn_traffic_ip", {Hash(kIp, 4, 4)}, false,
         {"add", "rule", "-n", "{I}", "-a", "10.0.0.0/8", "-s", "1"}, "", Layout(kIp, 4, 4, 8, 4), 224, true},
        // tarn_traffic_port
        {"frozen", "tarn_traffic_port", {Hash(kPort, 2, 4)}, true, {"add", "rule", "-n", "{I}", "-p", "80", "-s", "1"},
         "", kCantUpdate, 255},
        {"unpinned", "tarn_traffic_port", {}, false, {"add", "rule", "-n", "{I}", "-p", "80", "-s", "1"}, "",
         Unpinned(kPort), 255},
        {"unpinned", "tarn_traffic_port", {}, false, {"show", "rule", "-n", "{I}"}, "", Unpinned(kPort), 255},
        {"foreign", "tarn_traffic_port", {Hash(kPort, 4, 4)}, false, {"show", "rule", "-n", "{I}"}, "",
         Layout(kPort, 4, 4, 2, 4), 224, true},
        // tarn_traffic_vni
        {"frozen", "tarn_traffic_vni", {Hash(kVni, 4, 4)}, true, {"add", "rule", "-n", "{I}", "-v", "7", "-s", "7"},
         "", kCantUpdate, 255},
        {"unpinned", "tarn_traffic_vni", {}, false, {"add", "rule", "-n", "{I}", "-v", "7", "-s", "7"}, "",
         Unpinned(kVni), 255},
        {"unpinned", "tarn_traffic_vni", {}, false, {"show", "rule", "-n", "{I}"}, "", Unpinned(kVni), 255},
        {"foreign", "tarn_traffic_vni", {Hash(kVni, 3, 4)}, false, {"add", "rule", "-n", "{I}", "-v", "7", "-s", "7"},
         "", Layout(kVni, 3, 4, 4, 4), 224, true},
        // tarn_urlfilter: only the white list is pinned, with two entries
        {"frozen", "tarn_urlfilter", {white}, true, {"add", "-n", "{I}", "-l", "w", "-H", "x.bc"}, "", kCantUpdate,
         255},
        {"frozen", "tarn_urlfilter", {white}, true, {"delete", "-n", "{I}", "-l", "w", "-H", "a.bc"}, "", "", 255},
        {"frozen: the list is not cleared, and says so", "tarn_urlfilter", {white}, true,
         {"clear", "-n", "{I}", "-l", "w"}, "", kCantUpdate, 255},
        {"frozen", "tarn_urlfilter", {white}, true, {"show", "-n", "{I}", "-l", "w"}, "a.bc \n*.bc \n", "", 0},
        {"unpinned list", "tarn_urlfilter", {white}, true, {"add", "-n", "{I}", "-l", "b", "-H", "a.bc"}, "",
         Unpinned(kBlack), 255},
        {"unpinned list", "tarn_urlfilter", {white}, true, {"show", "-n", "{I}", "-l", "b"}, "", Unpinned(kBlack),
         255},
        {"unpinned list", "tarn_urlfilter", {white}, true, {"delete", "-n", "{I}", "-l", "b", "-H", "a.bc"}, "",
         Unpinned(kBlack), 255},
        {"unpinned list", "tarn_urlfilter", {white}, true, {"clear", "-n", "{I}", "-l", "b"}, "", Unpinned(kBlack),
         255},
        {"foreign", "tarn_urlfilter", {{kWhite, BPF_MAP_TYPE_LPM_TRIE, 64, 4, 64, BPF_F_NO_PREALLOC, {}}}, false,
         {"add", "-n", "{I}", "-l", "w", "-H", "a.bc"}, "", Layout(kWhite, 64, 4, 260, 4), 224, true},
        // tarn_ipacl
        {"frozen", "tarn_ipacl", {Array(kAcl, 7176)}, true, {"add", "-n", "{I}", "-a", "1"}, "", kCantUpdate, 255},
        {"frozen", "tarn_ipacl", {Array(kAcl, 7176)}, true, {"clear", "-n", "{I}"}, "", kCantUpdate, 255},
        {"unpinned", "tarn_ipacl", {}, false, {"add", "-n", "{I}", "-a", "1"}, "", Unpinned(kAcl), 255},
        {"unpinned", "tarn_ipacl", {}, false, {"show", "statistics", "-n", "{I}"}, "", Unpinned(kAclStats), 255},
        // tarn_ipacl_bitmatch (its 2- and 4-bit builds share the frame and the code)
        {"frozen", "tarn_ipacl_bitmatch", {Array(kBitmatch, 426120)}, true, {"add", "-n", "{I}", "-a", "1"}, "",
         kCantUpdate, 255},
        {"frozen", "tarn_ipacl_bitmatch", {Array(kBitmatch, 426120)}, true, {"clear", "-n", "{I}"}, "", kCantUpdate,
         255},
        {"unpinned", "tarn_ipacl_bitmatch", {}, false, {"add", "-n", "{I}", "-a", "1"}, "", Unpinned(kBitmatch), 255},
        {"unpinned", "tarn_ipacl_bitmatch", {}, false, {"show", "-n", "{I}"}, "", Unpinned(kBitmatch), 255},
        // tarn_flowmatch: failed writes and deletes print nothing
        {"frozen", "tarn_flowmatch", {flow_cfg, flow_rules}, true, {"config", "-n", "{I}", "--sip", "255.0.0.0"}, "",
         "", 255},
        {"frozen", "tarn_flowmatch", {flow_cfg, flow_rules}, true, {"show", "config", "-n", "{I}"}, "", "", 0},
        {"frozen", "tarn_flowmatch", {flow_cfg, flow_rules}, true, {"add", "rule", "-n", "{I}", "--action", "pass"},
         "", "", 255},
        {"frozen", "tarn_flowmatch", {flow_cfg, flow_rules}, true, {"del", "rule", "-n", "{I}"}, "", "", 255},
        {"frozen", "tarn_flowmatch", {flow_cfg, flow_rules}, true, {"show", "rule", "-n", "{I}"}, "", "", 0},
        {"unpinned", "tarn_flowmatch", {}, false, {"config", "-n", "{I}"}, "", Unpinned(kFlowCfg), 255},
        {"unpinned", "tarn_flowmatch", {}, false, {"show", "config", "-n", "{I}"}, "", Unpinned(kFlowCfg), 255},
        {"unpinned", "tarn_flowmatch", {}, false, {"add", "rule", "-n", "{I}", "--action", "pass"}, "",
         Unpinned(kFlowCfg), 255},
        {"unpinned", "tarn_flowmatch", {}, false, {"del", "rule", "-n", "{I}"}, "", Unpinned(kFlowCfg), 255},
        {"unpinned", "tarn_flowmatch", {}, false, {"del", "all-rule", "-n", "{I}"}, "", Unpinned(kFlowRules), 255},
        {"unpinned", "tarn_flowmatch", {}, false, {"show", "rule", "-n", "{I}"}, "", Unpinned(kFlowRules), 255},
        {"unpinned rules", "tarn_flowmatch", {flow_cfg}, false, {"add", "rule", "-n", "{I}", "--action", "set"}, "",
         Unpinned(kFlowRules), 255},
        {"foreign", "tarn_flowmatch", {flow_cfg, Hash(kFlowRules, 52, 4096, BPF_F_NO_PREALLOC)}, false,
         {"add", "rule", "-n", "{I}", "--action", "pass"}, "", Layout(kFlowRules, 52, 4096, 52, 4228), 224, true},
        {"foreign", "tarn_flowmatch", {flow_cfg, Hash(kFlowRules, 52, 4096, BPF_F_NO_PREALLOC)}, false,
         {"show", "rule", "-n", "{I}"}, "", Layout(kFlowRules, 52, 4096, 52, 4228), 224, true},
        {"foreign", "tarn_flowmatch", {flow_cfg, Hash(kFlowRules, 52, 4096, BPF_F_NO_PREALLOC)}, false,
         {"del", "all-rule", "-n", "{I}"}, "", Layout(kFlowRules, 52, 4096, 52, 4228), 224, true},
        // tarn_halvo
        {"frozen", "tarn_halvo", {Array(kHalvo, 4)}, true, {"config", "-n", "{I}", "-c", "1"}, "", kCantUpdate, 255},
        {"frozen", "tarn_halvo", {Array(kHalvo, 4)}, true, {"show", "-n", "{I}"}, " checksum-offolad: 0 \n", "", 0},
        {"unpinned", "tarn_halvo", {}, false, {"config", "-n", "{I}"}, "", Unpinned(kHalvo), 255},
        {"unpinned", "tarn_halvo", {}, false, {"show", "-n", "{I}"}, "", Unpinned(kHalvo), 255},
        {"foreign", "tarn_halvo", {Array(kHalvo, 8)}, false, {"config", "-n", "{I}", "-c", "1"}, "",
         Layout(kHalvo, 4, 8, 4, 4), 224, true},
    };
    // A fresh instance for each row, so no map or entry carries over from one row to the next.
    for (const Case& c : kCases) {
        BpfInstance inst;
        std::vector<std::string> args;
        // The label uses the raw arguments, with "{I}" not yet replaced, so a failure names the
        // row as it is written in the table.
        std::string trace = std::string(c.what) + ": " + c.program;
        for (const std::string& a : c.args) {
            args.push_back(WithInstance(a, inst.name()));
            trace += " " + a;
        }
        SCOPED_TRACE(trace);
        for (const PinnedMap& m : c.maps) {
            // The order is create, then seed, then freeze, for each map in turn, so every map of a
            // frozen row refuses writes only after its seeds are in.
            int fd = inst.CreateMap(m.name, m.type, m.key_size, m.value_size, m.entries, m.flags);
            ASSERT_GE(fd, 0) << m.name;
            for (const auto& [key, value] : m.seeds) {
                ASSERT_EQ(inst.Update(m.name, key.data(), value.data()), 0);
            }
            if (c.freeze) {
                ASSERT_EQ(tarn_test::FreezeMap(fd), 0);
            }
        }
        // Taken after seeding and freezing, so the snapshot holds the seeds that must survive.
        const Snapshot before = Dump(inst, c.maps);

        tarn_test::RunResult r = tarn_test::RunProgram(c.program, args);
        // The expected stderr gets the same instance name as the arguments, since Unpinned and
        // Layout leave "{I}" in their text.
        const std::string err = WithInstance(c.err, inst.name());
        EXPECT_EQ(r.out, WithInstance(c.out, inst.name()));
        // For the layout and name rows, only that one line is fixed. The rest of stderr is not
        // compared.
        if (c.err_part) {
            EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, err);
        }
        EXPECT_EQ(r.status, c.status);
        // A program killed by a signal fails the row even if its status happens to match.
        EXPECT_FALSE(r.signaled);
        // Checked for every row, including the ones that fail as expected, so no failure path may
        // write a map part-way.
        EXPECT_TRUE(Dump(inst, c.maps) == before) << "a map changed";
    }
}
