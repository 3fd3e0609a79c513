// The three bit-vector access-list builds on real kernel maps: exact
// output and exit status, and the whole map value compared byte for byte
// with a model of it built here from the layout (flags, action bitmap,
// then bitmap (p, v) of rule ids at 136 + (p * V + v) * 128).
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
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

// The whole table is the value of the one array entry at key 0.
const uint32_t kKey = 0;

// One build of the tool: its map, digit width, value size, and how it stores and reports the sport
// range 100-200.
struct Build {
    const char* tool;
    const char* map;
    uint32_t bits;
    uint32_t value_size;
    uint16_t low_100_200;    // the range 100-200 as the build stores it
    uint16_t high_100_200;
    const char* expand_100_200;
};

// The order is 4-, 2- and 8-bit, which WideningByDigitWidth's out[] relies on. Value sizes follow
// Bitmap(): 4 bits gives 136 + 26 * 16 * 128 = 53384.
const Build kBuilds[] = {
    {"tarn_ipacl_bitmatch4", "g_tarn_ipacl_bitmatch4_tbl", 4, 53384, 96, 207, "sport range expand to 96-207\n"},
    {"tarn_ipacl_bitmatch2", "g_tarn_ipacl_bitmatch2_tbl", 2, 26760, 64, 255, "sport range expand to 64-255\n"},
    {"tarn_ipacl_bitmatch", "g_tarn_ipacl_bitmatch_tbl", 8, 426120, 100, 200, ""},
};

// A rule's fields in the order and widths Encode writes them: 13 bytes.
struct Key {
    uint32_t sip;
    uint32_t dip;
    uint16_t sport;
    uint16_t dport;
    uint8_t protocol;
};

// A rule's bounds; every value unless narrowed.
struct Bounds {
    // An unnarrowed field sets the rule's bit for every digit value at all of its positions.
    Key low = {0, 0, 0, 0, 0};
    Key high = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFF, 255};
};

// The map value as the layout defines it.
class Value {
public:
    // Starts all zero: no flags, no action bits, and no rule in any bitmap.
    explicit Value(const Build& b) : bits_(b.bits), v_(b.value_size, 0) {}

    // Flags are the little-endian u32 at offset 0; the tests use 0x10, and 0x11 when the default
    // is drop.
    void Flags(uint32_t flags) { Put(0, flags); }

    void Rule(uint32_t id, const Bounds& b, bool drop)
    {
        Bytes low = Encode(b.low), high = Encode(b.high);
        for (uint32_t i = 0; i < Positions(); i++) {
            for (uint32_t d = Digit(low, i); d <= Digit(high, i); d++) {
                Bit(Bitmap(i, d), id, true);
            }
        }
        // The action bitmap sits at offset 8; drop sets the bit and pass clears it.
        Bit(8, id, drop);
    }

    // Clears the rule from every bitmap; its action bit stays.
    void Del(uint32_t id)
    {
        for (uint32_t i = 0; i < Positions(); i++) {
            for (uint32_t d = 0; d < Values(); d++) {
                Bit(Bitmap(i, d), id, false);
            }
        }
    }

    // Zeroes flags and action bits too; the tool's "clear" must do the same.
    void Clear() { std::fill(v_.begin(), v_.end(), 0); }
    const Bytes& bytes() const { return v_; }

private:
    // 13 key bytes * 8 / digit width: 26 positions at 4 bits, 52 at 2 bits, 13 at 8 bits.
    uint32_t Positions() const { return 13 * 8 / bits_; }
    uint32_t Values() const { return 1u << bits_; }
    // 128 bytes hold 1024 bits, one per rule id 0-1023. For example, 8-bit position 1 digit 2 is
    // at 136 + (256 + 2) * 128 = 33160.
    size_t Bitmap(uint32_t p, uint32_t d) const { return 136 + ((size_t)p * Values() + d) * 128; }

    // Little-endian read; the top byte is cast so shifting it by 24 stays unsigned.
    uint32_t Get(size_t at) const { return v_[at] | v_[at + 1] << 8 | v_[at + 2] << 16 | (uint32_t)v_[at + 3] << 24; }
    void Put(size_t at, uint32_t w)
    {
        for (int i = 0; i < 4; i++) {
            v_[at + i] = (uint8_t)(w >> (8 * i));
        }
    }
    // Rule id is bit id % 32 of the u32 at (id / 32) * 4 of a bitmap.
    void Bit(size_t bitmap, uint32_t id, bool on)
    {
        size_t at = bitmap + (id / 32) * 4;
        uint32_t w = Get(at);
        Put(at, on ? w | 1u << (id % 32) : w & ~(1u << (id % 32)));
    }
    // Each field is little-endian, low byte first, in the order sip, dip, sport, dport, protocol.
    static Bytes Encode(const Key& k)
    {
        Bytes b;
        for (int i = 0; i < 4; i++) b.push_back((uint8_t)(k.sip >> (8 * i)));
        for (int i = 0; i < 4; i++) b.push_back((uint8_t)(k.dip >> (8 * i)));
        for (int i = 0; i < 2; i++) b.push_back((uint8_t)(k.sport >> (8 * i)));
        for (int i = 0; i < 2; i++) b.push_back((uint8_t)(k.dport >> (8 * i)));
        b.push_back(k.protocol);
        return b;
    }
    // Digit i lies in byte i * bits / 8, shifted right by bits * (i mod (8 / bits)).
    uint32_t Digit(const Bytes& s, uint32_t i) const
    {
        return (s[i * bits_ / 8] >> (bits_ * (i % (8 / bits_)))) & (Values() - 1);
    }

    uint32_t bits_;
    Bytes v_;
};

void ExpectValue(const BpfInstance& inst, const Build& b, const Value& want)
{
    // The value is read at the tool's single key.
    Bytes got = inst.Value(b.map, &kKey);
    ASSERT_EQ(got.size(), want.bytes().size());
    // The sizes are equal by the assertion, so mismatch walks both values in step.
    auto diff = std::mismatch(got.begin(), got.end(), want.bytes().begin());
    if (diff.first != got.end()) {
        size_t at = (size_t)(diff.first - got.begin());
        // The report shows at most 16 bytes, fewer at the end of the value, rather than a whole
        // value of up to 426120 bytes.
        size_t n = std::min<size_t>(16, got.size() - at);
        ADD_FAILURE() << "value differs first at byte " << at << ": " << Hex(&got[at], n) << " instead of "
                      << Hex(&want.bytes()[at], n);
    }
}

// Stores want as the map's value.
void Seed(const BpfInstance& inst, const Build& b, const Value& want)
{
    ASSERT_EQ(inst.Update(b.map, &kKey, want.bytes().data()), 0);
}

// Bounds on sip only; every other field takes every value.
Bounds Sip(uint32_t low, uint32_t high)
{
    Bounds r;
    r.low.sip = low;
    r.high.sip = high;
    return r;
}

// Runs body(build, instance) for each build, on a fresh instance that
// holds the build's table map.
template <class Body>
void ForEachBuild(Body body)
{
    // Each build gets a new instance, so no state passes from one build to the next.
    for (const Build& b : kBuilds) {
        SCOPED_TRACE(b.tool);
        BpfInstance inst;
        ASSERT_GE(inst.CreateMap(b.map, BPF_MAP_TYPE_ARRAY, 4, b.value_size, 1), 0);
        body(b, inst);
    }
}

}  // namespace

// Each step runs one command and compares the whole value with the model. The model is changed
// first, as the command is expected to change the map.
TEST(BitmatchAcl, EveryChangeRewritesTheWholeValue)
{
    TARN_REQUIRE_BPF();
    ForEachBuild([](const Build& b, BpfInstance& inst) {
        Value want(b);
        // Flag 0x10 is never set by the tool, so every later value must still carry it.
        want.Flags(0x10);   // a bit of someone else's, kept by every change
        Seed(inst, b, want);
        auto step = [&](const ToolStep& s) {
            RunToolSteps(b.tool, inst.name(), {s});
            ExpectValue(inst, b, want);
        };

        Bounds r0;
        // The build's widened form of 100-200. For example, at 4 bits 0x64-0xc8 becomes 0x60-0xcf
        // (96-207): the low digit spans every value, and the high digit spans 6 to c.
        r0.low.sport = b.low_100_200;
        r0.high.sport = b.high_100_200;
        want.Rule(0, r0, true);
        // Only the widening builds print the expansion; the 8-bit build prints nothing.
        step({{"add", "-n", "{I}", "-a", "1", "-p", "100-200"}, b.expand_100_200, "", 0});

        Bounds r1 = Sip(0x0A000000, 0x0AFFFFFF);
        r1.low.protocol = r1.high.protocol = 6;
        want.Rule(1, r1, false);
        step({{"add", "-n", "{I}", "-a", "0", "-s", "10.1.2.3/8", "-t", "tcp"}, "", "", 0});

        // "set" of a free id creates the rule there; 2 drops like 1.
        Bounds r5;
        r5.low.dip = 0xC0A80000;
        r5.high.dip = 0xC0A8FFFF;
        r5.low.dport = r5.high.dport = 80;
        want.Rule(5, r5, true);
        step({{"set", "-n", "{I}", "-i", "5", "-a", "2", "-d", "192.168.0.0/16", "-o", "80"}, "", "", 0});

        // "set" of a used id replaces bounds and action.
        Bounds r5b;
        r5b.low.sport = r5b.high.sport = 80;
        // Rule only sets bits, so the old bounds are cleared first; otherwise the replaced rule
        // would keep its dip and dport digits.
        want.Del(5);
        want.Rule(5, r5b, false);
        step({{"set", "-n", "{I}", "-i", "5", "-a", "0", "-p", "80"}, "", "", 0});

        // Ids 0, 1 and 5 are taken, so the add takes 2, the lowest free id.
        want.Rule(2, Sip(0x01020304, 0x01020304), true);
        step({{"add", "-n", "{I}", "-a", "7", "-s", "1.2.3.4"}, "", "", 0});

        std::string sport0 = std::to_string(b.low_100_200) + "-" + std::to_string(b.high_100_200);
        // Rules are listed by id, followed by the default.
        step({{"show", "-n", "{I}"},
              "rule_id:0, action:drop, sport:" + sport0 + "\n"
              "rule_id:1, action:pass, proto:6(TCP), sip:10.0.0.0/8\n"
              "rule_id:2, action:drop, sip:1.2.3.4/32\n"
              "rule_id:5, action:pass, sport:80\n"
              "default pass\n",
              "", 0});

        // Delete frees the id (its action bit stays); the next add takes it.
        want.Del(0);
        step({{"delete", "-n", "{I}", "-i", "0"}, "", "", 0});
        // A freed id shows nothing and exits 255.
        step({{"show", "-n", "{I}", "-i", "0"}, "", "", 255});
        Bounds r0b;
        r0b.low.dport = r0b.high.dport = 443;
        want.Rule(0, r0b, false);
        // Id 0 is again the lowest free id.
        step({{"add", "-n", "{I}", "-a", "0", "-o", "443"}, "", "", 0});
        step({{"show", "-n", "{I}", "-i", "0"}, "rule_id:0, action:pass, dport:443\n", "", 0});

        // "default drop" sets bit 0 of the flags and keeps the 0x10 already there.
        want.Flags(0x11);
        step({{"default", "drop", "-n", "{I}"}, "", "", 0});
        step({{"show", "-n", "{I}", "-i", "1"}, "rule_id:1, action:pass, proto:6(TCP), sip:10.0.0.0/8\n", "", 0});
        step({{"show", "-n", "{I}"},
              "rule_id:0, action:pass, dport:443\n"
              "rule_id:1, action:pass, proto:6(TCP), sip:10.0.0.0/8\n"
              "rule_id:2, action:drop, sip:1.2.3.4/32\n"
              "rule_id:5, action:pass, sport:80\n"
              "default drop\n",
              "", 0});
        want.Flags(0x10);
        step({{"default", "pass", "-n", "{I}"}, "", "", 0});

        // "clear" zeroes the whole value, 0x10 included, and show falls back to "default pass".
        want.Clear();
        step({{"clear", "-n", "{I}"}, "", "", 0});
        step({{"show", "-n", "{I}"}, "default pass\n", "", 0});
    });
}

// Ids 0-1023 fit a 128-byte bitmap. 1024, and -1 read as 4294967295, are refused: by set with 248,
// by delete with 255 and no newline, and by show on stdout. Deleting a free id still exits 0.
TEST(BitmatchAcl, IdBoundariesOnTheirStreams)
{
    TARN_REQUIRE_BPF();
    ForEachBuild([](const Build& b, BpfInstance& inst) {
        RunToolSteps(b.tool, inst.name(),
                     {
                         {{"set", "-n", "{I}", "-i", "1023", "-a", "1"}, "", "", 0},
                         {{"show", "-n", "{I}", "-i", "1023"}, "rule_id:1023, action:drop\n", "", 0},
                         {{"show", "-n", "{I}", "-i", "1022"}, "", "", 255},
                         {{"set", "-n", "{I}", "-i", "1024", "-a", "1"}, "", "Rule id 1024 not exist \n", 248},
                         {{"set", "-n", "{I}", "-i", "-1", "-a", "1"}, "", "Rule id 4294967295 not exist \n", 248},
                         {{"delete", "-n", "{I}", "-i", "1024"}, "", "Rule id 1024 not exist", 255},
                         {{"delete", "-n", "{I}", "-i", "-1"}, "", "Rule id 4294967295 not exist", 255},
                         {{"show", "-n", "{I}", "-i", "1024"}, "rule id 1024 not exist \n", "", 255},
                         // read as signed: negative, every rule
                         {{"show", "-n", "{I}", "-i", "4294967295"}, "rule_id:1023, action:drop\ndefault pass\n", "", 0},
                         {{"delete", "-n", "{I}", "-i", "1023"}, "", "", 0},
                         {{"delete", "-n", "{I}", "-i", "1023"}, "", "", 0},
                         {{"show", "-n", "{I}"}, "default pass\n", "", 0},
                     });
        // The set with no bounds filled every digit bitmap and the drop bit for 1023. Delete
        // clears the bitmaps only, so the action bit (u32 at 8 + 31 * 4, bit 31) is all that
        // stays.
        Value want(b);
        want.Rule(1023, Bounds(), true);
        want.Del(1023);
        ExpectValue(inst, b, want);
    });
}

TEST(BitmatchAcl, TheLastFreeIdThenRuleFull)
{
    TARN_REQUIRE_BPF();
    ForEachBuild([](const Build& b, BpfInstance& inst) {
        Value want(b);
        // Ids 0-1022 are filled, with full bounds and odd ids dropping, so the add must take 1023.
        for (uint32_t id = 0; id < 1023; id++) {
            want.Rule(id, Bounds(), id % 2);
        }
        Seed(inst, b, want);
        want.Rule(1023, Sip(0x01020304, 0x01020304), true);
        RunToolSteps(b.tool, inst.name(), {{{"add", "-n", "{I}", "-a", "1", "-s", "1.2.3.4"}, "", "", 0}});
        ExpectValue(inst, b, want);
        RunToolSteps(b.tool, inst.name(),
                     {
                         {{"add", "-n", "{I}", "-a", "0"}, "", "Rule full \n", 248},
                         {{"show", "-n", "{I}", "-i", "1023"}, "rule_id:1023, action:drop, sip:1.2.3.4/32\n", "", 0},
                     });
        ExpectValue(inst, b, want);
    });
}

TEST(BitmatchAcl, AnUnreadableTableIsNeverRewritten)
{
    TARN_REQUIRE_BPF();
    ForEachBuild([](const Build& b, BpfInstance& inst) {
        Value want(b);
        want.Flags(0x11);
        want.Rule(3, Sip(0x0A000000, 0x0AFFFFFF), true);
        // Flag 0x11 and rule 3 are what a rewrite from a failed read would lose.
        Seed(inst, b, want);
        // Lookups fail with EPERM: writing back what a failed read left
        // would leave only the new rule and turn default drop into pass.
        const std::string kFail = "Can't get acl table\n";
        RunToolSteps(b.tool, inst.name(),
                     {
                         {{"add", "-n", "{I}", "-a", "1", "-t", "udp"}, "", kFail, 255},
                         {{"set", "-n", "{I}", "-i", "3", "-a", "0"}, "", kFail, 255},
                         {{"default", "pass", "-n", "{I}"}, "", kFail, 255},
                         {{"default", "drop", "-n", "{I}"}, "", kFail, 255},
                         {{"delete", "-n", "{I}", "-i", "3"}, "", kFail, 255},
                         {{"show", "-n", "{I}"}, "", kFail, 255},
                         {{"show", "-n", "{I}", "-i", "3"}, "", kFail, 255},
                     },
                     MapReads::kDenied);
        // Every command failed before writing, so the seeded value is unchanged.
        ExpectValue(inst, b, want);
    });
}

TEST(BitmatchAcl, ValuesARuleCannotHoldAreRefused)
{
    TARN_REQUIRE_BPF();
    ForEachBuild([](const Build& b, BpfInstance& inst) {
        Value want(b);
        want.Rule(0, Sip(0x0A000000, 0x0AFFFFFF), true);
        // The seeded rule 0 must survive each refused command.
        Seed(inst, b, want);
        RunToolSteps(b.tool, inst.name(),
                     {
                         // cut to 8 bits, protocol 256 would be 0: every protocol
                         {{"add", "-n", "{I}", "-a", "1", "-t", "256"}, "", "protocol 256 out of range 0-255\n", 255},
                         {{"set", "-n", "{I}", "-i", "0", "-a", "1", "-t", "1000"},
                          "", "protocol 1000 out of range 0-255\n", 255},
                         {{"add", "-n", "{I}", "-a", "1", "-p", "65536"}, "", "sport 65536 out of range 0-65535\n", 255},
                         {{"add", "-n", "{I}", "-a", "1", "-o", "1-65536"}, "", "dport 1-65536 out of range 0-65535\n", 255},
                         // cut to 8 bits, action 256 would be 0: pass
                         {{"add", "-n", "{I}", "-a", "256"}, "", "action 256 out of range 0-255\n", 255},
                     });
        // Each refused command exited before writing.
        ExpectValue(inst, b, want);

        // The largest values that fit.
        Bounds top;
        top.low.sport = top.high.sport = 65535;
        top.low.protocol = top.high.protocol = 255;
        // Action 255 counts as drop, and sport and protocol sit at their largest values. dport
        // 0-65535 covers every value, which Bounds already gives.
        want.Rule(1, top, true);
        RunToolSteps(b.tool, inst.name(),
                     {
                         {{"add", "-n", "{I}", "-a", "255", "-t", "255", "-p", "65535", "-o", "0-65535"},
                          "dport range expand to 0-65535\n", "", 0},
                         {{"show", "-n", "{I}", "-i", "1"}, "rule_id:1, action:drop, proto:255(255), sport:65535\n", "", 0},
                     });
        ExpectValue(inst, b, want);
    });
}

// A range is widened until each digit's range, taken on its own, makes up the whole interval.
// 1000-1010 (0x3e8-0x3f2) becomes 0x3e0-0x3ff at 4 and 2 bits. At 8 bits only the low byte
// differs, so nothing is printed. 255-256 crosses a byte, so every build widens it to 0-511.
TEST(BitmatchAcl, WideningByDigitWidth)
{
    TARN_REQUIRE_BPF();
    struct Case {
        const char* range;
        const char* out[3];   // 4-, 2- and 8-bit builds
    };
    const Case kCases[] = {
        {"100-200", {"sport range expand to 96-207\n", "sport range expand to 64-255\n", ""}},
        {"1000-1001", {"", "", ""}},
        {"1000-1010", {"sport range expand to 992-1023\n", "sport range expand to 992-1023\n", ""}},
        {"4096-8191", {"sport range expand to 4096-8191\n", "sport range expand to 4096-8191\n",
                       "sport range expand to 4096-8191\n"}},
        {"1-65535", {"sport range expand to 0-65535\n", "sport range expand to 0-65535\n",
                     "sport range expand to 0-65535\n"}},
        {"255-256", {"sport range expand to 0-511\n", "sport range expand to 0-511\n", "sport range expand to 0-511\n"}},
    };
    // k indexes both kBuilds and out[], so their orders must match.
    for (size_t k = 0; k < 3; k++) {
        const Build& b = kBuilds[k];
        SCOPED_TRACE(b.tool);
        BpfInstance inst;
        ASSERT_GE(inst.CreateMap(b.map, BPF_MAP_TYPE_ARRAY, 4, b.value_size, 1), 0);
        for (const auto& c : kCases) {
            // Clearing first gives each case an empty table, so the add always succeeds.
            RunToolSteps(b.tool, inst.name(),
                         {
                             {{"clear", "-n", "{I}"}, "", "", 0},
                             {{"add", "-n", "{I}", "-a", "0", "-p", c.range}, c.out[k], "", 0},
                         });
        }
    }
}

TEST(BitmatchAcl, UsageAndListing)
{
    // The 8-bit build; every step fails before a map is read, so no BPF or real instance is
    // needed.
    const Build& b = kBuilds[2];
    const std::string kSetUsage =
        "Command: [Options]\r\n"
        "Options:\r\n"
        " * -n --instance String             instance instance\r\n"
        " * -i --rule_id U32                 rule id\r\n"
        " * -a --action U32                  0:abondon,1:drop,2:pass\r\n"
        "   -t --protocol IPProtocol         protocol, eg: tcp/ucp/17/6...\r\n"
        "   -s --sip IP/Prefix               source ip/prefix, eg 10.10.10.10 or 10.0.0.0/8\r\n"
        "   -d --dip IP/Prefix               destination ip/prefix, eg 10.10.10.10 or 10.0.0.0/8\r\n"
        "   -p --sport Range                 source port range, eg 80 or 100-200\r\n"
        "   -o --dport Range                 destination port range,  eg 80 or 100-200\r\n"
        "\r\n";
    // "set" without -i, or with the reversed range 200-100, prints the usage; no command at all
    // prints the listing.
    RunToolSteps(b.tool, "x",
                 {
                     {{"set", "-n", "{I}", "-a", "1"}, kSetUsage, "", 255},
                     {{"set", "-n", "{I}", "-i", "1", "-a", "1", "-p", "200-100"}, kSetUsage, "", 255},
                     {{}, "Commands:\r\n"
                          " add                                 - add ip acl rule\r\n"
                          " set                                 - set ip acl rule\r\n"
                          " default pass                        - set default pass\r\n"
                          " default drop                        - set default drop\r\n"
                          " show                                - show ip acl rule\r\n"
                          " delete                              - delete ip acl rule\r\n"
                          " clear                               - delete all ip acl rule\r\n",
                      "", 255},
                 });
}
