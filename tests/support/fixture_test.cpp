// The test support itself: the program runner, the bpffs map fixture, the
// namespace and TUN fixture, running out of descriptors, and waiting for a
// condition.
#include <gtest/gtest-spi.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bpf_fixture.h"
#include "no_free_fds.h"
#include "run_program.h"
#include "tun_netns.h"
#include "wait_for.h"

using namespace tarn_test;

TEST(RunProgram, CapturesBothStreamsAndStatus)
{
    RunResult r = RunProgram("/bin/sh", {"-c", "printf 'a\\r\\n'; printf 'e' >&2; cat; exit 3"}, "in");
    EXPECT_EQ(r.out, "a\r\nin");
    EXPECT_EQ(r.err, "e");
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(r.signaled);
}

TEST(RunProgram, ReportsSignalAndLowEightBits)
{
    RunResult r = RunProgram("/bin/sh", {"-c", "exit 511"});
    EXPECT_EQ(r.status, 255);
    r = RunProgram("/bin/sh", {"-c", "kill -9 $$"});
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.status, 128 + 9);
}

TEST(BpfInstance, PinsWhereTheDataPlaneDoesAndCleansUp)
{
    TARN_REQUIRE_BPF();
    std::string path, dir;
    {
        BpfInstance inst;
        ASSERT_GE(inst.CreateMap("g_x", BPF_MAP_TYPE_HASH, 4, 8, 16), 0);
        path = inst.PinPath("g_x");
        dir = "/sys/fs/bpf/pvo/tarn/" + inst.name();
        EXPECT_EQ(path, dir + "/maps/g_x");
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0);

        uint32_t k = 7;
        uint64_t v = 0x1122334455667788ull;
        EXPECT_EQ(inst.Update("g_x", &k, &v), 0);
        EXPECT_EQ(Hex(inst.Value("g_x", &k)), "8877665544332211");
        EXPECT_EQ(inst.Keys("g_x").size(), 1u);
        EXPECT_EQ(inst.Delete("g_x", &k), 0);
        EXPECT_EQ(inst.Lookup("g_x", &k, &v), -ENOENT);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

TEST(BpfInstance, LpmTrieNeedsNoPrealloc)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    EXPECT_LT(inst.CreateMap("g_lpm", BPF_MAP_TYPE_LPM_TRIE, 8, 4, 16), 0);
    EXPECT_GE(inst.CreateMap("g_lpm", BPF_MAP_TYPE_LPM_TRIE, 8, 4, 16, BPF_F_NO_PREALLOC), 0);
}

TEST(TunNetns, DeviceLivesInItsOwnNamespaceAndGoesAway)
{
    TARN_REQUIRE_NETNS();
    std::string name;
    {
        Netns ns("fx");
        Netns other("fx");
        ASSERT_TRUE(ns.ok()) << ns.error();
        EXPECT_NE(ns.name(), other.name());
        name = ns.name();
        TunDevice tun(ns, "10.9.0.1/30", "tarnfx");
        ASSERT_TRUE(tun.ok()) << tun.error();
        RunResult r = ns.Exec({"ip", "-o", "addr", "show", "dev", "tarnfx"});
        EXPECT_NE(r.out.find("inet 10.9.0.1/30"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(ns.Exec({"ip", "link", "show", "tarnfx", "up"}).status, 0);
        EXPECT_NE(RunProgram("/usr/bin/env", {"ip", "link", "show", "tarnfx"}).status, 0);
        EXPECT_NE(other.Exec({"ip", "link", "show", "tarnfx"}).status, 0);
        EXPECT_TRUE(tun.Read(50).empty());
    }
    EXPECT_EQ(RunProgram("/usr/bin/env", {"ip", "netns", "list"}).out.find(name), std::string::npos);
}

// A wait that gives up fails at the caller's line, naming what it waited
// for; a grace period fails nothing; a deadline already gone still gives
// the condition one look.
TEST(WaitFor, GivesUpNamingWhatItWaitedFor)
{
    int checks = 0;
    int line = 0;
    testing::TestPartResultArray failures;
    {
        testing::ScopedFakeTestPartResultReporter catcher(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        line = __LINE__ + 1;
        EXPECT_FALSE(WaitFor(30, [&] { return ++checks < 0; }, "the moon to rise"));
        EXPECT_FALSE(WaitFor(30, [] { return false; }, ""));
    }
    ASSERT_EQ(failures.size(), 1);
    const testing::TestPartResult& f = failures.GetTestPartResult(0);
    EXPECT_STREQ(f.file_name(), __FILE__);
    EXPECT_EQ(f.line_number(), line);
    EXPECT_NE(std::string(f.message()).find("gave up waiting for the moon to rise after "), std::string::npos)
        << f.message();
    EXPECT_GE(checks, 2);

    EXPECT_TRUE(WaitFor(WaitClock::now() - std::chrono::seconds(1), [] { return true; }, "a look"));
    int n = 0;
    EXPECT_TRUE(WaitFor(60000, [&] { return ++n == 3; }, "the third look"));
    EXPECT_EQ(n, 3);
}

// Starving a process that has no descriptor left to list its own with
// (starved already) keeps it starved, and each gives back what it changed.
// While starved nothing is checked: a failure's report may need a
// descriptor (a sanitizer's memory probe does).
TEST(NoFreeDescriptors, NestedStarvationGivesEverythingBack)
{
    rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    int outer_open = 0;
    {
        NoFreeDescriptors outer;
        {
            NoFreeDescriptors inner;
        }
        outer_open = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_LT(outer_open, 0) << "a descriptor was free while starved";
    if (outer_open >= 0) {
        close(outer_open);
    }
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
    EXPECT_GE(fd, 0);
    close(fd);
}
