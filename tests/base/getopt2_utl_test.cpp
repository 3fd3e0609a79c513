// The command runner: choosing a row from the typed words.
#include "getopt2_utl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"

using tarn_test::Capture;

namespace {

std::vector<std::string> g_argv;
std::string g_row;

template <int R>
int Record(int argc, char** argv, void* user)
{
    g_argv.assign(argv, argv + argc);
    g_row = (const char*)user == nullptr ? std::to_string(R) : (const char*)user;
    return R;
}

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
    std::vector<char*> v;
    for (auto& w : words) v.push_back(w.data());
    v.push_back(nullptr);
    g_argv.clear();
    g_row.clear();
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
    EXPECT_EQ(getopt2_Dispatch(kTable, -1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(out.Take(), "Commands:\r\n");
}

TEST(Getopt2Runner, RunCmdSkipsTheProgramName)
{
    char prog[] = "tarn_x", w1[] = "show", w2[] = "rule", w3[] = "-n";
    char* argv[] = {prog, w1, w2, w3, nullptr};
    g_argv.clear();
    EXPECT_EQ(getopt2_RunCmd(kTable, 4, argv, nullptr), 12);
    EXPECT_EQ(g_argv, (std::vector<std::string>{"rule", "-n"}));

    char* sub[] = {w1, w2};
    EXPECT_EQ(getopt2_RunSubCmd(kTable, 2, sub, nullptr), 12);
}

TEST(Getopt2Runner, UserPointerReachesTheHandler)
{
    char w[] = "config";
    char* words[] = {w};
    char user[] = "mine";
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

    Result r = Dispatch(table.data(), {"cmd"});
    std::string full = "Commands:\r\n";
    for (int i = 0; i < 128; i++) full += Line(words[i].c_str(), "help text");  // at most 128 candidates
    ASSERT_GT(full.size(), 4095u);
    EXPECT_EQ(r.out, full.substr(0, 4095));
}
