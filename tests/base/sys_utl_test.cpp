/*
 * Tests the SYS_ layer of the process and service helpers. It checks installing the running
 * program as a service and removing it, using a shell script named systemctl in a temporary
 * directory. It checks that the simple getters return the same values as the OS_ process layer. It
 * also checks the fixed results of the flag-taking and no-op calls.
 */
#include "sys_utl.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "capture.h"
#include "temp_dir.h"
#include "os_linux.h"

using tarn_test::Capture;
using tarn_test::ReadText;
using tarn_test::TempDir;
namespace fs = std::filesystem;

TEST(SysUtl, InstallSelfAsAService)
{
    TempDir tmp("sys");
    ASSERT_TRUE(tmp.ok());
    const std::string& dir = tmp.path();
    std::string ctl = dir + "/systemctl";
    // Each argument the script receives is appended on its own line to an args file beside it, so
    // the order of the service commands can be checked at the end.
    std::ofstream(ctl) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/args\"\n";
    chmod(ctl.c_str(), 0755);
    // Unit files go to the temporary directory and commands go to the script; both are reset to
    // nullptr at the end so later tests get the default paths.
    ASSERT_EQ(OS_SetServicePaths(dir.c_str(), ctl.c_str()), 0);

    Capture out(stdout);
    EXPECT_EQ(SYS_InstallSelf("", 1), -1);
    EXPECT_EQ(SYS_InstallSelf(nullptr, 1), -1);
    EXPECT_EQ(SYS_InstallSelf("selftest", 1), 0);
    EXPECT_EQ(out.Take(), "");  // the own path was readable: no warning

    std::string unit = ReadText(dir + "/selftest.service");
    EXPECT_NE(unit.find(std::string("\nExecStart=") + SYS_GetExePath() + "\n"), std::string::npos)
        << unit;
    EXPECT_NE(unit.find(std::string("\nWorkingDirectory=") + SYS_GetExeDir() + "\n"),
              std::string::npos)
        << unit;
    // Flag 0 removes the unit file and issues disable, so args reads enable, selftest, disable,
    // selftest.
    EXPECT_EQ(SYS_InstallSelf("selftest", 0), 0);
    EXPECT_FALSE(fs::exists(dir + "/selftest.service"));
    EXPECT_EQ(ReadText(dir + "/args"), "enable\nselftest\ndisable\nselftest\n");

    OS_SetServicePaths(nullptr, nullptr);
}

TEST(SysUtl, ForwardsToTheProcessLayer)
{
    EXPECT_EQ(SYS_GetPid(), getpid());
    EXPECT_EQ(SYS_ThreadSelf(), OS_ThreadSelf());
    EXPECT_EQ(SYS_GetExePath(), OS_GetExePath());
    EXPECT_EQ(SYS_GetExeDir(), OS_GetExeDir());
    EXPECT_EQ(SYS_IsPidAlive(getpid()), 1);
    EXPECT_EQ(SYS_IsPidAlive(0), 0);
    EXPECT_EQ(SYS_IsProcRunning(""), 0);
    EXPECT_EQ(SYS_Service("-bad", "/p", "/d", 1), -1);

    // /bin/false exits with 1, which shows that the returned pid is a child that really ran the
    // program.
    pid_t pid = SYS_Spawn("/bin/false", nullptr);
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);

    // Each flag is paired with the return code expected from both Unsupported calls.
    struct Case { int flag; int rc; };
    for (const Case& c : {Case{1, -7}, Case{0, -13}}) {
        EXPECT_EQ(SYS_Unsupported1(c.flag), c.rc);
        EXPECT_EQ(SYS_Unsupported2(c.flag), c.rc);
    }
    EXPECT_EQ(SYS_Noop1(), 0);
    EXPECT_EQ(SYS_Noop2(), 0);
    EXPECT_EQ(SYS_Noop3(), 0);
}
