// tarn_urlfilter on real LPM tries, as the data plane makes them:
// URLFILTER_KEY {u32 prefix length in bits, 256 bytes of the host without
// its '*', last character first} -> URLFILTER_VALUE {u16 length, u16 flags,
// bit 0 = suffix}.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "bpf_fixture.h"
#include "golden.h"
#include "run_program.h"
#include "tool_steps.h"

using tarn_test::BpfInstance;
using tarn_test::Bytes;
using tarn_test::Hex;
using tarn_test::RunProgram;
using tarn_test::RunResult;
using tarn_test::RunToolSteps;
using tarn_test::Sorted;
using tarn_test::SortedLines;
using tarn_test::ToolStep;

namespace {

// The tool under test; kWhite and kBlack are the map names it writes, one per list, which each
// test creates before running it.
constexpr char kTool[] = "tarn_urlfilter";
constexpr char kWhite[] = "g_tarn_urlfilter_white_tbl";
constexpr char kBlack[] = "g_tarn_urlfilter_black_tbl";

// Usage texts the tool prints on stdout, with status 255, when a required option is missing; they
// are compared byte for byte, CRLF line ends included, so each command keeps its own text.
const std::string kAddUsage =
    "Command: [Options]\r\n"
    "Options:\r\n"
    " * -n --instance String             instance instance\r\n"
    " * -l --list String                 w:white-list; b: black-list\r\n"
    " * -H --host String                 host, max length: 256\r\n"
    "\r\n";
const std::string kDeleteUsage =
    "Command: [Options]\r\n"
    "Options:\r\n"
    " * -n --instance String             instance name\r\n"
    " * -l --list String                 w:white-list; b:black-list\r\n"
    " * -H --host String                 host, max length: 256\r\n"
    "\r\n";
const std::string kListUsage =
    "Command: [Options]\r\n"
    "Options:\r\n"
    " * -n --instance String             instance name\r\n"
    " * -l --list String                 w:white-list; b:black-list\r\n"
    "\r\n";

// a followed by count copies of c (built by appending: gcc 12 warns
// wrongly about const char* + std::string&& under optimisation).
std::string Then(const std::string& a, size_t count, char c)
{
    std::string s = a;
    s.append(count, c);
    return s;
}

// The key of a host whose bytes, last first, are `reversed`.
Bytes Key(uint32_t prefix_len, const std::string& reversed)
{
    // 260 bytes: a 4-byte prefix length, then the 256-byte host field, zero-filled past the host,
    // as the golden key of the first test shows.
    Bytes k(260, 0);
    // Copied in host byte order, so on a little-endian host 32 shows as "20000000". The prefix
    // length is eight bits per stored host byte: "a.bc" gives 32.
    memcpy(k.data(), &prefix_len, 4);
    // The longest stored host, 256 bytes, fills the field exactly; reversed must be no longer.
    memcpy(k.data() + 4, reversed.data(), reversed.size());
    return k;
}

void MakeLists(BpfInstance& inst)
{
    // Key size 260, value size 4 (u16 length, u16 flags), up to 64 entries; the kernel requires
    // BPF_F_NO_PREALLOC for LPM tries.
    ASSERT_GE(inst.CreateMap(kWhite, BPF_MAP_TYPE_LPM_TRIE, 260, 4, 64, BPF_F_NO_PREALLOC), 0);
    ASSERT_GE(inst.CreateMap(kBlack, BPF_MAP_TYPE_LPM_TRIE, 260, 4, 64, BPF_F_NO_PREALLOC), 0);
}

}  // namespace

TEST(UrlFilter, AddWritesTheReversedHostKeyAndShowPrintsItBack)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    MakeLists(inst);
    // The golden bytes of one key in full.
    RunToolSteps(kTool, inst.name(), {{{"add", "-n", "{I}", "-l", "w", "-H", "a.bc"}, "", "", 0}});
    ASSERT_EQ(inst.Keys(kWhite).size(), 1u);
    // 260 bytes make 520 hex digits: 8 for the prefix length 32, 8 for "cb.a" (0x63 0x62 0x2e
    // 0x61), and 504 zeros.
    EXPECT_EQ(Hex(inst.Keys(kWhite)[0]), Then("20000000" "63622e61", 504, '0'));

    // 256 bytes, the most a host may have: the key's prefix length is 2048, its host field is
    // full, and the value's length 256 shows as "0001".
    const std::string h256 = Then("x", 255, 'y');
    // 256 bytes as typed, 255 once the '*' is dropped (prefix 2040, value "ff000100"). The limit
    // applies to the text as typed: a '*' followed by 256 bytes is refused in the test of bad
    // input.
    const std::string suffix255 = std::string("*") + std::string(254, 'p') + "q";
    struct Case {
        const char* list;
        std::string host;
        const char* map;
        Bytes key;
        const char* value;
        std::string line;
    };
    // Each value is the u16 length of the stored host and the u16 flags, little-endian: "*.bc"
    // stores ".bc", length 3 with the suffix flag, hence "03000100". A bare "*" stores nothing,
    // under prefix length 0. Only the first '*' is dropped: "**x" stores "*x".
    const Case kCases[] = {
        {"w", "a.bc", kWhite, Key(32, "cb.a"), "04000000", "a.bc \n"},
        {"b", "*.bc", kBlack, Key(24, "cb."), "03000100", "*.bc \n"},
        {"b", "*", kBlack, Key(0, ""), "00000100", "* \n"},
        {"white", h256, kWhite, Key(2048, Then("", 255, 'y') + "x"), "00010000", h256 + " \n"},
        {"black", suffix255, kBlack, Key(2040, Then("q", 254, 'p')), "ff000100", suffix255 + " \n"},
        // bytes as typed: no case folding, no check of the characters
        {"w", "Ex.\xc3\x84mple", kWhite, Key(72, "elpm\x84\xc3.xE"), "09000000", "Ex.\xc3\x84mple \n"},
        {"w", "**x", kWhite, Key(16, "x*"), "02000100", "**x \n"},
    };
    // Expected show lines per list: each entry prints as the host as typed, then a space and a
    // newline, with the '*' restored for suffix entries.
    std::vector<std::string> white, black;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.host);
        RunToolSteps(kTool, inst.name(), {{{"add", "-n", "{I}", "-l", c.list, "-H", c.host}, "", "", 0}});
        EXPECT_EQ(Hex(inst.Value(c.map, c.key.data())), c.value);
        (c.map == kWhite ? white : black).push_back(c.line);
    }
    EXPECT_EQ(inst.Keys(kWhite).size(), white.size());
    EXPECT_EQ(inst.Keys(kBlack).size(), black.size());
    for (const auto& [list, lines] : {std::pair{"w", white}, std::pair{"b", black}}) {
        SCOPED_TRACE(list);
        RunResult r = RunProgram(kTool, {"show", "-n", inst.name(), "-l", list});
        // The order of show's lines is not relied on, so both sides are sorted before comparing.
        EXPECT_EQ(SortedLines(r.out), Sorted(lines));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(UrlFilter, AnExactAndASuffixEntryOfOneTextShareTheirKey)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    MakeLists(inst);
    // Adding the same exact host twice leaves one entry. Adding it again with a '*' reaches the
    // same key and overwrites its value, turning it into a suffix entry, so show then prints only
    // "*a.bc".
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"add", "-n", "{I}", "-l", "w", "-H", "a.bc"}, "", "", 0},
                     {{"add", "-n", "{I}", "-l", "w", "-H", "a.bc"}, "", "", 0},
                     {{"show", "-n", "{I}", "-l", "w"}, "a.bc \n", "", 0},
                     {{"add", "--instance", "{I}", "--list", "w", "--host", "*a.bc"}, "", "", 0},
                     {{"show", "-n", "{I}", "-l", "w"}, "*a.bc \n", "", 0},
                     {{"show", "-n", "{I}", "-l", "b"}, "", "", 0},
                 });
    ASSERT_EQ(inst.Keys(kWhite).size(), 1u);
    // Length 4 as before, flags now 1: the suffix add replaced the exact entry's value rather than
    // adding a second key.
    EXPECT_EQ(Hex(inst.Value(kWhite, Key(32, "cb.a").data())), "04000100");
}

TEST(UrlFilter, DeleteRemovesAnEntryGivenWithOrWithoutItsStar)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    MakeLists(inst);
    // Delete builds the key from the host without its '*' and ignores the flag, so ".bc" removes
    // "*.bc" and "*a.bc" removes the exact "a.bc". Status 254 is -2 (-ENOENT) in the low eight
    // bits of the exit status.
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"add", "-n", "{I}", "-l", "b", "-H", "*.bc"}, "", "", 0},
                     {{"add", "-n", "{I}", "-l", "b", "-H", "a.bc"}, "", "", 0},
                     {{"add", "-n", "{I}", "-l", "b", "-H", "*"}, "", "", 0},
                     {{"add", "-n", "{I}", "-l", "w", "-H", ".bc"}, "", "", 0},
                     // the suffix entry, named without its '*'
                     {{"delete", "-n", "{I}", "-l", "b", "-H", ".bc"}, "", "", 0},
                     // the exact entry, named with a '*'
                     {{"delete", "-n", "{I}", "-l", "b", "-H", "*a.bc"}, "", "", 0},
                     {{"show", "-n", "{I}", "-l", "b"}, "* \n", "", 0},
                     {{"delete", "-n", "{I}", "-l", "b", "-H", "*"}, "", "", 0},
                     // gone: the delete's -ENOENT, nothing printed
                     {{"delete", "-n", "{I}", "-l", "b", "-H", "*.bc"}, "", "", 254},
                     {{"delete", "-n", "{I}", "-l", "b", "-H", "*"}, "", "", 254},
                     {{"show", "-n", "{I}", "-l", "b"}, "", "", 0},
                     // the other list keeps its entry of the same key
                     {{"show", "-n", "{I}", "-l", "w"}, ".bc \n", "", 0},
                 });
    // Both lists held the key of ".bc"; only the black list's was deleted.
    EXPECT_TRUE(inst.Keys(kBlack).empty());
    EXPECT_EQ(inst.Keys(kWhite).size(), 1u);
}

TEST(UrlFilter, ClearEmptiesOneListAndEmptyListsShowNothing)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    MakeLists(inst);
    // Show and clear on a list that was never written print nothing and succeed.
    std::vector<ToolStep> steps = {
        {{"show", "-n", "{I}", "-l", "w"}, "", "", 0},
        {{"clear", "-n", "{I}", "-l", "w"}, "", "", 0},
        {{"show", "-n", "{I}", "-l", "w"}, "", "", 0},
    };
    // Exact and suffix hosts, the empty-prefix "*" among them, all go when the list is cleared.
    for (const char* host : {"a.bc", "*.bc", "*", "b.bc", "*c.a.bc", "z"}) {
        steps.push_back({{"add", "-n", "{I}", "-l", "w", "-H", host}, "", "", 0});
    }
    steps.push_back({{"add", "-n", "{I}", "-l", "b", "-H", "keep.me"}, "", "", 0});
    // Clear takes the long list name as add does; the black list's entry survives it.
    steps.push_back({{"clear", "-n", "{I}", "-l", "white"}, "", "", 0});
    steps.push_back({{"show", "-n", "{I}", "-l", "w"}, "", "", 0});
    steps.push_back({{"show", "-n", "{I}", "-l", "b"}, "keep.me \n", "", 0});
    RunToolSteps(kTool, inst.name(), steps);
    EXPECT_TRUE(inst.Keys(kWhite).empty());
    EXPECT_EQ(inst.Keys(kBlack).size(), 1u);
}

TEST(UrlFilter, BadListOrHostIsRefusedBeforeTheMapIsOpened)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    MakeLists(inst);
    // 257 bytes, one over the limit.
    const std::string h257(257, 'h');
    // Each step gives the arguments, expected stdout, expected stderr and exit status. Errors go
    // to stderr with status 255, while a missing option prints usage on stdout. List names are
    // case-sensitive: "W" is refused, as is an empty name.
    const std::vector<ToolStep> kRefused = {
        {{"add", "-n", "{I}", "-l", "x", "-H", "a.bc"}, "", "list name error.\n", 255},
        {{"add", "-n", "{I}", "-l", "", "-H", "a.bc"}, "", "list name error.\n", 255},
        {{"add", "-n", "{I}", "-l", "W", "-H", "a.bc"}, "", "list name error.\n", 255},
        // the list is checked first
        {{"add", "-n", "{I}", "-l", "x", "-H", ""}, "", "list name error.\n", 255},
        {{"delete", "-n", "{I}", "-l", "x", "-H", "a.bc"}, "", "list name error.\n", 255},
        {{"show", "-n", "{I}", "-l", "x"}, "", "list name error.\n", 255},
        {{"clear", "-n", "{I}", "-l", "x"}, "", "list name error.\n", 255},
        {{"add", "-n", "{I}", "-l", "w", "-H", ""}, "", "host length error.\n", 255},
        {{"add", "-n", "{I}", "-l", "w", "-H", h257}, "", "host length error.\n", 255},
        {{"add", "-n", "{I}", "-l", "b", "-H", Then("*", 256, 'h')}, "", "host length error.\n", 255},
        {{"delete", "-n", "{I}", "-l", "w", "-H", h257}, "", "host length error.\n", 255},
        {{"add", "-n", "{I}", "-l", "w"}, kAddUsage, "", 255},
        {{"add", "-n", "{I}", "-H", "a.bc"}, kAddUsage, "", 255},
        {{"delete", "-n", "{I}", "-l", "w"}, kDeleteUsage, "", 255},
        {{"show", "-n", "{I}"}, kListUsage, "", 255},
        {{"clear", "-l", "w"}, kListUsage, "", 255},
    };
    RunToolSteps(kTool, inst.name(), kRefused);
    // None of the refused commands wrote a key.
    EXPECT_TRUE(inst.Keys(kWhite).empty());
    EXPECT_TRUE(inst.Keys(kBlack).empty());

    // No maps at all: the list and host errors still come first.
    BpfInstance none;
    // An instance with no maps created gives the same errors as above, so they are raised before
    // any map is looked for.
    RunToolSteps(kTool, none.name(),
                 {
                     {{"add", "-n", "{I}", "-l", "x", "-H", "a.bc"}, "", "list name error.\n", 255},
                     {{"add", "-n", "{I}", "-l", "w", "-H", h257}, "", "host length error.\n", 255},
                 });
}

TEST(UrlFilter, CommandListing)
{
    const std::string kList =
        "Commands:\r\n"
        " add                                 - add rule\r\n"
        " show                                - show rules\r\n"
        " delete                              - delete rule\r\n"
        " clear                               - clear rules\r\n";
    // Needs no BPF, so the instance name is empty: with no arguments, or with "list", the tool
    // prints its commands on stdout and exits with 255.
    RunToolSteps(kTool, "", {{{}, kList, "", 255}, {{"list"}, kList, "", 255}});
}
