/*
 * Tests the single-file helpers of file_utl: splitting names, loading whole files into heap blobs,
 * measuring streams, bounded reads into a buffer and writing whole files. Each test writes its
 * inputs into the fixture's fresh directory, calls one helper, then checks the result. On failure
 * it also checks the shared error record through the ERR_ getters. Each blob a loader returns is
 * paired with one MEM_Free.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "err_utl.h"
#include "file_utl.h"
#include "mem_alloc.h"
#include "temp_dir.h"

using tarn_test::ReadText;
using tarn_test::TempDir;
using tarn_test::WriteText;

namespace {

// A fresh directory per test, removed with everything in it afterwards.
class FileFunc : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp skips the test body, so no helper runs against a directory that was
    // never made.
    void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
    // Builds a full path under the fixture's directory; the file it names need not exist yet.
    std::string P(const std::string& rel) const { return tmp_ / rel; }

    TempDir tmp_{"ffunc"};
};

}  // namespace

TEST_F(FileFunc, BaseNamesAndExtensions)
{
    struct Case { const char* path; const char* base; const char* no_ext; const char* ext; };
    const Case kCases[] = {
        {"/a/b.tar.gz", "b.tar.gz", "b.tar", "gz"},
        {"a\\b\\c.txt", "c.txt", "c", "txt"},
        {"name", "name", "name", nullptr},
        {"dir.d/file", "file", "file", "d/file"},  // the extension search spans the whole text
        {"/x/", "", "", nullptr},
        {".bashrc", ".bashrc", "", "bashrc"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(FILE_BaseName(c.path), c.base);
        // Prefilled with a null pointer and length 99, so the checks prove both fields are
        // written, even for the empty results of "/x/" and ".bashrc".
        LSTR s = {nullptr, 99};
        EXPECT_EQ(FILE_GetBaseNameNoExt(c.path, &s), 0);
        EXPECT_EQ(std::string(s.data, s.len), c.no_ext);
        // The results show a pointer just past the last dot within the given length, so
        // "/a/b.tar.gz" yields "gz".
        const char* ext = FILE_ExtPos(c.path, (int)strlen(c.path));
        if (c.ext) {
            ASSERT_NE(ext, nullptr);
            EXPECT_STREQ(ext, c.ext);
        } else {
            EXPECT_EQ(ext, nullptr);
        }
    }
    // Within "a.b" the last dot is at index 1, and the pointer goes into the whole string, so it
    // reads "b.c".
    EXPECT_STREQ(FILE_ExtPos("a.b.c", 3), "b.c");  // only the first 3 characters are searched
    EXPECT_EQ(FILE_ExtPos("ab.c", 2), nullptr);
}

TEST_F(FileFunc, LoadFile)
{
    WriteText(P("data"), std::string("a\0b", 3));
    FILE_BLOB blob = {nullptr, -1};
    // The last argument asks for four spare bytes: size stays 3, and the seven-byte compare shows
    // the spare bytes are zero.
    ASSERT_EQ(FILE_LoadFile(P("data").c_str(), &blob, 4), 0);
    EXPECT_EQ(blob.size, 3);
    EXPECT_EQ(memcmp(blob.data, "a\0b\0\0\0\0", 7), 0);
    MEM_Free(blob.data, __FILE__, __LINE__);

    // The Str loader reports the file length and puts a NUL just past it, at index 3.
    ASSERT_EQ(FILE_LoadFileStr(P("data").c_str(), &blob), 0);
    EXPECT_EQ(blob.size, 3);
    EXPECT_EQ(blob.data[3], '\0');
    MEM_Free(blob.data, __FILE__, __LINE__);

    // An empty file is a valid, empty blob.
    WriteText(P("empty"), "");
    ASSERT_EQ(FILE_LoadFileRaw(P("empty").c_str(), &blob), 0);
    EXPECT_NE(blob.data, nullptr);
    EXPECT_EQ(blob.size, 0);
    MEM_Free(blob.data, __FILE__, __LINE__);
    ASSERT_EQ(FILE_LoadFileStr(P("empty").c_str(), &blob), 0);
    ASSERT_NE(blob.data, nullptr);
    EXPECT_EQ(blob.data[0], '\0');
    EXPECT_EQ(blob.size, 0);
    MEM_Free(blob.data, __FILE__, __LINE__);

    // Failures leave {NULL, 0} and the error record as it was.
    ERR_Set(-20, nullptr, "before", "before", 7);
    for (const std::string& path : {P("missing"), tmp_.path()}) {
        SCOPED_TRACE(path);
        // A non-null pointer and size 5 go in, so the checks prove that a failure resets both
        // fields.
        blob = {(char*)"x", 5};
        EXPECT_EQ(FILE_LoadFileRaw(path.c_str(), &blob), -1);
        EXPECT_EQ(blob.data, nullptr);
        EXPECT_EQ(blob.size, 0);
    }
    EXPECT_EQ(FILE_LoadFileRaw(nullptr, &blob), -1);
    // The record still holds what ERR_Set stored, so none of the three failures wrote to it.
    EXPECT_STREQ(ERR_GetFile(), "before");
    EXPECT_EQ(ERR_GetLine(), 7);
}

TEST_F(FileFunc, FpSizeKeepsPosition)
{
    WriteText(P("f"), "0123456789");
    FILE* fp = fopen(P("f").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    // Seeking to 4 first lets the next checks show the whole 10 bytes are measured and the
    // position is put back.
    fseek(fp, 4, SEEK_SET);
    EXPECT_EQ(FILE_GetFpSize(fp), 10);
    EXPECT_EQ(ftell(fp), 4);
    fclose(fp);
    FILE* pipe = popen("true", "r");
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(FILE_GetFpSize(pipe), -1);
    pclose(pipe);
}

TEST_F(FileFunc, MemTo)
{
    WriteText(P("f"), "0123456789");
    char buf[16] = {0};
    // buf is zeroed first, so the string check holds whether or not FILE_MemTo writes a
    // terminator.
    EXPECT_EQ(FILE_MemTo(P("f").c_str(), buf, 4), 4);
    EXPECT_STREQ(buf, "0123");
    EXPECT_EQ(FILE_MemTo(P("f").c_str(), buf, sizeof(buf)), 10);
    WriteText(P("empty"), "");
    EXPECT_EQ(FILE_MemTo(P("empty").c_str(), buf, sizeof(buf)), 0);
    // Cleared first, so the code, line and file read afterwards come from this call alone.
    ERR_Clear();
    EXPECT_EQ(FILE_MemTo(P("missing").c_str(), buf, sizeof(buf)), -5);
    EXPECT_EQ(ERR_GetLine(), 96);
    EXPECT_STREQ(ERR_GetFile(), "file_func");
}

TEST_F(FileFunc, WriteFile)
{
    EXPECT_EQ(FILE_WriteFile(P("w").c_str(), "abc", 3), 0);
    EXPECT_EQ(ReadText(P("w")), "abc");
    EXPECT_EQ(FILE_WriteFile(P("w").c_str(), "x", 1), 0);  // truncated first
    EXPECT_EQ(ReadText(P("w")), "x");
    EXPECT_EQ(FILE_WriteFile(P("w").c_str(), nullptr, 0), 0);
    EXPECT_EQ(ReadText(P("w")), "");

    // No directories are made, so the open fails and the info text carries the full path.
    std::string bad = P("no/dir/w");
    ERR_Clear();
    EXPECT_EQ(FILE_WriteFile(bad.c_str(), "abc", 3), -1);
    EXPECT_EQ(ERR_GetLine(), 122);
    EXPECT_STREQ(ERR_GetFile(), "file_func");
    EXPECT_EQ(std::string(ERR_GetInfo()), "Can't open file " + bad);

    // A full disk: small writes fail only when the stream is flushed and
    // closed, large ones already in fwrite.
    std::string big(1 << 20, 'b');
    for (size_t len : {(size_t)3, big.size()}) {
        SCOPED_TRACE(len);
        ERR_Clear();
        // Both lengths give -28, both as the result and in the record, with one ERR_GetLine value
        // for the two.
        EXPECT_EQ(FILE_WriteFile("/dev/full", big.data(), (uint32_t)len), -28);
        EXPECT_EQ(ERR_GetCode(), -28);
        EXPECT_EQ(ERR_GetLine(), 132);
        EXPECT_STREQ(ERR_GetInfo(), "Can't wiret to file /dev/full");
    }
}
