// The command runner: choosing a row from the typed words; the option
// parser: option and parameter records, value types and the usage text.
#include "getopt2_utl.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bpf_fixture.h"
#include "capture.h"
#include "err_utl.h"

using tarn_test::Capture;

namespace {

// What the last handler received: its argv, and its user text or row result.
std::vector<std::string> g_argv;
std::string g_row;

template <int R>
int Record(int argc, char** argv, void* user)
{
    g_argv.assign(argv, argv + argc);
    g_row = (const char*)user == nullptr ? std::to_string(R) : (const char*)user;
    return R;
}

// Row words are separated by blanks, and the all-null row ends the table. Listing refers to rows
// by index 0 to 7.
const GETOPT2_CMD kTable[] = {
    {"config", Record<10>, "set config"},
    {"show config", Record<11>, "show config"},
    {"show rule", Record<12>, "show rules"},
    {"del rule", Record<13>, nullptr},
    {"del  all-rule", Record<14>, "delete all"},
    {"set-tun", Record<15>, "set tunnel"},
    {"set-tun-by-meta", Record<16>, "set tunnel by meta"},
    {"fail", Record<-13>, "always fails"},
    {nullptr, nullptr, nullptr},
};

std::string Line(const char* words, const char* help)
{
    char buf[256];
    // The listing's line format: one blank, the row words padded to 32 columns, four blanks, a
    // dash and the help text, or nothing for a null help.
    snprintf(buf, sizeof(buf), " %-32s    - %s\r\n", words, help ? help : "");
    return buf;
}

std::string Listing(std::initializer_list<int> rows)
{
    std::string s = "Commands:\r\n";
    for (int i : rows) s += Line(kTable[i].words, kTable[i].help);
    return s;
}

struct Result {
    int rc;
    std::string out;
};

Result Dispatch(const GETOPT2_CMD* table, std::vector<std::string> words, int flags = 0)
{
    // The words are handed over as a mutable, null-terminated array. The globals are cleared, so a
    // dispatch that runs no handler leaves them empty.
    std::vector<char*> v;
    for (auto& w : words) v.push_back(w.data());
    v.push_back(nullptr);
    g_argv.clear();
    g_row.clear();
    // Stdout is captured for the call only, so out holds just the listing printed, if any.
    Capture out(stdout);
    int rc = getopt2_Dispatch(table, (int)words.size(), v.data(), flags, nullptr);
    return {rc, out.Take()};
}

}  // namespace

TEST(Getopt2Runner, ChoosesRowsAndHandsOnWords)
{
    struct Case {
        std::vector<std::string> typed;
        int rc;
        std::vector<std::string> argv;  // handler argv when a row ran
        std::string listing;            // exact listing when none ran
    };
    const std::vector<Case> kCases = {
        // prefix versus exact
        {{"config", "--instance", "x"}, 10, {"config", "--instance", "x"}, ""},
        {{"show", "config", "--instance", "a1"}, 11, {"config", "--instance", "a1"}, ""},
        {{"sh", "c"}, 11, {"c"}, ""},
        {{"del", "r"}, 13, {"r"}, ""},
        {{"del", "a"}, 14, {"a"}, ""},  // row words separated by two blanks
        {{"set-tun"}, 15, {"set-tun"}, ""},
        {{"set-tun", "-v", "1"}, 15, {"set-tun", "-v", "1"}, ""},
        {{"set-tun-b"}, 16, {"set-tun-b"}, ""},
        // ambiguity and too few words
        {{"set"}, -1, {}, Listing({5, 6})},
        {{"show"}, -1, {}, Listing({1, 2})},
        {{"del"}, -1, {}, Listing({3, 4})},
        {{"s", "c", "x"}, -1, {}, Listing({1, 5, 6})},
        // nothing fits: every row is listed
        {{}, -1, {}, Listing({0, 1, 2, 3, 4, 5, 6, 7})},
        {{"SHOW"}, -1, {}, Listing({0, 1, 2, 3, 4, 5, 6, 7})},
        {{""}, -1, {}, Listing({0, 1, 2, 3, 4, 5, 6, 7})},
        // a handler's negative result passes through
        {{"fail", "now"}, -13, {"fail", "now"}, ""},
    };
    for (const auto& c : kCases) {
        std::string name;
        for (auto& w : c.typed) name += "[" + w + "]";
        SCOPED_TRACE(name);
        Result r = Dispatch(kTable, c.typed);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(g_argv, c.argv);
        EXPECT_EQ(r.out, c.listing);
    }
}

TEST(Getopt2Runner, NegativeCountPrintsHeadingOnly)
{
    Capture out(stdout);
    // A negative count prints only the heading and returns -1.
    EXPECT_EQ(getopt2_Dispatch(kTable, -1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(out.Take(), "Commands:\r\n");
}

TEST(Getopt2Runner, RunCmdSkipsTheProgramName)
{
    char prog[] = "tarn_x", w1[] = "show", w2[] = "rule", w3[] = "-n";
    char* argv[] = {prog, w1, w2, w3, nullptr};
    g_argv.clear();
    // getopt2_RunCmd drops argv[0], the program name, before matching, so "show rule -n" runs row
    // 12 with "rule -n".
    EXPECT_EQ(getopt2_RunCmd(kTable, 4, argv, nullptr), 12);
    EXPECT_EQ(g_argv, (std::vector<std::string>{"rule", "-n"}));

    char* sub[] = {w1, w2};
    // getopt2_RunSubCmd takes words that are already without the program name.
    EXPECT_EQ(getopt2_RunSubCmd(kTable, 2, sub, nullptr), 12);
}

TEST(Getopt2Runner, UserPointerReachesTheHandler)
{
    char w[] = "config";
    char* words[] = {w};
    char user[] = "mine";
    // The last argument reaches the handler unchanged as its user pointer.
    getopt2_Dispatch(kTable, 1, words, 0, user);
    EXPECT_EQ(g_row, "mine");
}

TEST(Getopt2Runner, BlanksAroundRowWords)
{
    const GETOPT2_CMD table[] = {
        {"  show   config  ", Record<1>, "x"},
        {"   ", Record<2>, "no words: never a candidate"},
        {nullptr, nullptr, nullptr},
    };
    Result r = Dispatch(table, {"show", "config", "-n", "a"});
    // Blanks before, between and after row words are ignored in matching, but the listing prints
    // the words as written.
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(g_argv, (std::vector<std::string>{"config", "-n", "a"}));
    r = Dispatch(table, {"x"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "Commands:\r\n" + Line("  show   config  ", "x") + Line("   ", "no words: never a candidate"));
}

TEST(Getopt2Runner, NeverHandsOnWordsBeyondTheTyped)
{
    // A row of 40 words: the split keeps 32, the rest in the last one.
    std::string many;
    for (int i = 0; i < 40; i++) many += std::string("w").append(std::to_string(i)).append(" ");
    const GETOPT2_CMD table[] = {
        {many.c_str(), Record<1>, nullptr},
        {"show config", Record<2>, nullptr},
        {"show rule", Record<3>, nullptr},
        {nullptr, nullptr, nullptr},
    };
    std::vector<std::string> typed;
    for (int i = 0; i < 32; i++) typed.push_back(std::string("w").append(std::to_string(i)));
    // 32 typed words fit all 32 split words, but the row has 40 words.
    Result r = Dispatch(table, typed);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(g_argv.empty());

    // Run-first with a row that needs more words than were typed: listed.
    r = Dispatch(table, {"show"}, GETOPT2_RUN_FIRST);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(g_argv.empty());
    // Run-first with enough words runs the first candidate.
    r = Dispatch(table, {"show", "x"}, GETOPT2_RUN_FIRST);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(g_argv, (std::vector<std::string>{"x"}));
}

TEST(Getopt2Runner, ListingIsCutAtItsBuffer)
{
    std::vector<std::string> words;
    std::vector<GETOPT2_CMD> table;
    for (int i = 0; i < 200; i++) words.push_back(std::string("cmd").append(std::to_string(i)).append(" sub"));
    for (auto& w : words) table.push_back({w.c_str(), Record<1>, "help text"});
    table.push_back({nullptr, nullptr, nullptr});

    // "cmd" is a prefix of all 200 rows, so every row fits and a listing is printed.
    Result r = Dispatch(table.data(), {"cmd"});
    std::string full = "Commands:\r\n";
    // Only the first 128 fitting rows are listed.
    for (int i = 0; i < 128; i++) full += Line(words[i].c_str(), "help text");  // at most 128 candidates
    ASSERT_GT(full.size(), 4095u);
    // The ASSERT above shows the full text is longer, so this compare proves the output stops at
    // 4095 characters.
    EXPECT_EQ(r.out, full.substr(0, 4095));
}

// ---- Options and parameters -------------------------------------------

namespace {

// Words the parser may write into ('=' is split in place); kept alive for
// the String values that point into them.
struct Words {
    std::vector<std::string> text;
    std::vector<char*> ptr;
    // The strings own the text, and ptr adds the null end that the parsers expect. The strings
    // must outlive any String value taken from them.
    explicit Words(std::vector<std::string> w) : text(std::move(w))
    {
        for (auto& s : text) ptr.push_back(s.data());
        ptr.push_back(nullptr);
    }
    int count() const { return (int)text.size(); }
};

// The option array of a typical "set" command.
struct ToolOpts {
    const char* instance = nullptr;
    uint32_t limit = 0;
    uint64_t mask = 0xff;
    // Each record gives a kind ('O' or 'o' for an option, 'P' or 'p' for a parameter), then a
    // letter, a long name, a value type, a variable, a help text and flags. An upper-case kind
    // makes the record required. Type 0 is a switch that takes no value, and the zeroed record
    // ends the array.
    GETOPT2_OPT opts[5] = {
        {'O', 'n', "instance", GETOPT2_V_STRING, &instance, "instance name", 0},
        {'o', 'l', "limit", GETOPT2_V_U32, &limit, "pps limit, 0:unlimit", 0},
        {'o', 'd', "dropall", 0, nullptr, "drop all, ignore pps limit set", 0},
        {'o', 'm', "mask", GETOPT2_V_HEX, &mask, "dscp mask, dft: ff", 0},
        {},
    };
};

// Pads to the 32 columns used in the usage text; longer text is left as it is.
std::string Pad32(const std::string& s) { return s + std::string(s.size() < 32 ? 32 - s.size() : 0, ' '); }

}  // namespace

TEST(Getopt2Options, ParsesWordVectors)
{
    struct Case {
        std::vector<std::string> words;
        int rc;
        std::string info;       // the error record's info after a failure
        const char* instance;   // nullptr: not set
        uint32_t limit;
        uint64_t mask;
        // A letter counts as seen when its record is marked, even if its value later failed to
        // parse.
        std::string seen;       // letters whose records are seen
    };
    const std::vector<Case> kCases = {
        {{"--instance=a1", "--limit", "5"}, 0, "", "a1", 5, 0xff, "nl"},
        {{"-n", "a1", "-l", "7", "-d", "-m", "1fe"}, 0, "", "a1", 7, 0x1fe, "nldm"},
        {{"-dn", "a1"}, 0, "", "a1", 0, 0xff, "nd"},
        {{"-nd", "a1"}, 0, "", "a1", 0, 0xff, "nd"},
        {{"--dropall=yes", "-n", "x"}, 0, "", "x", 0, 0xff, "nd"},
        {{"-n", "-x"}, 0, "", "-x", 0, 0xff, "n"},            // a value may begin with '-'
        {{"--instance", "--limit"}, 0, "", "--limit", 0, 0xff, "n"},
        {{"--instance=a=b"}, 0, "", "a=b", 0, 0xff, "n"},      // split at the first '='
        {{"--instance="}, 0, "", "", 0, 0xff, "n"},
        {{"-", "-n", "x", "-"}, 0, "", "x", 0, 0xff, "n"},     // a lone '-' is skipped
        {{"--limit=-5", "-n", "x"}, 0, "", "x", 4294967291u, 0xff, "ln"},
        {{"-n", "x", "-l", "4294967295"}, 0, "", "x", 4294967295u, 0xff, "nl"},
        {{"-n", "x", "-l", "-4294967297"}, 0, "", "x", 4294967295u, 0xff, "nl"},
        {{"-n", "x", "-l", "007"}, 0, "", "x", 7, 0xff, "nl"},
        // failures, with what earlier words stored
        {{"--instance"}, -20, "option '--instance' should give value", nullptr, 0, 0xff, "n"},
        {{"-n"}, -20, "option '-n' should give value", nullptr, 0, 0xff, "n"},
        {{"-n", "a1", "-n", "b2"}, -20, "Unknown option '-n'", "a1", 0, 0xff, "n"},
        {{"-n", "a", "--instance", "b"}, -20, "Unknown option '--instance'", "a", 0, 0xff, "n"},
        {{"-n", "a", "--dropall", "-d"}, -20, "Unknown option '-d'", "a", 0, 0xff, "nd"},
        {{"-nl", "a1", "5"}, -38, "Only support one opt with value '--nl'", "a1", 0, 0xff, "nl"},
        {{"-x"}, -20, "Unknown option '-x'", nullptr, 0, 0xff, ""},
        {{"--"}, -20, "Unknown option '--'", nullptr, 0, 0xff, ""},
        {{"--nosuch=1"}, -20, "Unknown option '--nosuch'", nullptr, 0, 0xff, ""},
        {{"--Instance", "a"}, -20, "Unknown option '--Instance'", nullptr, 0, 0xff, ""},
        {{"-n", "x", "-l", "12a"}, -13, "'-l 12a' parse error", "x", 0, 0xff, "nl"},
        {{"-n", "x", "-l", ""}, -13, "'-l ' parse error", "x", 0, 0xff, "nl"},
        {{"-n", "x", "--limit", "-"}, -13, "'--limit -' parse error", "x", 0, 0xff, "nl"},
        {{"-n", "x", "--limit=4294967296"}, -13, "'--limit 4294967296' parse error", "x", 0, 0xff, "nl"},
        {{"-l", "99999999999999999999999"}, -13, "'-l 99999999999999999999999' parse error", nullptr, 0,
         0xff, "l"},
        {{"-n", "x", "pos"}, -20, "Not found", "x", 0, 0xff, "n"},
    };
    for (const auto& c : kCases) {
        std::string name;
        for (auto& w : c.words) name += "[" + w + "]";
        SCOPED_TRACE(name);
        ToolOpts t;
        Words w(c.words);
        ERR_Clear();
        EXPECT_EQ(getopt2_ParseParam(w.count(), w.ptr.data(), t.opts), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(ERR_GetCode(), c.rc);
            EXPECT_EQ(ERR_GetInfo(), c.info);
        }
        EXPECT_EQ(t.instance ? std::string(t.instance) : "(unset)", c.instance ? c.instance : "(unset)");
        EXPECT_EQ(t.limit, c.limit);
        EXPECT_EQ(t.mask, c.mask);
        std::string seen;
        for (char l : std::string("nldm")) {
            // IsOptSet returns nonzero for a record marked seen; it is asked for each of the four
            // letters.
            if (getopt2_IsOptSet(t.opts, (uint8_t)l, nullptr)) seen += l;
        }
        std::string want = c.seen;
        // Both sides are sorted, so only which letters are seen matters, not in what order.
        std::sort(want.begin(), want.end());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, want);
    }
}

TEST(Getopt2Options, EqualsIsSplitInPlaceAndCmdParamSkipsTheCommandWord)
{
    ToolOpts t;
    Words w({"set", "--instance=a1", "-l", "3"});
    // getopt2_ParseCmdParam skips the first word, "set".
    EXPECT_EQ(getopt2_ParseCmdParam(w.count(), w.ptr.data(), t.opts), 0);
    EXPECT_STREQ(w.ptr[1], "--instance");
    // "=" is overwritten with a NUL, so the word now ends after "--instance". Its value starts 11
    // bytes in, past the ten characters and the NUL.
    EXPECT_EQ(t.instance, w.ptr[1] + 11);  // the value points into the word itself
    EXPECT_EQ(t.limit, 3u);
}

TEST(Getopt2Options, MissingRequiredRecordLeavesTheErrorRecord)
{
    // The error record is filled with other values first, so the checks show whether the parse
    // writes to it.
    ERR_Set(-5, "earlier", "elsewhere", "f", 9);
    ToolOpts t;
    Words w({"-l", "1"});
    // A required option that never came gives -21 and leaves the record alone.
    // getopt2_find_missing then returns that option's record.
    EXPECT_EQ(getopt2_ParseParam(w.count(), w.ptr.data(), t.opts), -21);
    EXPECT_EQ(ERR_GetCode(), -5);
    EXPECT_STREQ(ERR_GetInfo(), "earlier");
    EXPECT_EQ(getopt2_find_missing(t.opts), &t.opts[0]);

    // A second parse starts from cleared seen bits.
    Words again({"-n", "a"});
    // Reusing the same array clears the marks of the earlier parse, so 'l' no longer counts as
    // seen.
    EXPECT_EQ(getopt2_ParseParam(again.count(), again.ptr.data(), t.opts), 0);
    EXPECT_EQ(getopt2_IsOptSet(t.opts, 'l', nullptr), 0u);
    EXPECT_EQ(getopt2_find_missing(t.opts), nullptr);
}

TEST(Getopt2Options, PositionalParametersTakeWordsInArrayOrder)
{
    struct Case {
        std::vector<std::string> words;
        int rc;
        uint32_t slot;
        std::string name;
        bool verbose;
    };
    const std::vector<Case> kCases = {
        {{"7"}, 0, 7, "(unset)", false},
        {{"7", "abc", "-v"}, 0, 7, "abc", true},
        {{"-v", "7", "abc"}, 0, 7, "abc", true},
        {{"7", "abc", "x"}, -20, 7, "abc", false},
        {{"x"}, -13, 0, "(unset)", false},
        {{}, -21, 0, "(unset)", false},
        {{"-v"}, -21, 0, "(unset)", true},
    };
    for (const auto& c : kCases) {
        std::string trace;
        for (auto& w : c.words) trace += "[" + w + "]";
        SCOPED_TRACE(trace);
        uint32_t slot = 0;
        const char* name = nullptr;
        GETOPT2_OPT opts[] = {
            {'P', 0, "slot", GETOPT2_V_U32, &slot, "goto slot", 0},
            {'p', 0, "name", GETOPT2_V_STRING, &name, "a name", 0},
            {'o', 'v', "verbose", 0, nullptr, nullptr, 0},
            {},
        };
        Words w(c.words);
        ERR_Set(-5, "earlier", "elsewhere", "f", 9);
        EXPECT_EQ(getopt2_ParseParam(w.count(), w.ptr.data(), opts), c.rc);
        if (c.rc == -20 || c.rc == -13) {
            // recorded without an info text
            EXPECT_EQ(ERR_GetCode(), c.rc);
            EXPECT_STREQ(ERR_GetInfo(), ERR_CodeToStr(c.rc));
        }
        EXPECT_EQ(slot, c.slot);
        EXPECT_EQ(name ? std::string(name) : "(unset)", c.name);
        EXPECT_EQ(getopt2_IsOptSet(opts, 'v', nullptr) != 0, c.verbose);
    }
}

TEST(Getopt2Options, TypeTheTableLacksFailsAsAParseError)
{
    uint32_t v = 0;
    GETOPT2_OPT opts[] = {
        {'o', 'z', "zz", 0x999, &v, nullptr, 0},
        {'p', 0, "t", 0, &v, nullptr, 0},
        {},
    };
    Words w({"-z", "1"});
    // The unknown type 0x999 fails as a value parse error, with the usual info text.
    EXPECT_EQ(getopt2_ParseParam(w.count(), w.ptr.data(), opts), -13);
    EXPECT_STREQ(ERR_GetInfo(), "'-z 1' parse error");
    Words p({"a"});
    // A parameter of type 0 also fails with -13.
    EXPECT_EQ(getopt2_ParseParam(p.count(), p.ptr.data(), opts), -13);
    EXPECT_EQ(ERR_GetCode(), -13);
    // Called directly, getopt2_ParseValue returns -7 for the unknown type and records -7. The
    // option parser reports any value failure as -13.
    EXPECT_EQ(getopt2_ParseValue(&opts[0], "1"), -7);
    EXPECT_EQ(ERR_GetCode(), -7);
}

TEST(Getopt2Options, IsOptSetTakesTheFirstFittingRecord)
{
    GETOPT2_OPT opts[] = {
        {'o', 'a', nullptr, 0, nullptr, nullptr, 0},
        {'o', 0, "beta", 0, nullptr, nullptr, GETOPT2_OPT_SEEN},
        {'o', 'c', "gamma", 0, nullptr, nullptr, 0},
        {'P', 0, "gamma", 0, nullptr, nullptr, GETOPT2_OPT_SEEN},
        {'p', 0, "delta", 0, nullptr, nullptr, GETOPT2_OPT_SEEN},
        {},
    };
    EXPECT_EQ(getopt2_IsOptSet(opts, 0, "beta"), (uint32_t)GETOPT2_OPT_SEEN);
    // A record matching the letter decides first. Record 'a' is not seen, so "beta" is never
    // looked at.
    EXPECT_EQ(getopt2_IsOptSet(opts, 'a', "beta"), 0u);   // the letter decides first
    // No record has letter 'x', so the name decides and finds the seen "beta".
    EXPECT_EQ(getopt2_IsOptSet(opts, 'x', "beta"), (uint32_t)GETOPT2_OPT_SEEN);
    // Only the first record named "gamma" is read, though a later one is seen.
    EXPECT_EQ(getopt2_IsOptSet(opts, 0, "gamma"), 0u);    // the first "gamma" is not seen
    // The result is the seen flag itself, not just true.
    EXPECT_EQ(getopt2_IsOptSet(opts, 0, "delta"), (uint32_t)GETOPT2_OPT_SEEN);
    EXPECT_EQ(getopt2_IsOptSet(opts, 0, nullptr), 0u);
    EXPECT_EQ(getopt2_IsOptSet(opts, 'q', "none"), 0u);
    GETOPT2_OPT empty[] = {{}};
    EXPECT_EQ(getopt2_IsOptSet(empty, 'a', "a"), 0u);
}

TEST(Getopt2Options, ValueTypesWriteTheirLayouts)
{
    struct Case {
        uint32_t type;
        std::string text;
        int rc;
        // Bytes are shown in memory order, so a u32 of 1 shows as "01000000".
        std::string bytes;   // hex of the variable after the parse (prefilled aa)
    };
    const std::vector<Case> kCases = {
        {GETOPT2_V_U32, "0", 0, "00000000"},
        {GETOPT2_V_U32, "4294967295", 0, "ffffffff"},
        {GETOPT2_V_U32, "-5", 0, "fbffffff"},
        {GETOPT2_V_U32, "-1", 0, "ffffffff"},
        {GETOPT2_V_U32, "12a", -1, "aaaaaaaa"},
        {GETOPT2_V_U32, "", -1, "aaaaaaaa"},
        {GETOPT2_V_U32, "-", -1, "aaaaaaaa"},
        {GETOPT2_V_U32, "+5", -1, "aaaaaaaa"},
        {GETOPT2_V_U32, " 5", -1, "aaaaaaaa"},
        {GETOPT2_V_U32, "4294967296", -13, "aaaaaaaa"},
        {GETOPT2_V_U32, "18446744073709551616", -13, "aaaaaaaa"},
        {GETOPT2_V_BOOL, "1", 0, "01"},
        {GETOPT2_V_BOOL, "Yes", 0, "01"},
        {GETOPT2_V_BOOL, "tRUe", 0, "01"},
        {GETOPT2_V_BOOL, "0", 0, "00"},
        {GETOPT2_V_BOOL, "No", 0, "00"},
        {GETOPT2_V_BOOL, "fALSE", 0, "00"},
        {GETOPT2_V_BOOL, "on", -13, "aa"},
        {GETOPT2_V_BOOL, "abc", -13, "aa"},
        {GETOPT2_V_BOOL, "11", -13, "aa"},
        {GETOPT2_V_BOOL, "yes ", -13, "aa"},
        {GETOPT2_V_BOOL, "", -13, "aa"},
        {GETOPT2_V_MAC, "00:11:22:33:44:55", 0, "001122334455"},
        {GETOPT2_V_MAC, "00-11-22-33-44-55", 0, "001122334455"},
        {GETOPT2_V_MAC, "aA.bB,Cc Dd_eE+Ff", 0, "aabbccddeeff"},
        {GETOPT2_V_MAC, "0:11:22:33:44:55", -4, "aaaaaaaaaaaa"},
        {GETOPT2_V_MAC, "00:11:22:33:44:555", -4, "aaaaaaaaaaaa"},
        {GETOPT2_V_MAC, "00:11:22:33:44:5g", -4, "0011223344aa"},
        {GETOPT2_V_IPV4, "10.1.2.3", 0, "0302010a"},
        {GETOPT2_V_IPV4, "255.255.255.255", 0, "ffffffff"},
        {GETOPT2_V_IPV4, "0.0.0.0", 0, "00000000"},
        {GETOPT2_V_IPV4, "001.002.003.004", 0, "04030201"},
        {GETOPT2_V_IPV4, "1.2.3.", -13, "aaaaaaaa"},
        {GETOPT2_V_IPV4, ".1.2.3", -13, "aaaaaaaa"},
        {GETOPT2_V_IPV4, "1..2.3", -13, "aaaaaaaa"},
        {GETOPT2_V_IPV4, "1.2.3", -13, "aaaaaaaa"},
        {GETOPT2_V_IPV4, "256.1.1.1", -13, "aaaaaaaa"},
        {GETOPT2_V_IPV4, "host", -13, "aaaaaaaa"},
        {GETOPT2_V_IPV6, "::1", 0, "00000000000000000000000000000001"},
        {GETOPT2_V_IPV6, "fe80::a:b", 0, "fe8000000000000000000000000a000b"},
        {GETOPT2_V_IPV6, "::ffff:1.2.3.4", 0, "00000000000000000000ffff01020304"},
        {GETOPT2_V_IPV6, "1.2.3.4", -13, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {GETOPT2_V_IPV6, "::1" + std::string(253, ' '), -13, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {GETOPT2_V_HEX, "ff", 0, "ff00000000000000"},
        {GETOPT2_V_HEX, "0x1fe", 0, "fe01000000000000"},
        {GETOPT2_V_HEX, "0X00Ab", 0, "ab00000000000000"},
        {GETOPT2_V_HEX, "ffffffffffffffff", 0, "ffffffffffffffff"},
        {GETOPT2_V_HEX, "000000000000000000ff", 0, "ff00000000000000"},
        {GETOPT2_V_HEX, "12zz", -13, "aaaaaaaaaaaaaaaa"},
        {GETOPT2_V_HEX, "zz", -13, "aaaaaaaaaaaaaaaa"},
        {GETOPT2_V_HEX, "", -13, "aaaaaaaaaaaaaaaa"},
        {GETOPT2_V_HEX, "0x", -13, "aaaaaaaaaaaaaaaa"},
        {GETOPT2_V_HEX, "-1", -13, "aaaaaaaaaaaaaaaa"},
        {GETOPT2_V_HEX, " ff", -13, "aaaaaaaaaaaaaaaa"},
        {GETOPT2_V_HEX, "ff ", -13, "aaaaaaaaaaaaaaaa"},
        {GETOPT2_V_HEX, "10000000000000000", -13, "aaaaaaaaaaaaaaaa"},
        // Range: {u32 low, u32 high}
        {GETOPT2_V_RANGE, "8", 0, "0800000008000000"},
        {GETOPT2_V_RANGE, "1-5", 0, "0100000005000000"},
        {GETOPT2_V_RANGE, "1/5", 0, "0100000005000000"},
        {GETOPT2_V_RANGE, " 2 - 3 ", 0, "0200000003000000"},
        {GETOPT2_V_RANGE, "5-1", -1, ""},
        {GETOPT2_V_RANGE, "-5", -1, ""},
        {GETOPT2_V_RANGE, "", -1, ""},
        {GETOPT2_V_RANGE, "1-x", -1, ""},
        {GETOPT2_V_RANGE, "1-", -1, "aaaaaaaaaaaaaaaa"},
        {GETOPT2_V_RANGE, "1/", -1, "aaaaaaaaaaaaaaaa"},
        {GETOPT2_V_RANGE, " 1 -  ", -1, "aaaaaaaaaaaaaaaa"},
        // IP/Prefix: {u32 address in host order, u8 length}
        {GETOPT2_V_IP_PREFIX, "10.1.2.3/8", 0, "0000000a08"},
        {GETOPT2_V_IP_PREFIX, " 10.1.2.3 ", 0, "0302010a20"},
        {GETOPT2_V_IP_PREFIX, "1.2.3.4/", -13, "aaaaaaaaaa"},
        {GETOPT2_V_IP_PREFIX, "1.2.3.4/ ", -13, "aaaaaaaaaa"},
        {GETOPT2_V_IP_PREFIX, "1.2.3.4/0", 0, "0000000000"},
        {GETOPT2_V_IP_PREFIX, "10.1.2.3/123", -13, "aaaaaaaaaa"},
        {GETOPT2_V_IP_PREFIX, "1.2.3/8", -13, "aaaaaaaaaa"},
        // IP:Port: {u32 address in host order, u16 port in host order}
        {GETOPT2_V_IP_PORT, ":80", 0, "000000005000"},
        {GETOPT2_V_IP_PORT, "10.1.1.2:8080", 0, "0201010a901f"},
        {GETOPT2_V_IP_PORT, "10.1.1.2", 0, "0201010a0000"},
        {GETOPT2_V_IP_PORT, "10.1.1.2:123456", -13, "aaaaaaaaaaaa"},
        {GETOPT2_V_IP_PORT, "host:80", -13, "aaaaaaaaaaaa"},
        // IPProtocol: u32
        {GETOPT2_V_IP_PROTOCOL, "tcp", 0, "06000000"},
        {GETOPT2_V_IP_PROTOCOL, "Udp", 0, "11000000"},
        {GETOPT2_V_IP_PROTOCOL, "300", 0, "2c010000"},
        {GETOPT2_V_IP_PROTOCOL, "2147483647", 0, "ffffff7f"},
        {GETOPT2_V_IP_PROTOCOL, "2147483648", -13, "aaaaaaaa"},
        {GETOPT2_V_IP_PROTOCOL, "4294967295", -13, "aaaaaaaa"},
        {GETOPT2_V_IP_PROTOCOL, "-1", -13, "aaaaaaaa"},
        {GETOPT2_V_IP_PROTOCOL, "bogus", -13, "aaaaaaaa"},
        {GETOPT2_V_IP_PROTOCOL, "", -13, "aaaaaaaa"},
        // HEX/Prefix: {u64 value masked to the prefix, u8 length}
        {GETOPT2_V_HEX_PREFIX, "ff00/8", 0, "000000000000000008"},
        {GETOPT2_V_HEX_PREFIX, "ff/64", 0, "ff0000000000000040"},
        {GETOPT2_V_HEX_PREFIX, "ff/65", 0, "ff0000000000000040"},
        {GETOPT2_V_HEX_PREFIX, "ff", 0, "ff0000000000000040"},
        {GETOPT2_V_HEX_PREFIX, "0xff00000000000000/4", 0, "00000000000000f004"},
        {GETOPT2_V_HEX_PREFIX, "/8", -1, ""},
        {GETOPT2_V_HEX_PREFIX, "", -1, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.type) + " '" + c.text + "'");
        uint8_t var[32];
        memset(var, 0xaa, sizeof(var));
        // The type alone decides how many bytes are written into var.
        GETOPT2_OPT opt = {'o', 'x', "x", c.type, var, nullptr, 0};
        EXPECT_EQ(getopt2_ParseValue(&opt, c.text.c_str()), c.rc);
        if (!c.bytes.empty()) {  // empty: a failed parse may have written part
            EXPECT_EQ(tarn_test::Hex(var, c.bytes.size() / 2), c.bytes);
        }
    }
}

// A number is stored in a field of the option's width or refused, never
// cut to its low bits.
TEST(Getopt2Options, NumbersWiderThanTheirFieldAreRefused)
{
    struct Case {
        uint32_t type;
        uint32_t bits;
        std::string text;
        int rc;
        std::string bytes;   // hex of the variable after the parse (prefilled aa)
    };
    const std::vector<Case> kCases = {
        {GETOPT2_V_U32, 16, "65535", 0, "ffff0000"},
        {GETOPT2_V_U32, 16, "65536", -13, "aaaaaaaa"},
        {GETOPT2_V_U32, 16, "70000", -13, "aaaaaaaa"},
        {GETOPT2_V_U32, 16, "-1", -13, "aaaaaaaa"},
        {GETOPT2_V_U32, 16, "-0", -13, "aaaaaaaa"},
        {GETOPT2_V_U32, 16, "-18446744073709551615", -13, "aaaaaaaa"},
        {GETOPT2_V_U32, 24, "16777215", 0, "ffffff00"},
        {GETOPT2_V_U32, 24, "16777216", -13, "aaaaaaaa"},
        {GETOPT2_V_U32, 8, "255", 0, "ff000000"},
        {GETOPT2_V_U32, 8, "300", -13, "aaaaaaaa"},
        {GETOPT2_V_U32, 32, "-5", 0, "fbffffff"},   // a whole u32 keeps the wrap
        {GETOPT2_V_U32, 32, "4294967296", -13, "aaaaaaaa"},
        {GETOPT2_V_HEX, 8, "fe", 0, "fe00000000000000"},
        {GETOPT2_V_HEX, 8, "0x00ff", 0, "ff00000000000000"},
        {GETOPT2_V_HEX, 8, "1fe", -13, "aaaaaaaaaaaaaaaa"},
        {GETOPT2_V_HEX, 8, "100", -13, "aaaaaaaaaaaaaaaa"},
        {GETOPT2_V_HEX, 16, "ffff", 0, "ffff000000000000"},
        {GETOPT2_V_HEX, 16, "10000", -13, "aaaaaaaaaaaaaaaa"},
        {GETOPT2_V_HEX, 24, "ffffff", 0, "ffffff0000000000"},
        {GETOPT2_V_HEX, 24, "1ffffff", -13, "aaaaaaaaaaaaaaaa"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.bits) + " '" + c.text + "'");
        uint8_t var[8];
        memset(var, 0xaa, sizeof(var));
        GETOPT2_OPT opt = {'o', 'x', "x", c.type, var, nullptr, GETOPT2_OPT_BITS(c.bits)};
        EXPECT_EQ(getopt2_ParseValue(&opt, c.text.c_str()), c.rc);
        EXPECT_EQ(tarn_test::Hex(var, c.bytes.size() / 2), c.bytes);
    }

    // Through the option parser: -13 with the typed text in the record.
    uint32_t port = 7;
    GETOPT2_OPT opts[] = {{'O', 'p', "port", GETOPT2_V_U32, &port, "port", GETOPT2_OPT_BITS(16)}, {}};
    Words w({"-p", "70000"});
    EXPECT_EQ(getopt2_ParseParam(w.count(), w.ptr.data(), opts), -13);
    EXPECT_STREQ(ERR_GetInfo(), "'-p 70000' parse error");
    // The failed value leaves the variable at 7.
    EXPECT_EQ(port, 7u);
}

TEST(Getopt2Options, StringPointsAtTheTypedText)
{
    const char* s = nullptr;
    GETOPT2_OPT opt = {'o', 's', "s", GETOPT2_V_STRING, &s, nullptr, 0};
    const char text[] = "any text";
    EXPECT_EQ(getopt2_ParseValue(&opt, text), 0);
    // The stored pointer is the text itself, so it stays valid only as long as the text does.
    EXPECT_EQ(s, text);
}

TEST(Getopt2Help, UsageTextOfOptionArrays)
{
    ToolOpts t;
    char buf[1024];
    getopt2_BuildHelp(t.opts, buf, sizeof(buf));
    // Each option line starts with " * " for a required record and three blanks otherwise, then
    // the padded letter, name and type name, a blank and the help. A switch shows no type name.
    EXPECT_EQ(std::string(buf),
              "Command: [Options]\r\n"
              "Options:\r\n"
              " * " + Pad32("-n --instance String ") + " instance name\r\n"
              "   " + Pad32("-l --limit U32 ") + " pps limit, 0:unlimit\r\n"
              "   " + Pad32("-d --dropall ") + " drop all, ignore pps limit set\r\n"
              "   " + Pad32("-m --mask HEX ") + " dscp mask, dft: ff\r\n");

    // Parameters only: no option part, two blanks before the name.
    uint32_t slot;
    GETOPT2_OPT go[] = {{'P', 0, "slot", GETOPT2_V_U32, &slot, "goto slot", 0}, {}};
    Capture out(stdout);
    getopt2_PrintHelp(go);
    // With parameters only, the usage line has no option part and a blank before the name. Each
    // parameter gets a line, and a blank line follows.
    EXPECT_EQ(out.Take(), "Command:  slot\r\n slot: goto slot\r\n\r\n");
}

TEST(Getopt2Help, HiddenRepeatedNamelessAndUnknownRecords)
{
    uint32_t v;
    GETOPT2_OPT opts[] = {
        {'P', 0, "first", GETOPT2_V_U32, &v, nullptr, 0},
        {'p', 0, "second", GETOPT2_V_STRING, &v, "optional one", 0},
        {'p', 0, nullptr, GETOPT2_V_STRING, &v, "not shown", 0},
        {'o', 0, "long-only", GETOPT2_V_IPV4, &v, "no letter", 0},
        {'O', 'x', nullptr, 0, nullptr, nullptr, 0},
        {'o', 'h', "hidden", 0, nullptr, "hidden", GETOPT2_OPT_HIDDEN},
        {'o', 'x', "again", 0, nullptr, "same letter", 0},
        {'o', 'y', "long-only", 0, nullptr, "same name", 0},
        {'o', 'q', "first", 0, nullptr, "a parameter's name", 0},
        {'o', 'u', "unknown", 0x999, &v, "no such type", 0},
        {'o', 'r', "range", GETOPT2_V_RANGE, &v, nullptr, 0},
        {'o', 0, "prefix", GETOPT2_V_HEX_PREFIX, &v, nullptr, 0},
        {},
    };
    char buf[1024];
    getopt2_BuildHelp(opts, buf, sizeof(buf));
    // Hidden and nameless parameters are left out, as are records repeating an earlier letter or
    // long name, even one used by a parameter. A missing letter prints as three blanks, and an
    // unknown type as "NULL".
    EXPECT_EQ(std::string(buf),
              "Command: [Options] first [second]\r\n"
              " first: \r\n"
              " second: optional one\r\n"
              "Options:\r\n"
              "   " + Pad32("   --long-only IPv4 ") + " no letter\r\n"
              " * " + Pad32("-x ") + " \r\n"
              "   " + Pad32("-u --unknown NULL ") + " no such type\r\n"
              "   " + Pad32("-r --range Range ") + " \r\n"
              "   " + Pad32("   --prefix HEX/Prefix ") + " \r\n");

    // Cut at the buffer's end.
    char small[21];
    getopt2_BuildHelp(opts, small, sizeof(small));
    // The 21-byte buffer holds the first 20 characters and a NUL.
    EXPECT_STREQ(small, "Command: [Options] f");
}
