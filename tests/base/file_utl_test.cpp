/*
 * Tests the path and directory helpers of file_utl. They cover joining and splitting paths,
 * editing extensions, type and size tests, file times, making directories, and deleting and
 * walking trees. They also cover opening, touching and deleting files, delimited reads, BOM
 * detection, copying, and moving with a backup. Each test works in a fresh TempDir from the
 * FileUtl fixture. Failures are checked through the shared error record, cleared with ERR_Clear
 * just before the call so the code, file and line read back belong to it. Exists and PathOfLength
 * are small helpers: one sees links without following them, the other builds paths of an exact
 * length to probe the 511-character limits.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "err_utl.h"
#include "file_utl.h"
#include "mem_alloc.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

using tarn_test::ReadText;
using tarn_test::TempDir;
using tarn_test::WriteText;

namespace {

// A fresh directory per test, removed with everything in it afterwards.
class FileUtl : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
    std::string P(const std::string& rel) const { return tmp_ / rel; }

    // Built before SetUp runs, so the ok() check there reports on this member's directory.
    TempDir tmp_{"file"};
};

bool Exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a dangling link or a link whose target survives still counts
    // as present.
    return lstat(path.c_str(), &st) == 0;
}

// A path of exactly `len` characters below dir whose directories exist.
std::string PathOfLength(const std::string& dir, size_t len)
{
    std::string path = dir;
    // Adds 151-character levels until at most 201 characters remain. For example, a 40-character
    // dir and len 504 give 191, then 342; the last name then takes 161 characters, for 504 in all.
    // len must exceed dir's length by more than one.
    while (len - path.size() > 201) {
        path += "/" + std::string(150, 'd');
        // Results are ignored, so levels made by an earlier call with the same dir are reused.
        mkdir(path.c_str(), 0777);
    }
    path += "/" + std::string(len - path.size() - 1, 'f');
    return path;
}

}  // namespace

TEST_F(FileUtl, JoinPath)
{
    // size is the buffer size given to FILE_JoinPath, so it counts the terminating NUL.
    struct Case { const char* dir; const char* name; int size; const char* result; };
    const Case kCases[] = {
        {"/x/", "y", 512, "/x/y"},
        {"/x", "y", 512, "/x/y"},
        {"a\\", "y", 512, "a\\y"},
        {nullptr, "y", 512, "./y"},
        {"", "y", 512, "./y"},
        {"/x", "/etc/x", 4, "/etc/x"},      // an absolute name is the name itself
        {"/x", "abcd", 4, nullptr},         // the name alone does not fit
        {"/x", "ab", 5, nullptr},           // "/x/ab" needs 6 bytes
        {"/x", "ab", 6, "/x/ab"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.dir ? c.dir : "(null)") + " + " + c.name);
        char buf[512];
        const char* r = FILE_JoinPath(c.dir, c.name, buf, c.size);
        if (!c.result) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, c.result);
        // An absolute name comes back as the very pointer passed in, and no other result does.
        EXPECT_EQ(r == c.name, FILE_IsAbsPath(c.name));
        // The Dup form returns a malloc'd copy, freed with free rather than MEM_Free.
        char* dup = FILE_JoinPathDup(c.dir, c.name);
        ASSERT_NE(dup, nullptr);
        EXPECT_STREQ(dup, c.result);
        free(dup);
    }
    // A 600-character name is too long for the Dup form, which returns null.
    EXPECT_EQ(FILE_JoinPathDup("/x", std::string(600, 'n').c_str()), nullptr);
    EXPECT_TRUE(FILE_IsAbsPath("/a"));
    EXPECT_FALSE(FILE_IsAbsPath("a/b"));
    EXPECT_FALSE(FILE_IsAbsPath(nullptr));
}

TEST_F(FileUtl, DirNameExtensionsAndSlashes)
{
    struct Case { std::string path; const char* dir; };
    // The directory part keeps its trailing separator, and both '/' and '\\' count as separators.
    // A directory part over 511 characters gives "". A directory part of exactly 511 characters,
    // 510 'a' plus '/', is kept whole.
    const Case kCases[] = {
        {"a/b/c", "a/b/"}, {"c", ""}, {"/x", "/"}, {"a\\b", "a\\"}, {"a/b\\c/", "a/b\\c/"},
        {std::string(600, 'a') + "/b", ""},  // the directory part is over 511 characters
        {std::string(511, 'a') + "/b", ""},
        {std::string(510, 'a') + "/b", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path.substr(0, 20));
        char out[512];
        // Filling with 'x' makes the string check prove a terminator was written.
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(FILE_GetDirName(c.path.c_str(), out), out);
        EXPECT_EQ(std::string(out), c.dir ? c.dir : c.path.substr(0, 511));
    }

    struct ExtCase { const char* path; const char* stripped; const char* changed; };
    // Each row gives the path after FILE_StripExt and after FILE_ChangeExt to "txt"; both edit buf
    // in place, which has room for the added text.
    const ExtCase kExt[] = {
        {"a/b.tar.gz", "a/b.tar", "a/b.tar.txt"},
        {"file", "file", "file.txt"},
        {"dir.d/file", "dir.d/file", "dir.d/file.txt"},  // a dot in a directory is no extension
        {"./x", "./x", "./x.txt"},
        {"name.", "name", "name.txt"},
    };
    for (const auto& c : kExt) {
        SCOPED_TRACE(c.path);
        char buf[64];
        strcpy(buf, c.path);
        EXPECT_STREQ(FILE_StripExt(buf), c.stripped);
        strcpy(buf, c.path);
        EXPECT_STREQ(FILE_ChangeExt(buf, "txt"), c.changed);
    }

    // These results fit a count that skips a slash at index 0. "/a/b/c" holds three slashes but
    // gives 2, and a length of 3 sees only "/a/", giving 1.
    EXPECT_EQ(FILE_CountSlash("/a/b/c", 6), 2);
    EXPECT_EQ(FILE_CountSlash("a/b/c", 5), 2);
    EXPECT_EQ(FILE_CountSlash("/a/b/c", 3), 1);
    EXPECT_EQ(FILE_CountSlash("/a", 100), 0);
}

TEST_F(FileUtl, TestsAndSizes)
{
    WriteText(P("f.txt"), "12345");
    mkdir(P("sub").c_str(), 0777);
    // The same paths written with a backslash before the last part, to see which helpers accept
    // '\\' as a separator.
    std::string back_sub = tmp_.path() + "\\sub";
    std::string back_file = tmp_.path() + "\\f.txt";

    EXPECT_TRUE(FILE_IsDirectory(P("sub").c_str()));
    EXPECT_FALSE(FILE_IsDirectory(P("f.txt").c_str()));
    // FILE_IsDirectory rejects the backslash form that FILE_IsDir accepts.
    EXPECT_FALSE(FILE_IsDirectory(back_sub.c_str()));
    EXPECT_TRUE(FILE_IsDir(back_sub.c_str()));
    EXPECT_FALSE(FILE_IsDir(nullptr));
    EXPECT_TRUE(FILE_IsFileExist(P("f.txt").c_str()));
    // A directory is not a file here.
    EXPECT_FALSE(FILE_IsFileExist(P("sub").c_str()));
    EXPECT_FALSE(FILE_IsFileExist(P("missing").c_str()));
    EXPECT_EQ(FILE_GetSize(P("f.txt").c_str()), 5);
    EXPECT_EQ(FILE_GetSize(back_file.c_str()), 5);
    EXPECT_EQ(FILE_GetSize(P("missing").c_str()), -1);
    EXPECT_EQ(FILE_GetSize(nullptr), -1);

    EXPECT_EQ(FILE_Chmod(P("f.txt").c_str(), 0600), 0);
    struct stat st;
    stat(P("f.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileUtl, FileTimes)
{
    std::string f = P("t");
    WriteText(f, "x");
    // The arguments are the modification mode and time, then the access mode and time;
    // FILE_TIME_SET stores the given seconds.
    ASSERT_EQ(FILE_SetUtcTime(f.c_str(), FILE_TIME_SET, 1000000000, FILE_TIME_SET, 1100000000), 0);
    int64_t c = 0, m = 0, a = 0;
    ASSERT_EQ(FILE_GetUtcTime(f.c_str(), &c, &m, &a), 0);
    EXPECT_EQ(m, 1000000000);
    EXPECT_EQ(a, 1100000000);
    // The change time is only checked to be positive, because it cannot be set through
    // FILE_SetUtcTime.
    EXPECT_GT(c, 0);

    // Keep one, set the other.
    ASSERT_EQ(FILE_SetUtcTime(f.c_str(), FILE_TIME_KEEP, 0, FILE_TIME_SET, 1200000000), 0);
    // Null out-pointers are allowed; only the times asked for are written.
    FILE_GetUtcTime(f.c_str(), nullptr, &m, &a);
    EXPECT_EQ(m, 1000000000);
    EXPECT_EQ(a, 1200000000);

    // The current time for one, keep the other.
    int64_t now = time(nullptr);
    ASSERT_EQ(FILE_SetUtcTime(f.c_str(), FILE_TIME_NOW, 0, FILE_TIME_KEEP, 0), 0);
    FILE_GetUtcTime(f.c_str(), nullptr, &m, &a);
    EXPECT_GE(m, now);
    EXPECT_EQ(a, 1200000000);
    EXPECT_EQ(FILE_SetUtcTime(f.c_str(), FILE_TIME_KEEP, 0, FILE_TIME_KEEP, 0), 0);

    struct Case { int mmode; int amode; int line; };
    // Each mode pair on a missing file expects its own ERR_GetLine value; the two pairs that
    // include FILE_TIME_NOW share one.
    const Case kFailures[] = {{FILE_TIME_KEEP, FILE_TIME_SET, 352}, {FILE_TIME_NOW, FILE_TIME_NOW, 360},
                              {FILE_TIME_SET, FILE_TIME_NOW, 360}, {FILE_TIME_SET, FILE_TIME_SET, 412}};
    for (const auto& c : kFailures) {
        ERR_Clear();
        EXPECT_EQ(FILE_SetUtcTime(P("missing").c_str(), c.mmode, 1, c.amode, 1), -1);
        EXPECT_EQ(ERR_GetLine(), c.line);
        EXPECT_STREQ(ERR_GetFile(), "file_utl");
    }
    // Mode 3 is none of the three modes and is refused with -1.
    EXPECT_EQ(FILE_SetUtcTime(f.c_str(), 3, 1, FILE_TIME_SET, 1), -1);

    ERR_Clear();
    // A null path gives -11 and a missing file -5, each recorded at its own ERR_GetLine value.
    EXPECT_EQ(FILE_GetUtcTime(nullptr, &c, &m, &a), -11);
    EXPECT_EQ(ERR_GetLine(), 296);
    EXPECT_EQ(FILE_GetUtcTime(P("missing").c_str(), &c, nullptr, nullptr), -5);
    EXPECT_EQ(ERR_GetLine(), 304);
}

TEST_F(FileUtl, MakeDirsAndMakePath)
{
    EXPECT_EQ(FILE_MkDir(P("m").c_str()), 0);
    // An existing directory gives -3, and a missing parent gives -1, because FILE_MkDir makes one
    // level only.
    EXPECT_EQ(FILE_MkDir(P("m").c_str()), -3);
    EXPECT_EQ(FILE_MkDir(P("no/such").c_str()), -1);

    // FILE_MakeDirs takes the last part as a file name: it makes "a/b" but not "c.txt".
    EXPECT_EQ(FILE_MakeDirs(P("a/b/c.txt").c_str()), 0);
    EXPECT_TRUE(FILE_IsDirectory(P("a/b").c_str()));
    EXPECT_FALSE(Exists(P("a/b/c.txt")));
    ERR_Clear();
    // When every directory already exists the result is -3, as with FILE_MkDir.
    EXPECT_EQ(FILE_MakeDirs(P("a/b/c.txt").c_str()), -3);
    EXPECT_EQ(ERR_GetLine(), 474);
    std::string back = tmp_.path() + "\\w\\v\\f";
    EXPECT_EQ(FILE_MakeDirs(back.c_str()), 0);
    EXPECT_TRUE(FILE_IsDirectory(P("w/v").c_str()));

    // FILE_MakePath makes every part, including the last. It returns 0 again when the path already
    // exists, with or without a trailing slash.
    EXPECT_EQ(FILE_MakePath(P("x/y/z").c_str()), 0);
    EXPECT_TRUE(FILE_IsDirectory(P("x/y/z").c_str()));
    EXPECT_EQ(FILE_MakePath(P("x/y/z").c_str()), 0);
    EXPECT_EQ(FILE_MakePath(P("x/y/z/").c_str()), 0);
    WriteText(P("x/file"), "");
    EXPECT_EQ(FILE_MakePath(P("x/file").c_str()), -1);      // a file is in the way
    EXPECT_EQ(FILE_MakePath(""), -1);                        // nothing to make
    EXPECT_EQ(FILE_MakePath(P("x/file/deeper").c_str()), -1);

    std::string long_path = P(std::string(520, 'l'));
    ERR_Clear();
    // A 520-character name gives -24 from both functions, and each records its own ERR_GetLine
    // value.
    EXPECT_EQ(FILE_MakeDirs(long_path.c_str()), -24);
    EXPECT_EQ(ERR_GetLine(), 456);
    EXPECT_EQ(FILE_MakePath(long_path.c_str()), -24);
    EXPECT_EQ(ERR_GetLine(), 490);
}

TEST_F(FileUtl, DelDirRemovesLinksNeverTheirTargets)
{
    std::string outside = P("outside");
    mkdir(outside.c_str(), 0777);
    WriteText(outside + "/precious", "keep");
    std::string tree = P("tree");
    // The tree mixes files at three depths with links to a directory, to a file and to nowhere, so
    // the delete must remove every link as an entry.
    ASSERT_EQ(FILE_MakePath((tree + "/sub/deeper").c_str()), 0);
    WriteText(tree + "/f1", "1");
    WriteText(tree + "/sub/f2", "2");
    WriteText(tree + "/sub/deeper/f3", "3");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link_dir").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/deeper/link_dir2").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (tree + "/link_file").c_str()), 0);
    ASSERT_EQ(symlink("/nowhere/at/all", (tree + "/dangling").c_str()), 0);

    // The trailing slash is accepted; the whole tree goes, while the file reached through the
    // links stays.
    EXPECT_EQ(FILE_DelDir((tree + "/").c_str()), 0);
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(ReadText(outside + "/precious"), "keep");

    // A link given as the directory itself is not followed either.
    std::string link = P("link_top");
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    ERR_Clear();
    // Whether or not the slash is added, the link is refused, and nothing under its target is
    // touched.
    EXPECT_EQ(FILE_DelDir(link.c_str()), -1);
    EXPECT_EQ(FILE_DelDir((link + "/").c_str()), -1);
    EXPECT_EQ(ERR_GetLine(), 596);
    EXPECT_STREQ(ERR_GetFile(), "file_utl");
    EXPECT_EQ(ReadText(outside + "/precious"), "keep");

    EXPECT_EQ(FILE_DelDir(P("missing").c_str()), -1);
}

TEST_F(FileUtl, DelDirSkipsChildPathsOverTheLimit)
{
    // root/<150 d>/<150 d>/<150 d>/<name>: the last directory's path is
    // longer than 511 characters.
    std::string root = P("root");
    mkdir(root.c_str(), 0777);
    std::string deep = root;
    for (int i = 0; i < 3; i++) {
        deep += "/" + std::string(150, 'd');
        mkdir(deep.c_str(), 0777);
    }
    // The path is root plus three 151-character levels plus a 201-character name, over 511
    // characters whatever the temporary path is; the ASSERT confirms it.
    std::string too_long = deep + "/" + std::string(200, 'e');
    ASSERT_GT(too_long.size(), 511u);
    ASSERT_EQ(mkdir(too_long.c_str(), 0777), 0);
    WriteText(too_long + "/inner", "x");
    WriteText(root + "/plain", "x");

    // The delete reports -1 for the over-long child but still removes the other entries, such as
    // "plain".
    EXPECT_EQ(FILE_DelDir(root.c_str()), -1);
    EXPECT_TRUE(Exists(too_long + "/inner"));  // skipped, not cut to another name
    EXPECT_FALSE(Exists(root + "/plain"));

    fs::remove_all(too_long);
    // With the deep part removed by other means, the same call now succeeds and takes root too.
    EXPECT_EQ(FILE_DelDir(root.c_str()), 0);
    EXPECT_FALSE(Exists(root));
}

TEST_F(FileUtl, WalkDir)
{
    std::string outside = P("outside");
    mkdir(outside.c_str(), 0777);
    WriteText(outside + "/never.txt", "");
    std::string tree = P("tree");
    FILE_MakePath((tree + "/sub/deeper").c_str());
    FILE_MakePath((tree + "/empty").c_str());
    WriteText(tree + "/f1", "");
    WriteText(tree + "/f2.txt", "");
    WriteText(tree + "/.hidden", "");
    WriteText(tree + "/sub/f3.txt", "");
    WriteText(tree + "/sub/deeper/f4.txt", "");
    // A link to a directory outside the tree; the walk lists it as an entry and does not enter it.
    symlink(outside.c_str(), (tree + "/link").c_str());

    using Visit = std::pair<std::string, std::string>;
    struct Walk {
        // The callback gets the path of the entry's directory relative to the start ("" at the
        // top, else ending in '/') and the entry name; user points at the vector that collects
        // them.
        static void Add(const char* rel, const char* name, void* user)
        {
            ((std::vector<Visit>*)user)->emplace_back(rel, name);
        }
    };
    struct Case { const char* pattern; std::set<Visit> visits; };
    const Case kCases[] = {
        {nullptr, {{"", "f1"}, {"", "f2.txt"}, {"", ".hidden"}, {"", "link"},
                   {"sub/", "f3.txt"}, {"sub/deeper/", "f4.txt"}}},
        {"*.txt", {{"", "f2.txt"}, {"sub/", "f3.txt"}, {"sub/deeper/", "f4.txt"}}},
        {"f?", {{"", "f1"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pattern ? c.pattern : "(null)");
        // Both start forms, with and without a trailing slash, must give the same visits.
        for (const std::string& start : {tree, tree + "/"}) {
            std::vector<Visit> seen;
            EXPECT_EQ(FILE_WalkDir(start.c_str(), c.pattern, Walk::Add, &seen), 0);
            EXPECT_EQ(std::set<Visit>(seen.begin(), seen.end()), c.visits);
            // Equal sizes on top of equal sets prove that no entry is reported twice.
            EXPECT_EQ(seen.size(), c.visits.size());
            // Entries of a directory come before those of its subdirectories.
            for (size_t i = 1; i < seen.size(); i++) {
                // Nondecreasing prefix lengths hold in this tree only if every directory's entries
                // come before those of its subdirectories.
                EXPECT_LE(seen[i - 1].first.size(), seen[i].first.size());
            }
        }
    }
    std::vector<Visit> seen;
    // An empty start, a missing directory and a link to a directory all return 0 and report
    // nothing.
    EXPECT_EQ(FILE_WalkDir("", nullptr, Walk::Add, &seen), 0);
    EXPECT_EQ(FILE_WalkDir(P("missing").c_str(), nullptr, Walk::Add, &seen), 0);
    EXPECT_EQ(FILE_WalkDir((tree + "/link").c_str(), nullptr, Walk::Add, &seen), 0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(FileUtl, OpenTouchTruncateDelete)
{
    // The second argument 1 makes the missing parent directories first; with 0, as two lines
    // below, the open fails.
    FILE* fp = FILE_Open(P("new/dir/f").c_str(), 1, "w");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(FILE_WriteStr(fp, "hello"), 5u);
    EXPECT_EQ(FILE_Close(fp), 0);
    // Closing a null stream is accepted and returns 0.
    EXPECT_EQ(FILE_Close(nullptr), 0);
    EXPECT_EQ(ReadText(P("new/dir/f")), "hello");
    EXPECT_EQ(FILE_Open(P("other/f").c_str(), 0, "w"), nullptr);  // no directories made
    EXPECT_EQ(FILE_Open(P(std::string(520, 'x')).c_str(), 1, "w"), nullptr);

    std::string back = tmp_.path() + "\\new\\dir\\f";
    // A path with backslash separators opens the same file for reading.
    fp = FILE_Open(back.c_str(), 0, "rb");
    ASSERT_NE(fp, nullptr);
    char buf[8] = {0};
    // buf is zeroed and larger than the five bytes read, so the text stays terminated.
    EXPECT_EQ(FILE_Read(fp, buf, sizeof(buf)), 5u);
    EXPECT_STREQ(buf, "hello");
    FILE_Close(fp);

    EXPECT_EQ(FILE_Touch(P("new/dir/f").c_str()), 0);
    EXPECT_EQ(ReadText(P("new/dir/f")), "hello");  // touched, not emptied
    // Touch makes the missing parents and an empty file, but fails on a directory.
    EXPECT_EQ(FILE_Touch(P("t/u/v").c_str()), 0);
    EXPECT_TRUE(FILE_IsFileExist(P("t/u/v").c_str()));
    EXPECT_EQ(FILE_Touch(P("t").c_str()), -1);      // a directory
    EXPECT_EQ(FILE_Truncate(P("new/dir/f").c_str()), 0);
    EXPECT_EQ(FILE_GetSize(P("new/dir/f").c_str()), 0);

    // FILE_DelFile returns true only when it removed something; a second delete or a null path
    // gives false.
    EXPECT_TRUE(FILE_DelFile(P("new/dir/f").c_str()));
    EXPECT_FALSE(FILE_DelFile(P("new/dir/f").c_str()));
    EXPECT_FALSE(FILE_DelFile(nullptr));
}

TEST_F(FileUtl, ReadUntilBomAndMemByData)
{
    WriteText(P("lines"), "0123456789\nab\nlast");
    FILE* fp = fopen(P("lines").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char buf[16];
    // The return counts every byte taken from the stream up to and including the delimiter, 11
    // here. Only size minus one bytes, "0123", are kept, and the rest of the line is skipped.
    EXPECT_EQ(FILE_ReadUntil(fp, buf, 5, '\n'), 11);
    EXPECT_STREQ(buf, "0123");
    // The delimiter is kept in the buffer, and the last line is returned without one.
    EXPECT_EQ(FILE_ReadUntil(fp, buf, sizeof(buf), '\n'), 3);
    EXPECT_STREQ(buf, "ab\n");
    EXPECT_EQ(FILE_ReadUntil(fp, buf, sizeof(buf), '\n'), 4);
    EXPECT_STREQ(buf, "last");
    // At end of file the result is 0 and the buffer is left empty.
    EXPECT_EQ(FILE_ReadUntil(fp, buf, sizeof(buf), '\n'), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_FALSE(FILE_HasUtf8Bom(fp));
    fclose(fp);

    struct Case { std::string content; bool bom; };
    // All three BOM bytes must be present; two of them are not enough.
    const Case kCases[] = {{"\xEF\xBB\xBFtext", true}, {"\xEF\xBB\xBF", true}, {"\xEF\xBB", false},
                           {"text", false}, {"", false}};
    for (const auto& c : kCases) {
        WriteText(P("bom"), c.content);
        fp = fopen(P("bom").c_str(), "rb");
        EXPECT_EQ(FILE_HasUtf8Bom(fp), c.bom);
        // The check puts the stream back at offset 0, so the caller reads from the start whatever
        // it found.
        EXPECT_EQ(ftell(fp), 0);
        fclose(fp);
    }

    LSTR s;
    // The copy has a NUL after its len bytes and is freed with MEM_Free.
    EXPECT_EQ(FILE_MemByData("abc", 3, &s), 0);
    ASSERT_NE(s.data, nullptr);
    EXPECT_EQ(s.len, 3u);
    EXPECT_STREQ(s.data, "abc");
    MEM_Free((void*)s.data, __FILE__, __LINE__);
    // A null source of length 0 still gives an allocated empty string, which must be freed.
    EXPECT_EQ(FILE_MemByData(nullptr, 0, &s), 0);
    EXPECT_STREQ(s.data, "");
    MEM_Free((void*)s.data, __FILE__, __LINE__);
}

TEST_F(FileUtl, CopyTo)
{
    std::string src = P("src");
    // 100003 bytes, so the content compare covers a file of more than a few bytes.
    WriteText(src, std::string(100000, 'z') + "end");
    FILE_SetUtcTime(src.c_str(), FILE_TIME_SET, 1000000000, FILE_TIME_SET, 1100000000);
    // The destination's missing directories are made, and its modification time is taken from the
    // source.
    EXPECT_EQ(FILE_CopyTo(src.c_str(), P("made/dirs/dst").c_str()), 0);
    // The times are taken from the source after the copy has read it.
    int64_t m = 0, a = 0, src_a = 0;
    FILE_GetUtcTime(P("made/dirs/dst").c_str(), nullptr, &m, &a);
    FILE_GetUtcTime(src.c_str(), nullptr, nullptr, &src_a);
    EXPECT_EQ(m, 1000000000);
    EXPECT_EQ(a, src_a);
    EXPECT_EQ(ReadText(P("made/dirs/dst")), ReadText(src));

    // The same file under any name is refused before anything is truncated.
    ASSERT_EQ(link(src.c_str(), P("hard").c_str()), 0);
    ASSERT_EQ(symlink(src.c_str(), P("soft").c_str()), 0);
    // The source path itself, the same path through "./", a hard link and a symbolic link are all
    // the same file. Each is refused with -5, and the size check shows the source was never
    // truncated.
    for (const std::string& dst : {src, P("./src"), P("hard"), P("soft")}) {
        SCOPED_TRACE(dst);
        ERR_Clear();
        EXPECT_EQ(FILE_CopyTo(src.c_str(), dst.c_str()), -5);
        EXPECT_EQ(ERR_GetCode(), -5);
        EXPECT_EQ(ReadText(src).size(), 100003u);
    }

    ERR_Clear();
    // A missing source fails before any destination is created.
    EXPECT_EQ(FILE_CopyTo(P("missing").c_str(), P("x").c_str()), -5);
    EXPECT_EQ(ERR_GetLine(), 686);
    EXPECT_FALSE(Exists(P("x")));
    mkdir(P("a_dir").c_str(), 0777);
    // A directory as the destination fails with -5 at its own ERR_GetLine value.
    EXPECT_EQ(FILE_CopyTo(src.c_str(), P("a_dir").c_str()), -5);
    EXPECT_EQ(ERR_GetLine(), 693);

    // A destination that takes no bytes: the failed write is reported.
    ERR_Clear();
    EXPECT_EQ(FILE_CopyTo(src.c_str(), "/dev/full"), -5);
    EXPECT_EQ(ERR_GetCode(), -5);
    WriteText(P("small"), "x");
    // A one-byte copy to /dev/full also fails with -5.
    EXPECT_EQ(FILE_CopyTo(P("small").c_str(), "/dev/full"), -5);  // fails only at close
}

TEST_F(FileUtl, MoveToWithBackupAndRestore)
{
    // saved is the backup name these cases expect FILE_MoveTo to use: the destination with a fixed
    // suffix.
    std::string src = P("src"), dst = P("dst"), saved = P("dst.qovra1");
    struct Case {
        const char* name;
        bool src_exists, dst_exists, old_backup;
        int backup;
        int rc;
        const char* dst_after;  // NULL: no destination
    };
    const Case kCases[] = {
        {"replace with backup", true, true, false, 1, 0, "new"},
        {"missing destination", true, false, false, 1, 0, "new"},
        {"stale backup removed", true, true, true, 1, 0, "new"},
        {"failed rename restores", false, true, false, 1, -5, "old"},
        {"failed rename, no dst", false, false, false, 1, -5, nullptr},
        {"without backup", true, true, false, 0, 0, "new"},
        {"without backup fails", false, true, false, 0, -5, "old"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each round starts from only the files its row asks for; removing an absent file is
        // ignored.
        remove(src.c_str());
        remove(dst.c_str());
        remove(saved.c_str());
        if (c.src_exists) {
            WriteText(src, "new");
        }
        if (c.dst_exists) {
            WriteText(dst, "old");
        }
        if (c.old_backup) {
            WriteText(saved, "stale");
        }
        ERR_Clear();
        // The third argument asks for a backup. Every failing row records the same site in
        // file_utl.
        EXPECT_EQ(FILE_MoveTo(src.c_str(), dst.c_str(), c.backup), c.rc);
        if (c.rc) {
            EXPECT_EQ(ERR_GetLine(), 740);
            EXPECT_STREQ(ERR_GetFile(), "file_utl");
        }
        // With a backup, a failed move keeps the old content. In every row neither the backup name
        // nor the source is left afterwards, and a stale backup is gone.
        EXPECT_EQ(Exists(dst), c.dst_after != nullptr);
        if (c.dst_after) {
            EXPECT_EQ(ReadText(dst), c.dst_after);
        }
        EXPECT_FALSE(Exists(saved));
        EXPECT_FALSE(Exists(src));
    }
}

TEST_F(FileUtl, MoveToLongDestinations)
{
    // With a backup the destination and ".qovra1" must fit 511 characters.
    struct Case { size_t len; int backup; int rc; };
    // 504 plus the seven-character suffix is 511 and fits, but 505 does not. Without a backup, 507
    // is accepted and 508 refused. Each failure leaves "old" in place and the source unmoved.
    const Case kCases[] = {{504, 1, 0}, {505, 1, -1}, {507, 1, -1}, {507, 0, 0}, {508, 0, -1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.len) + (c.backup ? " with backup" : ""));
        std::string dst = PathOfLength(tmp_.path(), c.len);
        ASSERT_EQ(dst.size(), c.len);
        WriteText(P("src"), "new");
        WriteText(dst, "old");
        ERR_Clear();
        EXPECT_EQ(FILE_MoveTo(P("src").c_str(), dst.c_str(), c.backup), c.rc);
        EXPECT_EQ(ReadText(dst), c.rc ? "old" : "new");
        if (c.rc) {
            EXPECT_EQ(ERR_GetLine(), 719);
            EXPECT_TRUE(Exists(P("src")));
        }
        // No file named after a cut backup name is left behind.
        std::string parent = dst.substr(0, dst.rfind('/'));
        // Directories are allowed here because PathOfLength's levels are shared between rows, so a
        // parent can hold a level made for a longer path.
        for (const auto& e : fs::directory_iterator(parent)) {
            std::string name = e.path().filename();
            EXPECT_TRUE(name == dst.substr(parent.size() + 1) || e.is_directory()) << name;
        }
        remove(dst.c_str());
    }
}
