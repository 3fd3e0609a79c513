// tarn_ipacl on real kernel maps: exact output and exit status, the table
// value {u32 count, u32 flags, 256 rules of 28 bytes} compared byte for
// byte with a model built here from the layout, and the hit counters read
// from a statistics map the test writes as the data plane would.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "bpf_fixture.h"
#include "run_program.h"
#include "tool_steps.h"

using tarn_test::BpfInstance;
using tarn_test::Bytes;
using tarn_test::Hex;
using tarn_test::MapReads;
using tarn_test::RunToolSteps;
using tarn_test::ToolStep;

namespace {

constexpr char kTool[] = "tarn_ipacl";
constexpr char kTable[] = "g_tarn_ipacl_tbl";
constexpr char kStats[] = "g_tarn_ipacl_statistics";
// 8 header bytes (count and flags) plus 256 rules of 28 bytes: 8 + 256 * 28 = 7176.
constexpr uint32_t kTableSize = 7176;
// An 8-byte default counter followed by one 8-byte counter per rule: 8 + 256 * 8 = 2056.
constexpr uint32_t kStatsSize = 2056;
// Both maps are single-entry arrays, so every read and write uses key 0.
const uint32_t kKey = 0;

// Writes the low n bytes of v at offset at, least significant first; Put(b, 2, 1000, 2) stores e8
// 03. The caller keeps at + n within b.
void Put(Bytes& b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) {
        b[at + i] = (uint8_t)(v >> (8 * i));
    }
}

// One 28-byte rule: ports host order (little-endian), masks and addresses
// in network order, each given here as its dotted value.
struct Rule {
    uint8_t action;
    uint8_t protocol;
    uint16_t sport_low, sport_high, dport_low, dport_high;
    uint32_t smask, dmask, sip, dip;

    Bytes Encode() const
    {
        // Bytes 10 and 11 are never written and stay zero, the gap between the ports and the first
        // address.
        Bytes b(28, 0);
        b[0] = action;
        b[1] = protocol;
        Put(b, 2, sport_low, 2);
        Put(b, 4, sport_high, 2);
        Put(b, 6, dport_low, 2);
        Put(b, 8, dport_high, 2);
        // Source mask lands at 12, destination mask at 16, source address at 20 and destination
        // address at 24.
        const uint32_t net[4] = {smask, dmask, sip, dip};
        for (int k = 0; k < 4; k++) {
            for (int i = 0; i < 4; i++) {
                // Most significant byte first, so 0x0A010000 becomes 0a 01 00 00.
                b[12 + 4 * k + i] = (uint8_t)(net[k] >> (24 - 8 * i));
            }
        }
        return b;
    }
};

// The table value.
struct Table {
    // Starts all zero, like a freshly created array entry, so tests only state what they change.
    Bytes v = Bytes(kTableSize, 0);
    void Count(uint32_t n) { Put(v, 0, n, 4); }
    void Flags(uint32_t f) { Put(v, 4, f, 4); }
    void Set(uint32_t i, const Rule& r) { SetBytes(i, r.Encode()); }
    // Rule i starts at 8 + 28 * i, after count and flags; i must be below 256 to stay within v.
    void SetBytes(uint32_t i, const Bytes& b) { std::copy(b.begin(), b.end(), v.begin() + 8 + 28 * i); }
    // The 28 bytes of rule i, read back from the same offsets SetBytes writes.
    Bytes At(uint32_t i) const { return Bytes(v.begin() + 8 + 28 * i, v.begin() + 36 + 28 * i); }
};

void ExpectTable(const BpfInstance& inst, const Table& want)
{
    Bytes got = inst.Value(kTable, &kKey);
    ASSERT_EQ(got.size(), want.v.size());
    // Stops at the first differing byte and shows up to 28 bytes from there, so one bad rule gives
    // one readable failure instead of one per byte.
    for (size_t at = 0; at < got.size(); at++) {
        if (got[at] != want.v[at]) {
            size_t n = std::min<size_t>(28, got.size() - at);
            ADD_FAILURE() << "table differs first at byte " << at << ": " << Hex(&got[at], n) << " instead of "
                          << Hex(&want.v[at], n);
            return;
        }
    }
}

// A rule that shows its index: "-a <i % 2> -t tcp -p <i>".
Rule Numbered(uint32_t i)
{
    // Protocol 6 is TCP; the source port range is the single port i and every other field is zero.
    return {(uint8_t)(i % 2), 6, (uint16_t)i, (uint16_t)i, 0, 0, 0, 0, 0, 0};
}

// A table that stores count and holds Numbered(0..rules-1).
Table NumberedTable(uint32_t count, uint32_t rules)
{
    Table t;
    t.Count(count);
    for (uint32_t i = 0; i < rules; i++) {
        t.Set(i, Numbered(i));
    }
    return t;
}

// The line the tool prints for Numbered(i) stored at id; for i = 0 the range 0-0 is left out,
// giving "rule_id:0, action:pass, proto:6(TCP)".
std::string NumberedLine(uint32_t id, uint32_t i)
{
    return "rule_id:" + std::to_string(id) + ", action:" + (i % 2 ? "drop" : "pass") + ", proto:6(TCP)" +
           (i ? ", sport:" + std::to_string(i) : "") + "\n";
}

}  // namespace

TEST(IpAcl, GoldenRuleAndItsLine)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kTable, BPF_MAP_TYPE_ARRAY, 4, kTableSize, 1), 0);
    RunToolSteps(kTool, inst.name(), {{{"add", "-n", "{I}", "-a", "1", "-s", "10.1.0.0/16", "-p", "1000-2000", "-t", "udp"},
                                       "", "", 0}});
    Bytes got = inst.Value(kTable, &kKey);
    ASSERT_EQ(got.size(), kTableSize);
    // Count 1 in the first four bytes and flags 0, which the first add is expected to write.
    EXPECT_EQ(Hex(got.data(), 8), "0100000000000000");   // one rule, default pass
    EXPECT_EQ(Hex(got.data() + 8, 28),
              "01"          // drop
              "11"          // UDP
              "e803" "d007" // sport 1000-2000, host order
              "0000" "0000" // no dport
              "0000"
              "ffff0000"    // source mask /16, network order
              "00000000"
              "0a010000"    // 10.1.0.0, network order
              "00000000");
    // Nothing past the first rule is touched.
    EXPECT_EQ(Bytes(got.begin() + 36, got.end()), Bytes(kTableSize - 36, 0));

    RunToolSteps(kTool, inst.name(),
                 {
                     {{"add", "-n", "{I}", "-a", "0"}, "", "", 0},
                     {{"add", "-n", "{I}", "-a", "2", "-d", "1.2.3.4", "-o", "0-80", "-p", "80", "-s", "10.9.8.7/0"},
                      "", "", 0},
                     {{"show", "rule", "-n", "{I}"},
                      "total num: 3\n"
                      "rule_id:0, action:drop, proto:17(UDP), sip:10.1.0.0/16, sport:1000-2000\n"
                      "rule_id:1, action:pass\n"
                      "rule_id:2, action:drop, dip:1.2.3.4/32, sport:80, dport:0-80\n"
                      "default pass\n",
                      "", 0},
                     {{"show", "rule", "-n", "{I}", "-i", "2"}, "rule_id:2, action:drop, dip:1.2.3.4/32, sport:80, dport:0-80\n",
                      "", 0},
                 });
    Table want;
    want.Count(3);
    want.Set(0, {1, 17, 1000, 2000, 0, 0, 0xFFFF0000, 0, 0x0A010000, 0});
    want.Set(1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // -p 80 becomes the range 80-80, -d without a prefix gets the /32 mask, and protocol stays 0
    // since no -t is given.
    want.Set(2, {2, 0, 80, 80, 0, 80, 0, 0xFFFFFFFF, 0, 0x01020304});
    ExpectTable(inst, want);
}

TEST(IpAcl, IdsMoveDownOnDeleteAndStayInRange)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kTable, BPF_MAP_TYPE_ARRAY, 4, kTableSize, 1), 0);
    Table want;
    // Flag bits other than the default action bit must survive every command.
    want.Flags(0x10);   // someone else's bit, kept
    ASSERT_EQ(inst.Update(kTable, &kKey, want.v.data()), 0);
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"add", "-n", "{I}", "-a", "0", "-t", "tcp"}, "", "", 0},
                     {{"add", "-n", "{I}", "-a", "1", "-t", "tcp", "-p", "1"}, "", "", 0},
                     {{"add", "-n", "{I}", "-a", "0", "-t", "tcp", "-p", "2"}, "", "", 0},
                     {{"delete", "-n", "{I}", "-i", "0"}, "", "", 0},
                     {{"show", "rule", "-n", "{I}"}, "total num: 2\n" + NumberedLine(0, 1) + NumberedLine(1, 2) + "default pass\n",
                      "", 0},
                 });
    want.Count(2);
    want.Set(0, Numbered(1));
    want.Set(1, Numbered(2));
    // Delete shifts later rules down one slot and lowers the count, but leaves the old last slot
    // as it was.
    want.Set(2, Numbered(2));   // the old last entry's bytes stay
    ExpectTable(inst, want);

    RunToolSteps(kTool, inst.name(),
                 {
                     {{"set", "-n", "{I}", "-i", "2", "-a", "1"}, "", "Rule id 2 not exist \n", 248},
                     {{"set", "-n", "{I}", "-i", "-1", "-a", "1"}, "", "Rule id -1 not exist \n", 248},
                     {{"delete", "-n", "{I}", "-i", "-1"}, "", "Rule id -1 not exist", 255},
                     {{"delete", "-n", "{I}", "-i", "2"}, "Rule id 2 not exist \n", "", 255},
                     {{"show", "rule", "-n", "{I}", "-i", "2"}, "rule id 2 not exist \n", "", 255},
                     {{"set", "-n", "{I}", "-i", "1", "-a", "1", "-t", "tcp", "-p", "3"}, "", "", 0},
                     {{"show", "rule", "-n", "{I}", "-i", "1"}, NumberedLine(1, 3), "", 0},
                     {{"default", "drop", "-n", "{I}"}, "", "", 0},
                     {{"show", "rule", "-n", "{I}", "-i", "4294967295"},
                      "total num: 2\n" + NumberedLine(0, 1) + NumberedLine(1, 3) + "default drop\n", "", 0},
                 });
    want.Set(1, Numbered(3));
    // default drop sets bit 0x1 and keeps 0x10; default pass below clears only that bit again.
    want.Flags(0x11);
    ExpectTable(inst, want);

    want.Flags(0x10);
    RunToolSteps(kTool, inst.name(), {{{"default", "pass", "-n", "{I}"}, "", "", 0}});
    ExpectTable(inst, want);

    RunToolSteps(kTool, inst.name(),
                 {
                     {{"clear", "-n", "{I}"}, "", "", 0},
                     {{"show", "rule", "-n", "{I}"}, "total num: 0\ndefault pass\n", "", 0},
                 });
    // clear zeroes the whole value, flags included.
    ExpectTable(inst, Table());
}

TEST(IpAcl, The257thAddIsRefused)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kTable, BPF_MAP_TYPE_ARRAY, 4, kTableSize, 1), 0);
    // 255 rules already stored, one short of the table size.
    Table want = NumberedTable(255, 255);
    ASSERT_EQ(inst.Update(kTable, &kKey, want.v.data()), 0);
    RunToolSteps(kTool, inst.name(), {{{"add", "-n", "{I}", "-a", "1", "-t", "tcp", "-p", "255"}, "", "", 0}});
    want.Count(256);
    want.Set(255, Numbered(255));
    ExpectTable(inst, want);
    // The 257th add fails with status 248 and leaves the table byte for byte unchanged.
    RunToolSteps(kTool, inst.name(), {{{"add", "-n", "{I}", "-a", "1"}, "", "Rule full \n", 248}});
    ExpectTable(inst, want);
}

TEST(IpAcl, AStoredCountBeyondTheTableIsHeldAt256)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kTable, BPF_MAP_TYPE_ARRAY, 4, kTableSize, 1), 0);
    // A stored count of 1000 over 256 real rules; every command below is expected to treat it as
    // 256.
    Table want = NumberedTable(1000, 256);
    ASSERT_EQ(inst.Update(kTable, &kKey, want.v.data()), 0);
    std::string all = "total num: 256\n";
    for (uint32_t i = 0; i < 256; i++) {
        all += NumberedLine(i, i);
    }
    all += "default pass\n";
    // Under ASan any read or write past the 256 entries ends the program.
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"show", "rule", "-n", "{I}"}, all, "", 0},
                     {{"show", "rule", "-n", "{I}", "-i", "256"}, "rule id 256 not exist \n", "", 255},
                     {{"show", "rule", "-n", "{I}", "-i", "999"}, "rule id 999 not exist \n", "", 255},
                     {{"add", "-n", "{I}", "-a", "1"}, "", "Rule full \n", 248},
                     {{"set", "-n", "{I}", "-i", "256", "-a", "1"}, "", "Rule id 256 not exist \n", 248},
                     {{"delete", "-n", "{I}", "-i", "256"}, "Rule id 256 not exist \n", "", 255},
                 });
    ExpectTable(inst, want);

    // A change writes the count it used.
    RunToolSteps(kTool, inst.name(), {{{"set", "-n", "{I}", "-i", "255", "-a", "0"}, "", "", 0}});
    // set with only -a rewrites rule 255 to action 0 with every other field zero, and stores 256
    // in place of 1000.
    want.Count(256);
    want.Set(255, Rule{});
    ExpectTable(inst, want);

    // With the largest count, deleting rule 0 moves rules 1..255 down to 0..254 and writes 255;
    // slot 255 keeps its bytes, here the zero rule set above.
    want.Count(0xFFFFFFFF);
    ASSERT_EQ(inst.Update(kTable, &kKey, want.v.data()), 0);
    RunToolSteps(kTool, inst.name(), {{{"delete", "-n", "{I}", "-i", "0"}, "", "", 0}});
    Table moved = want;
    moved.Count(255);
    for (uint32_t i = 0; i < 255; i++) {
        moved.SetBytes(i, want.At(i + 1));
    }
    ExpectTable(inst, moved);
}

TEST(IpAcl, CountersListedWhenNotZero)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kStats, BPF_MAP_TYPE_ARRAY, 4, kStatsSize, 1), 0);
    RunToolSteps(kTool, inst.name(), {{{"show", "statistics", "-n", "{I}"}, "rule default: 0\n", "", 0}});

    Bytes stats(kStatsSize, 0);
    // Offset 0 holds the default counter and rule i's counter sits at 8 + 8 * i; zero counters are
    // not listed and the default line comes last.
    Put(stats, 0, 9, 8);                      // default
    Put(stats, 8 + 8 * 0, 5, 8);              // rule 0
    Put(stats, 8 + 8 * 7, 1, 8);              // rule 7
    // 1ull << 40 is 1099511627776, so all 64 bits must be printed. Only the statistics map exists,
    // so rule 255 is listed without any stored rule count.
    Put(stats, 8 + 8 * 255, 1ull << 40, 8);   // rule 255, whatever the rule count
    ASSERT_EQ(inst.Update(kStats, &kKey, stats.data()), 0);
    RunToolSteps(kTool, inst.name(),
                 {{{"show", "statistics", "-n", "{I}"},
                   "rule 0: 5\nrule 7: 1\nrule 255: 1099511627776\nrule default: 9\n", "", 0}});
}

TEST(IpAcl, AnUnreadableTableIsNeverRewritten)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kTable, BPF_MAP_TYPE_ARRAY, 4, kTableSize, 1), 0);
    ASSERT_GE(inst.CreateMap(kStats, BPF_MAP_TYPE_ARRAY, 4, kStatsSize, 1), 0);
    Table want;
    want.Count(2);
    want.Flags(1);
    want.Set(0, Numbered(0));
    want.Set(1, Numbered(1));
    ASSERT_EQ(inst.Update(kTable, &kKey, want.v.data()), 0);
    const std::string kFail = "Can't get acl table\n";
    // With map reads denied, every command, those that would only change the table included, fails
    // with status 255.
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"add", "-n", "{I}", "-a", "1"}, "", kFail, 255},
                     {{"set", "-n", "{I}", "-i", "0", "-a", "1"}, "", kFail, 255},
                     {{"default", "pass", "-n", "{I}"}, "", kFail, 255},
                     {{"default", "drop", "-n", "{I}"}, "", kFail, 255},
                     {{"delete", "-n", "{I}", "-i", "0"}, "", kFail, 255},
                     {{"show", "rule", "-n", "{I}"}, "", kFail, 255},
                     {{"show", "statistics", "-n", "{I}"}, "", "Can't get acl stattistics\n", 255},
                 },
                 MapReads::kDenied);
    // The table still holds exactly what was written before the denied commands.
    ExpectTable(inst, want);
}

TEST(IpAcl, ValuesARuleCannotHoldAreRefused)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kTable, BPF_MAP_TYPE_ARRAY, 4, kTableSize, 1), 0);
    Table want;
    want.Count(1);
    want.Set(0, Numbered(1));
    ASSERT_EQ(inst.Update(kTable, &kKey, want.v.data()), 0);
    // Each value one past what its field can hold is refused with status 255 and the table is left
    // as it was.
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"add", "-n", "{I}", "-a", "1", "-t", "256"}, "", "protocol 256 out of range 0-255\n", 255},
                     {{"set", "-n", "{I}", "-i", "0", "-a", "1", "-p", "65536"}, "", "sport 65536 out of range 0-65535\n",
                      255},
                     {{"add", "-n", "{I}", "-a", "1", "-o", "70000-70001"}, "", "dport 70000-70001 out of range 0-65535\n",
                      255},
                     {{"add", "-n", "{I}", "-a", "256"}, "", "action 256 out of range 0-255\n", 255},
                 });
    ExpectTable(inst, want);
    // The largest value of each field fits and is stored as given.
    RunToolSteps(kTool, inst.name(),
                 {{{"add", "-n", "{I}", "-a", "255", "-t", "255", "-p", "65535", "-o", "0-65535"}, "", "", 0}});
    want.Count(2);
    // -o 0-65535 gives dport_low 0 and dport_high 65535; -p 65535 gives the single source port
    // 65535.
    want.Set(1, {255, 255, 65535, 65535, 0, 65535, 0, 0, 0, 0});
    ExpectTable(inst, want);
}

TEST(IpAcl, UsageAndListing)
{
    const std::string kShowUsage =
        "Command: [Options]\r\n"
        "Options:\r\n"
        " * -n --instance String             instance name\r\n"
        "   -i --id U32                      rule id\r\n"
        "\r\n";
    // No map and no BPF check are used: both steps end in usage text on stdout with status 255.
    RunToolSteps(kTool, "x",
                 {
                     {{"show", "rule", "-n", "{I}", "-i", "x"}, kShowUsage, "", 255},
                     {{"show"}, "Commands:\r\n"
                                " show rule                           - show ip acl rule\r\n"
                                " show statistics                     - show ip acl statistics\r\n",
                      "", 255},
                 });
}
