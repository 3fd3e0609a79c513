/*
 * Tests the logging layer and the program information module. LOG_Print echoes each line to stdout
 * in colour. It also hands the line to every registered sink whose mask shares a bit with the
 * line's level. The sink table has LOG_SINK_MAX slots, which are reused after removal. A removed
 * slot is held back while an output is still inside it. Level names are converted both ways.
 * SYSINFO records directories and the program name, builds paths from bare names, registers its
 * exe-path getter on init, and prints a banner through the current exec context. A last test uses
 * nm to check which programs link the startup constructor.
 */
#include "ic_vorn.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "err_utl.h"
#include "exec_utl.h"
#include "functbl_vorn.h"
#include "local_info.h"
#include "os_linux.h"
#include "run_program.h"

using tarn_test::Capture;

namespace {

// One sink call as Collect saw it: the line, the bits that the line's level shares with the sink's
// mask (level 32 against mask 0x30 gives 0x20), and the sink's user bytes read as text.
struct Received {
    std::string text;
    uint32_t matched;
    std::string user;
};

// Sinks run on whichever thread prints, so Collect appends to the received list only while holding
// g_lock.
std::mutex g_lock;
std::vector<Received> g_received;

void Collect(const char* text, void* user, uint32_t matched)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_received.push_back({text, matched, std::string(static_cast<char*>(user))});
}

// Every slot this test took is given back, so that each test starts from an
// empty table.
class LogSinks : public ::testing::Test {
protected:
    void SetUp() override { g_received.clear(); }
    void TearDown() override
    {
        for (LOG_SINK* s : taken_) {
            LOG_DelSink(s);
        }
    }
    LOG_SINK* Add(int32_t mask, const char* user = "")
    {
        // The user bytes are zero-filled and copied at most one short of LOG_SINK_USER_SIZE, so
        // they always end in a NUL that Collect can read as a string.
        char bytes[LOG_SINK_USER_SIZE] = {0};
        strncpy(bytes, user, sizeof(bytes) - 1);
        LOG_SINK* s = LOG_AddSink(Collect, bytes, mask);
        // Only slots that were actually taken are recorded, so a refused registration (null)
        // leaves TearDown nothing to release.
        if (s) {
            taken_.push_back(s);
        }
        return s;
    }
    std::vector<LOG_SINK*> taken_;
};

}  // namespace

TEST_F(LogSinks, PrintEchoesInGreenWithoutSinks)
{
    Capture out(stdout);
    LOG_Print(32, "conn %d state %s\r\n", 7, "ESTABLISHED");
    // The text is wrapped in the terminal's green code and reset code; with no sink registered,
    // nothing reaches Collect.
    EXPECT_EQ(out.Take(), "\e[32mconn 7 state ESTABLISHED\r\n\e[0m");
    EXPECT_TRUE(g_received.empty());
}

TEST_F(LogSinks, PrintUsesTheAddressConversions)
{
    const uint8_t addr[4] = {10, 0, 0, 1};
    Capture out(stdout);
    // %pI4 prints the four bytes at the pointer as a dotted IPv4 address.
    LOG_Print(32, "peer %pI4:%u", addr, 443u);
    EXPECT_EQ(out.Take(), "\e[32mpeer 10.0.0.1:443\e[0m");
}

TEST_F(LogSinks, MaskSelectsLinesAndEveryLineIsEchoed)
{
    ASSERT_NE(Add(0x30, "mirror"), nullptr);
    Capture out(stdout);
    LOG_Print(32, "debug line");
    LOG_Print(1, "fatal line");
    EXPECT_EQ(out.Take(), "\e[32mdebug line\e[0m\e[32mfatal line\e[0m");
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].text, "debug line");
    // Level 32 and mask 0x30 share only 0x20, which is what the sink receives. Level 1 shares
    // nothing with 0x30, so the fatal line is echoed but not delivered.
    EXPECT_EQ(g_received[0].matched, 0x20u);
    EXPECT_EQ(g_received[0].user, "mirror");

    LOG_SetSinkMask(taken_[0], 1);
    Capture quiet(stdout);
    // Once the mask is narrowed to 1, level 0x21 shares only the bit 1 with it.
    LOG_Print(0x21, "both bits");
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[1].matched, 1u);
}

TEST_F(LogSinks, SinksRunInSlotOrder)
{
    Add(-1, "first");
    Add(-1, "second");
    Capture quiet(stdout);
    LOG_Output(4, "x");
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[0].user, "first");
    EXPECT_EQ(g_received[1].user, "second");
}

TEST_F(LogSinks, TableHoldsSixteenAndReusesAFreedSlot)
{
    for (int i = 0; i < LOG_SINK_MAX; i++) {
        ASSERT_NE(Add(1), nullptr) << i;
    }
    // With every slot taken, a further registration gives null.
    EXPECT_EQ(LOG_AddSink(Collect, nullptr, 1), nullptr);
    LOG_SINK* third = taken_[3];
    LOG_DelSink(third);
    LOG_DelSink(nullptr);
    // The freed slot is the one handed out next; deleting null in between is accepted.
    EXPECT_EQ(LOG_AddSink(Collect, nullptr, 1), third);

    // A removed sink gets nothing more.
    LOG_DelSink(taken_[0]);
    Capture quiet(stdout);
    LOG_Print(1, "after removal");
    // LOG_SINK_MAX - 1 sinks with mask 1 remain, and each gets the line once.
    EXPECT_EQ(g_received.size(), (size_t)LOG_SINK_MAX - 1);
}

TEST_F(LogSinks, ConcurrentRegistrationsTakeDistinctSlots)
{
    std::vector<LOG_SINK*> got(LOG_SINK_MAX);
    std::vector<std::thread> threads;
    for (int i = 0; i < LOG_SINK_MAX; i++) {
        threads.emplace_back([&, i] { got[i] = LOG_AddSink(Collect, nullptr, 1); });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Handing the slots to taken_ lets TearDown release them.
    taken_ = got;
    std::set<LOG_SINK*> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), (size_t)LOG_SINK_MAX);
    EXPECT_EQ(distinct.count(nullptr), 0u);
}

namespace {

// A sink that, on its first line, says it is inside and waits until told to
// return (with a deadline, so that a fault cannot hang the test).
struct Gate {
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Counts every call, so the test can check that the slow line entered the sink once and no
    // other line reached it.
    std::atomic<int> calls{0};
};
// Set by the test before the sink is registered; HoldInside reaches the gate only through it.
Gate* g_gate;

void HoldInside(const char*, void*, uint32_t)
{
    // Only the first call blocks, so a later line cannot hang in the sink.
    if (g_gate->calls++ == 0) {
        g_gate->inside.set_value();
        // A failed wait is reported, but the sink still returns, so the writer thread can always
        // be joined.
        EXPECT_EQ(g_gate->released.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "waiting for the test to let the sink return";
    }
}

int g_freed;
// LOG_DeferFree callback: counts each deferred free that is carried out and returns 0.
int CountFree(DEFER_NODE*)
{
    g_freed++;
    return 0;
}

}  // namespace

// A sink removed while another thread's output is inside it keeps its slot
// until that output has left, and what its owner frees through
// LOG_DeferFree waits as long.
TEST_F(LogSinks, RemovedSinkIsHeldWhileAnOutputIsInside)
{
    Gate gate;
    g_gate = &gate;
    g_freed = 0;
    // Mask -1 has every bit set, so a line of any level reaches this sink.
    LOG_SINK* slow = LOG_AddSink(HoldInside, nullptr, -1);
    ASSERT_NE(slow, nullptr);
    Capture quiet(stdout);
    std::thread writer([] { LOG_Print(1, "slow line"); });
    ASSERT_EQ(gate.inside.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "waiting for the line to enter the sink";

    // The writer is still blocked inside the sink. Its slot must therefore stay held, and the next
    // Add gets a different one.
    LOG_DelSink(slow);
    DEFER_NODE node = {};
    // While an output is running, the node is queued and the call returns 2 or more instead of
    // calling CountFree.
    EXPECT_GE(LOG_DeferFree(&node, CountFree), 2);   // queued
    EXPECT_EQ(g_freed, 0);
    LOG_SINK* other = Add(1);
    EXPECT_NE(other, slow);

    gate.release.set_value();
    writer.join();
    // After the writer has left the sink, the queued free has run exactly once.
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(LOG_DeferFree(&node, CountFree), 0);   // no output running: at once
    EXPECT_EQ(g_freed, 2);
    LOG_SINK* again = Add(1);
    // The held slot is free again and is the one handed out.
    EXPECT_EQ(again, slow);
    EXPECT_EQ(gate.calls.load(), 1);
}

TEST_F(LogSinks, LongTextIsCut)
{
    std::string big(3000, 'a');
    Capture out(stdout);
    LOG_Print(32, "%s", big.c_str());
    // The formatted text is cut to LOG_TEXT_SIZE - 1 characters; the colour codes are added
    // outside that limit.
    EXPECT_EQ(out.Take(), "\e[32m" + std::string(LOG_TEXT_SIZE - 1, 'a') + "\e[0m");
}

TEST(LogLevels, FromName)
{
    struct Case { const char* name; uint32_t bits; };
    const Case kCases[] = {
        {"ERR", 2}, {"All", 0xFFFFFFFFu}, {"warning", 0}, {"fatal", 1}, {"Warn", 4},
        {"FAIL", 8}, {"info", 16}, {"DeBuG", 32}, {"", 0}, {nullptr, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(LOG_LevelFromName(c.name), c.bits);
    }
}

TEST(LogLevels, ToNames)
{
    struct Case { uint32_t mask; std::vector<std::string> names; };
    // Names come out in bit order, from fatal (1) up to debug (32). Bits above 0x20 have no name,
    // so 0x25 = 1 + 4 + 32 gives fatal, warn, debug.
    const Case kCases[] = {
        {0x25, {"fatal", "warn", "debug"}},
        {0, {}},
        {0xFFFFFFC0u, {}},
        {0xFFFFFFFFu, {"fatal", "err", "warn", "fail", "info", "debug"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mask);
        const char* names[6] = {};
        int n = LOG_LevelToNames(c.mask, names);
        ASSERT_EQ(n, (int)c.names.size());
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(names[i], c.names[i]);
        }
    }
}

TEST(WarningLine, PrintsTheMessageAsData)
{
    Capture out(stdout);
    LOG_Warning("sys_utl", 202, "Can't get self file name");
    // The % sequences come out verbatim. "Warnning" is the spelling the code prints.
    LOG_Warning("exec_utl", 133, "100%s %d %n");
    EXPECT_EQ(out.Take(),
              "\e[93mWarnning:sys_utl(202): \e[0m\r\nCan't get self file name \r\n"
              "\e[93mWarnning:exec_utl(133): \e[0m\r\n100%s %d %n \r\n");
}

namespace {

std::string Cwd()
{
    char dir[PATH_MAX];
    return getcwd(dir, sizeof(dir)) ? dir : "";
}

std::string ExeDir()
{
    char path[PATH_MAX];
    // readlink adds no NUL, so its byte count sizes the string. On failure the string is empty,
    // and rfind then yields an empty directory.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string p(path, n > 0 ? (size_t)n : 0);
    return p.substr(0, p.rfind('/'));
}

// Restores the program information that a test changes.
class SysInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Kept as strings, so the saved values survive the setters that the tests call.
        init_dir_ = SYSINFO_GetInitWorkDir();
        conf_dir_ = SYSINFO_GetConfDir();
    }
    void TearDown() override
    {
        SYSINFO_SetInitWorkDir(init_dir_.c_str());
        SYSINFO_SetConfDir(conf_dir_.c_str());
    }
    std::string init_dir_, conf_dir_;
};

std::string g_banner;

// The exec context's output callback: it appends each piece of text the context passes on. It is
// an overload of the sink Collect above, with other parameters.
void Collect(EXEC*, const char* text) { g_banner += text; }

}  // namespace

TEST_F(SysInfo, StartupRecordedTheDirectories)
{
    EXPECT_EQ(SYSINFO_GetInitWorkDir(), Cwd());
    EXPECT_EQ(SYSINFO_GetExePath(), ExeDir());
    EXPECT_STREQ(SYSINFO_GetConfDir(), "conf_dft");
}

TEST_F(SysInfo, SettersKeepWhatFits)
{
    std::string long_dir(600, 'd');
    SYSINFO_SetInitWorkDir(long_dir.c_str());
    // The work directory keeps at most 511 characters and the configuration directory 127; the
    // rest is dropped.
    EXPECT_EQ(SYSINFO_GetInitWorkDir(), long_dir.substr(0, 511));
    // Setting it from a pointer into its own text still works: the overlapping copy gives the 510
    // characters after the first.
    SYSINFO_SetInitWorkDir(SYSINFO_GetInitWorkDir() + 1);   // from its own text
    EXPECT_EQ(SYSINFO_GetInitWorkDir(), long_dir.substr(0, 510));
    SYSINFO_SetConfDir(long_dir.c_str());
    EXPECT_EQ(SYSINFO_GetConfDir(), long_dir.substr(0, 127));

    char arg0[] = "/usr/local/bin/tarn_halvo";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(SYSINFO_SetSelfName(1, argv), 0);
    // Only the part after the last slash is kept as the name.
    EXPECT_STREQ(SYSINFO_GetSelfName(), "tarn_halvo");
    // An argc of 0 fails with -11 and leaves the previous name in place.
    EXPECT_EQ(SYSINFO_SetSelfName(0, argv), -11);
    EXPECT_STREQ(SYSINFO_GetSelfName(), "tarn_halvo");
}

// A path built from a name stays inside its directory: a name that could
// leave it, or a path that does not fit, gives NULL and an empty text.
TEST_F(SysInfo, PathsFromNames)
{
    SYSINFO_SetInitWorkDir("/srv/work");
    SYSINFO_SetConfDir("conf");
    struct Case { const char* name; int size; const char* work; const char* conf; int code; };
    // "/srv/work/a.cfg" needs 16 bytes with its NUL. At size 15 the work path fails with -24,
    // while "conf/a.cfg" still fits. "..a" is accepted because it is neither "." nor ".." and
    // holds no separator.
    const Case kCases[] = {
        {"a.cfg", 64, "/srv/work/a.cfg", "conf/a.cfg", 0},
        {"..a", 64, "/srv/work/..a", "conf/..a", 0},
        {"a.cfg", 15, nullptr, "conf/a.cfg", -24},
        {"a.cfg", 16, "/srv/work/a.cfg", "conf/a.cfg", 0},
        {"..", 64, nullptr, nullptr, -13},
        {".", 64, nullptr, nullptr, -13},
        {"", 64, nullptr, nullptr, -13},
        {"../etc/passwd", 64, nullptr, nullptr, -13},
        {"/etc/passwd", 64, nullptr, nullptr, -13},
        {"sub/a.cfg", 64, nullptr, nullptr, -13},
        {"sub\\a.cfg", 64, nullptr, nullptr, -13},
        {nullptr, 64, nullptr, nullptr, -13},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " in " + std::to_string(c.size));
        char buf[64];
        memset(buf, 'x', sizeof(buf));
        ERR_Clear();
        char* work = SYSINFO_InitWorkPath(buf, c.size, c.name);
        EXPECT_EQ(work ? std::string(work) : "(null)", c.work ? c.work : "(null)");
        // On success, the returned pointer is the caller's buffer itself.
        EXPECT_EQ(work ? buf : nullptr, work);
        if (!work) {
            // On failure, the buffer is left as an empty string rather than the 'x' fill.
            EXPECT_STREQ(buf, "");
            EXPECT_EQ(ERR_GetCode(), c.code);
        }
        char* conf = SYSINFO_ConfPath(buf, c.size, c.name);
        EXPECT_EQ(conf ? std::string(conf) : "(null)", c.conf ? c.conf : "(null)");
    }
}

TEST_F(SysInfo, InitSetsTheLocalPathsAndRegistersTheExePath)
{
    ASSERT_EQ(SYSINFO_Init(), 0);
    const std::string exe = ExeDir();
    // The base directory keeps the "/." it is built with, and the save directory is built on top
    // of it.
    EXPECT_EQ(LOCAL_INFO_GetBaseDir(), exe + "/.");
    EXPECT_EQ(LOCAL_INFO_GetSaveDir(), exe + "/./save");
    EXPECT_EQ(LOCAL_INFO_GetLibPath(), exe + "/lib/libvorn.dll");
    EXPECT_STREQ(LOCAL_INFO_GetLibName(), "libvorn.dll");
    EXPECT_EQ(LOCAL_INFO_GetLibDir(), exe + "/lib");
    int32_t value = 0;
    char desc[8] = "x";
    // Init registers SYSINFO_GetExePath in the function table with value 1 and an empty
    // description. Calling it through the table returns the same pointer as calling it directly.
    EXPECT_NE(FUNCTBL_Find("SYSINFO_GetExePath", &value, desc), nullptr);
    EXPECT_EQ(value, 1);
    EXPECT_STREQ(desc, "");
    EXPECT_EQ((const char*)FUNCTBL_Call("SYSINFO_GetExePath", 0), SYSINFO_GetExePath());
    // Removed so that the function table is left as it was before this test.
    FUNCTBL_Del("SYSINFO_GetExePath");
}

TEST_F(SysInfo, BannerThroughTheCurrentContext)
{
    // A 511-character work directory, the longest the setter keeps, must appear in full in the
    // banner.
    std::string long_dir = "/" + std::string(510, 'w');
    SYSINFO_SetInitWorkDir(long_dir.c_str());
    SYSINFO_SetConfDir("conf_x");
    char arg0[] = "bin/tarn_halvo";
    char* argv[] = {arg0};
    SYSINFO_SetSelfName(1, argv);

    EXEC* exec = EXEC_Create(Collect, nullptr);
    ASSERT_NE(exec, nullptr);
    // PrintInfo writes through the current exec context, so this context's Collect gets the banner
    // once EXEC_Flush runs.
    OS_SetCurExec(exec);
    g_banner.clear();
    EXPECT_EQ(SYSINFO_PrintInfo(), 0);
    EXEC_Flush();
    EXEC_Delete(exec);

    const std::string rule(61, '-');
    const std::regex shape(
        rule + "\r\n" +
        "Info: Release \r\n"
        "Compile Date: [A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d \r\n"
        "Git Head: ([0-9a-f]{40}|unknown) \r\n"
        "Git Fetch Head: ([0-9a-f]{40}|unknown) \r\n"
        "Init Work Directory: " + long_dir + " \r\n"
        "Work Directory: (.*) \r\n"
        "Exe Directory: (.*) \r\n"
        "Conf Directory: conf_x \r\n"
        "Self Name: tarn_halvo \r\n"
        "PID: (\\d+) \r\n" +
        rule + "\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(g_banner, m, shape)) << g_banner;
    // Group 3 is the work directory. It is printed only when shorter than 200 characters and is
    // empty otherwise; groups 4 and 5 are the exe directory and the PID.
    EXPECT_EQ(m[3].str(), Cwd().size() < 200 ? Cwd() : "");
    EXPECT_EQ(m[4].str(), ExeDir());
    EXPECT_EQ(m[5].str(), std::to_string(getpid()));
}

// The start-up constructor that records the directories is linked into the
// service program and into no tool.
TEST(SysInfoStartup, OnlyTheServiceRecordsItsDirectories)
{
    DIR* dir = opendir(TARN_BIN_DIR);
    ASSERT_NE(dir, nullptr) << TARN_BIN_DIR;
    int programs = 0;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.rfind("tarn_", 0) != 0) {
            continue;
        }
        SCOPED_TRACE(name);
        programs++;
        // nm lists each program's symbols; the constructor shows up as a line ending in "
        // _sysinfo_startup".
        tarn_test::RunResult r = tarn_test::RunProgram("/usr/bin/nm", {tarn_test::ProgramPath(name)});
        ASSERT_EQ(r.status, 0) << r.err;
        bool linked = r.out.find(" _sysinfo_startup\n") != std::string::npos;
        EXPECT_EQ(linked, name == "tarn_halvo");
    }
    closedir(dir);
    // Exactly fifteen programs whose names start with "tarn_" are expected in the directory.
    EXPECT_EQ(programs, 15);
}
