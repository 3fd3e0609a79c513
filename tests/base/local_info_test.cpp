/*
 * Tests the local-info path settings. Each setter joins a relative path to the executable's
 * directory, keeps at most 511 characters and leaves the old value in place when a call fails. The
 * configuration-path expander builds "conf_dft/plug/<first>/<second>" and refuses names that could
 * leave that directory. Cases in each table run in order against shared stored state, so a value
 * expected after a failing call is the one the previous case left.
 */
#include "local_info.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "err_utl.h"
#include "ic_vorn.h"

namespace {

std::string ExeDir() { return SYSINFO_GetExePath(); }

using Getter = const char* (*)();
using Setter = int (*)(const char*);

}  // namespace

TEST(LocalInfo, DirectoriesAreMadeAbsolute)
{
    ASSERT_FALSE(ExeDir().empty());
    const std::string exe = ExeDir();
    // With an executable directory of length E, fits has 510 - E characters, so exe + "/" + fits
    // is exactly 511 long; the case that adds one more character is rejected.
    const std::string fits(511 - exe.size() - 1, 'r');   // joined: exactly 511
    struct Dir { const char* what; Setter set; Getter get; };
    const Dir kDirs[] = {
        {"base", LOCAL_INFO_SetBaseDir, LOCAL_INFO_GetBaseDir},
        {"save", LOCAL_INFO_SetSaveDir, LOCAL_INFO_GetSaveDir},
        {"lib", LOCAL_INFO_SetLibPath, LOCAL_INFO_GetLibPath},
    };
    // stored is what the getter must return after the call; for a rejected path it repeats the
    // previous case's value.
    struct Case { std::string path; int rc; std::string stored; };
    const Case kCases[] = {
        {"/abs/dir", 0, "/abs/dir"},
        {"rel/dir", 0, exe + "/rel/dir"},
        {".", 0, exe + "/."},
        {fits, 0, exe + "/" + fits},
        {fits + "x", -1, exe + "/" + fits},           // unchanged
        {"/" + std::string(510, 'a'), 0, "/" + std::string(510, 'a')},
        {"/" + std::string(511, 'a'), -1, "/" + std::string(510, 'a')},
    };
    for (const auto& d : kDirs) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(d.what) + ": " + c.path.substr(0, 40));
            EXPECT_EQ(d.set(c.path.c_str()), c.rc);
            EXPECT_EQ(d.get(), c.stored);
        }
        // A null path is refused with the same code as an overlong one.
        EXPECT_EQ(d.set(nullptr), -1);
    }
}

// The library's name and directory split at the last separator of either
// kind, and backslashes come out as slashes.
TEST(LocalInfo, LibraryPathSplitsAtEitherSeparator)
{
    const std::string exe = ExeDir();
    // The directory is everything before the last separator, so "/z.so" gives an empty directory
    // rather than "/".
    struct Case { const char* path; std::string stored, name, dir; };
    const Case kCases[] = {
        {"lib/libvorn.dll", exe + "/lib/libvorn.dll", "libvorn.dll", exe + "/lib"},
        {"lib\\sub\\x.dll", exe + "/lib/sub/x.dll", "x.dll", exe + "/lib/sub"},
        {"/opt/a\\b/y.so", "/opt/a/b/y.so", "y.so", "/opt/a/b"},
        {"/z.so", "/z.so", "z.so", ""},
        {"plain.so", exe + "/plain.so", "plain.so", exe},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(LOCAL_INFO_SetLibPath(c.path), 0);
        EXPECT_EQ(LOCAL_INFO_GetLibPath(), c.stored);
        EXPECT_EQ(LOCAL_INFO_GetLibName(), c.name);
        EXPECT_EQ(LOCAL_INFO_GetLibDir(), c.dir);
    }
    // A path that is not stored leaves name and directory as they were.
    EXPECT_EQ(LOCAL_INFO_SetLibPath(std::string(600, 'q').c_str()), -1);
    // "plain.so" was left by the last table case, so this check relies on the table's order.
    EXPECT_STREQ(LOCAL_INFO_GetLibName(), "plain.so");
}

TEST(LocalInfo, ConfigurationPathsStayInTheirDirectory)
{
    // "conf_dft/plug/" and "/" take 15 characters of the 511.
    const std::string first(248, 'f'), second_fits(511 - 15 - 248, 's'), second_over = second_fits + "s";
    const std::string long_name(500, 'n');
    // line sets what the error record must show: 0 means no code is recorded, -1 means the code
    // equals rc with its line unchecked, and a positive value is the expected line together with
    // the file "local_info".
    struct Case { const char* first; const char* second; int rc; const char* path; int line; };
    const Case kCases[] = {
        {"halvo", "self_signed_cert.p12", 0, "conf_dft/plug/halvo/self_signed_cert.p12", 0},
        {first.c_str(), second_fits.c_str(), 0, nullptr, 0},
        {first.c_str(), second_over.c_str(), -1, nullptr, 138},
        {long_name.c_str(), "c.p12", -1, nullptr, 138},
        {nullptr, "c.p12", -11, nullptr, 0},
        {"halvo", nullptr, -11, nullptr, 0},
        {"..", "c.p12", -13, nullptr, -1},
        {"halvo", "..", -13, nullptr, -1},
        {"../../etc", "c.p12", -13, nullptr, -1},
        {"halvo", "../../../root/.ssh/authorized_keys", -13, nullptr, -1},
        {"halvo", "/etc/passwd", -13, nullptr, -1},
        {"a/b", "c.p12", -13, nullptr, -1},
        {"halvo", "sub\\c.p12", -13, nullptr, -1},
        {"", "c.p12", -13, nullptr, -1},
        {"halvo", ".", -13, nullptr, -1},
        {"..halvo", "c..p12", 0, "conf_dft/plug/..halvo/c..p12", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.first ? c.first : "(null)").substr(0, 20) + " " +
                     (c.second ? c.second : "(null)"));
        // Prefilled so that a failing call can be shown to leave the buffer untouched.
        char out[LOCAL_INFO_PATH_SIZE] = "before";
        // Cleared before each call so the checked error code comes only from this case.
        ERR_Clear();
        EXPECT_EQ(LOCAL_INFO_ExpandToConfPath(c.first, c.second, out), c.rc);
        if (c.rc != 0) {
            EXPECT_STREQ(out, "before");
            EXPECT_EQ(ERR_GetCode(), c.line ? c.rc : 0);
            if (c.line > 0) {
                EXPECT_EQ(ERR_GetLine(), c.line);
                EXPECT_STREQ(ERR_GetFile(), "local_info");
            }
        } else if (c.path) {
            EXPECT_STREQ(out, c.path);
        } else {
            // Cases with no expected path are the length-limit ones, which must fill the buffer to
            // exactly 511 characters.
            EXPECT_EQ(strlen(out), 511u);
        }
    }
}
