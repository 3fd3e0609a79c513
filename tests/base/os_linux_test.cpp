/*
 * Tests the Linux process helpers in os_linux: spawning a program with an argument text split on
 * spaces, checking pids and processes by name, the executable's path and directory, thread names,
 * the open-file limit and a per-thread current EXEC pointer. It also writes, enables and removes
 * systemd service units. Spawned children are shell scripts written into a TempDir that report
 * what they received through files. The Service fixture points OS_Service at a units directory and
 * a recording systemctl script inside its temp dir, and restores the defaults in TearDown.
 */
#include "os_linux.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "temp_dir.h"
#include "wait_for.h"

using tarn_test::Capture;
using tarn_test::ReadText;
using tarn_test::TempDir;
namespace fs = std::filesystem;

namespace {

void WriteScript(const std::string& path, const std::string& body)
{
    // The temporary ofstream closes at the end of the statement, so the file is complete before
    // chmod makes it executable.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

int WaitExit(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    // Returns -1 when the child did not exit normally, for example when a signal killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(OsSpawn, ArgumentVectorFromTheText)
{
    TempDir dir("os");
    std::string prog = dir / "show_args";
    // The script writes $0 and each argument on its own line into out next to itself, so the test
    // sees exactly the argv the child got.
    WriteScript(prog, "printf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/out\"\n");
    struct Case { const char* text; std::vector<std::string> args; };
    const Case kCases[] = {
        {"-a -b", {"-a", "-b"}},
        {"", {}},
        {nullptr, {}},
        {"  one   two ", {"one", "two"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        std::string text = c.text ? c.text : "";
        // Empty and null texts both pass no arguments, and runs of spaces produce no empty
        // arguments.
        pid_t pid = OS_Spawn(prog.c_str(), c.text ? text.data() : nullptr);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(WaitExit(pid), 0);
        std::string expected = prog + "\n";
        for (const auto& a : c.args) {
            expected += a + "\n";
        }
        EXPECT_EQ(ReadText(dir / "out"), expected);
    }
}

TEST(OsSpawn, ChildThatCannotStartEndsWithoutRunningOurExitCode)
{
    Capture out(stdout);
    printf("pending once");  // still in this process's buffer at the fork
    pid_t pid = OS_Spawn("/nonexistent/program", nullptr);
    ASSERT_GT(pid, 0);
    // A child whose exec fails exits with status 1.
    EXPECT_EQ(WaitExit(pid), 1);
    // A child that flushed the inherited buffer would have printed it again.
    EXPECT_EQ(out.Take(), "pending once");
}

TEST(OsProcess, PidAlive)
{
    pid_t done = OS_Spawn("/bin/true", nullptr);
    ASSERT_GT(done, 0);
    WaitExit(done);
    struct Case { int pid; int alive; };
    const Case kCases[] = {
        {getpid(), 1}, {1, 1}, {0, 0}, {-1, 0}, {-getpid(), 0}, {done, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(OS_IsPidAlive(c.pid), c.alive);
    }
}

TEST(OsProcess, ProcRunningFindsAProcessByName)
{
    TempDir dir("os");
    // Naming the copy after this test's pid keeps the process name unique on the machine.
    std::string name = "tslp" + std::to_string(getpid());
    fs::copy_file("/bin/sleep", dir / name);
    chmod((dir / name).c_str(), 0755);
    std::string path = dir / name;
    char text[] = "30";
    pid_t pid = OS_Spawn(path.c_str(), text);
    ASSERT_GT(pid, 0);

    std::string line;
    int found = 0;
    // Polls until the child shows up in the process listing or the wait gives up.
    tarn_test::WaitFor(
        5000,
        [&] {
            // A match prints its listing line to stdout, so each attempt captures what it prints.
            Capture out(stdout);
            found = OS_IsProcRunning(name.c_str());
            line = out.Take();
            return found != 0;
        },
        "the child to start " + name);
    EXPECT_EQ(found, 1);
    EXPECT_NE(line.find(name), std::string::npos) << line;
    EXPECT_NE(line.find(std::to_string(pid)), std::string::npos) << line;
    ASSERT_GE(line.size(), 2u);
    // The printed line ends in "\r\n" and holds no other line feed.
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1);

    kill(pid, SIGKILL);
    WaitExit(pid);
    Capture out(stdout);
    EXPECT_EQ(OS_IsProcRunning(name.c_str()), 0);
    // Neither the header line nor the listing's own line counts.
    EXPECT_EQ(OS_IsProcRunning("CMD"), 0);
    EXPECT_EQ(OS_IsProcRunning(""), 0);
    EXPECT_EQ(OS_IsProcRunning(nullptr), 0);
    // Calls that find nothing print nothing.
    EXPECT_EQ(out.Take(), "");
}

TEST(OsProcess, ExecutablePathAndDirectory)
{
    char buf[512];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    ASSERT_GT(n, 0);
    buf[n] = '\0';
    const char* path = OS_GetExePath();
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, buf);
    // Repeated calls return the same pointer.
    EXPECT_EQ(OS_GetExePath(), path);

    const char* exe_dir = OS_GetExeDir();
    EXPECT_EQ(std::string(exe_dir), fs::path(buf).parent_path().string());
    EXPECT_EQ(OS_GetExeDir(), exe_dir);
}

TEST(OsProcess, SmallThings)
{
    EXPECT_EQ(OS_GetPid(), getpid());
    EXPECT_EQ(OS_ThreadSelf(), (uint64_t)pthread_self());
    std::thread([] {
        // The name applies to the calling thread and is read back with pthread_getname_np. Linux
        // limits thread names to 16 bytes including the NUL.
        EXPECT_EQ(OS_SetProcName("tarn-worker"), 0);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        EXPECT_STREQ(name, "tarn-worker");
    }).join();

    struct Case { int flag; int rc; };
    // Both calls return -7 for flags 1 and 5, and -13 for 0.
    for (const Case& c : {Case{1, -7}, Case{5, -7}, Case{0, -13}}) {
        EXPECT_EQ(OS_NotSupportedA(c.flag), c.rc);
        EXPECT_EQ(OS_NotSupportedB(c.flag), c.rc);
    }
    EXPECT_EQ(OS_Nop(), 0);
}

TEST(OsProcess, SetMaxOpenFilesChangesThisProcess)
{
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // The limit must be high enough to lower by one.
    ASSERT_GT(old.rlim_cur, 64u);
    EXPECT_EQ(OS_SetMaxOpenFiles((uint32_t)old.rlim_cur - 1), 0);
    rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, old.rlim_cur - 1);
    // Only the soft limit changes; the hard limit stays as it was.
    EXPECT_EQ(now.rlim_max, old.rlim_max);
    EXPECT_EQ(OS_SetMaxOpenFiles((uint32_t)old.rlim_cur), 0);
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, old.rlim_cur);
}

TEST(OsProcess, CurrentExecIsPerThread)
{
    // These addresses are only stored and compared, never dereferenced.
    auto* a = reinterpret_cast<EXEC*>(0x1000);
    auto* b = reinterpret_cast<EXEC*>(0x2000);
    EXPECT_EQ(OS_GetCurExec(), nullptr);
    OS_SetCurExec(a);
    // Another thread sees NULL, so the pointer is kept per thread.
    std::thread([] { EXPECT_EQ(OS_GetCurExec(), nullptr); }).join();
    // Clearing with a pointer other than the current one leaves the current one in place. Clearing
    // with the current one resets it to NULL.
    OS_ClearCurExec(b);
    EXPECT_EQ(OS_GetCurExec(), a);
    OS_ClearCurExec(a);
    EXPECT_EQ(OS_GetCurExec(), nullptr);
}

// ---- Service installation against a stand-in systemctl ----

namespace {

class Service : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(dir_ / "units");
        ctl_ = dir_ / "systemctl";
        // Records its arguments one per line and exits with the code in rc.
        WriteScript(ctl_, "d=$(dirname \"$0\")\n"
                          "printf '%s\\n' \"$@\" >> \"$d/args\"\n"
                          "exit $(cat \"$d/rc\" 2>/dev/null || echo 0)\n");
        // Units are written under dir_/units and systemctl is run from ctl_.
        ASSERT_EQ(OS_SetServicePaths((dir_ / "units").c_str(), ctl_.c_str()), 0);
    }
    // Null paths restore the defaults, so later tests are not pointed at a removed temp dir.
    void TearDown() override { OS_SetServicePaths(nullptr, nullptr); }
    // The script reads rc on each run, so this sets the exit code of every later systemctl call.
    void ExitWith(int rc) { std::ofstream(dir_ / "rc") << rc; }
    std::string Args() { return ReadText(dir_ / "args"); }
    std::string Unit(const std::string& name) { return dir_ / ("units/" + name + ".service"); }

    TempDir dir_;
    std::string ctl_;
};

}  // namespace

TEST_F(Service, InstallWritesTheUnitAndEnablesIt)
{
    EXPECT_EQ(OS_Service("tarn_halvo", "/opt/tarn/bin/tarn_halvo", "/opt/tarn", 1), 0);
    EXPECT_EQ(ReadText(Unit("tarn_halvo")),
              "[Unit]\nDescription=tarn_halvo\nAfter=network.target\n\n"
              "[Service]\nLimitCORE=0\nWorkingDirectory=/opt/tarn\nExecStartPre=\n"
              "ExecStart=/opt/tarn/bin/tarn_halvo\nExecStopPost=\nKillMode=process\n"
              "Restart=on-failure\nRestartSec=60s\n\n"
              "[Install]\nWantedBy=multi-user.target\n");
    // Install runs "systemctl enable <name>" after writing the unit.
    EXPECT_EQ(Args(), "enable\ntarn_halvo\n");

    // Installing again truncates the old unit.
    EXPECT_EQ(OS_Service("tarn_halvo", "/b", "/a", 1), 0);
    EXPECT_EQ(ReadText(Unit("tarn_halvo")).find("/opt"), std::string::npos);
}

TEST_F(Service, ResultIsTheExitCode)
{
    ExitWith(3);
    // OS_Service returns systemctl's exit code for both install and remove, and the unit file is
    // gone after the removal.
    EXPECT_EQ(OS_Service("svc", "/p", "/d", 1), 3);
    EXPECT_EQ(OS_Service("svc", nullptr, nullptr, 0), 3);
    EXPECT_EQ(Args(), "enable\nsvc\ndisable\nsvc\n");
    EXPECT_FALSE(fs::exists(Unit("svc")));
}

TEST_F(Service, RemoveDisablesAndDeletes)
{
    ASSERT_EQ(OS_Service("svc", "/p", "/d", 1), 0);
    EXPECT_EQ(OS_Service("svc", "/p", "/d", 0), 0);
    EXPECT_FALSE(fs::exists(Unit("svc")));
    EXPECT_EQ(Args(), "enable\nsvc\ndisable\nsvc\n");
    // Nothing left to delete: the deletion's failure shows.
    EXPECT_EQ(OS_Service("svc", "/p", "/d", 0), -1);
}

TEST_F(Service, RefusesNamesAndTextsThatWouldChangeTheUnit)
{
    struct Case { const char* name; const char* path; const char* dir; };
    // Names that are empty, start with '-', or contain '/', whitespace, control bytes or DEL are
    // refused. So are program or directory texts with line breaks, and null texts on install.
    const Case kCases[] = {
        {"", "/p", "/d"},
        {nullptr, "/p", "/d"},
        {"-x", "/p", "/d"},
        {"--now", "/p", "/d"},
        {"a/b", "/p", "/d"},
        {"../x", "/p", "/d"},
        {"a b", "/p", "/d"},
        {"a\tb", "/p", "/d"},
        {"a\nExecStartPre=/bin/evil", "/p", "/d"},
        {"a\x7f", "/p", "/d"},
        {"svc", "/p\nExecStartPre=/bin/evil", "/d"},
        {"svc", "/p", "/d\r"},
        {"svc", nullptr, "/d"},
        {"svc", "/p", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(OS_Service(c.name, c.path, c.dir, 1), -1);
    }
    // No refused call writes a unit or runs systemctl.
    EXPECT_TRUE(fs::is_empty(dir_ / "units"));
    EXPECT_FALSE(fs::exists(dir_ / "args"));  // systemctl never ran
    // Removal checks the name in the same way, even with null texts.
    for (const char* name : {"-x", "a/b", "a\nb"}) {
        EXPECT_EQ(OS_Service(name, nullptr, nullptr, 0), -1);
    }
    EXPECT_FALSE(fs::exists(dir_ / "args"));
}

TEST_F(Service, FailuresToWriteOrToRun)
{
    // Without a units directory the write fails, and systemctl is never run.
    ASSERT_EQ(OS_SetServicePaths((dir_ / "missing").c_str(), ctl_.c_str()), 0);
    EXPECT_EQ(OS_Service("svc", "/p", "/d", 1), -1);
    EXPECT_FALSE(fs::exists(dir_ / "args"));

    ASSERT_EQ(OS_SetServicePaths((dir_ / "units").c_str(), (dir_ / "no_systemctl").c_str()), 0);
    // A systemctl path that does not exist makes the call fail with -1.
    EXPECT_EQ(OS_Service("svc", "/p", "/d", 1), -1);

    std::string long_dir(600, 'd');
    // A 600-character units path is refused with -1.
    EXPECT_EQ(OS_SetServicePaths(long_dir.c_str(), nullptr), -1);
}
