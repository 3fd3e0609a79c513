/*
 * Tests the error record written by ERR_Set (code, info text, file, function name, line) and the
 * text ERR_Print, ERR_PrintBy, ERR_PrintInfo and ERR_Format produce from it as "ErrCode:" and
 * "ErrInfo:" lines. A new thread starts with a record that prints only OK, while tests on one
 * thread see each other's records, so each test sets the record first.
 */
#include "err_utl.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <string.h>

#include <string>
#include <thread>

#include "capture.h"

using tarn_test::Capture;

namespace {

std::string PrintedRecord()
{
    // Only stderr output written while err is alive is captured.
    Capture err(stderr);
    ERR_Print();
    return err.Take();
}

}  // namespace

TEST(ErrUtl, FreshThreadPrintsOnlyOk)
{
    std::string out;
    // A new thread is used so records set by other tests on this thread cannot show.
    std::thread([&] { out = PrintedRecord(); }).join();
    EXPECT_EQ(out, "ErrInfo: OK \r\n");
}

TEST(ErrUtl, CodeTexts)
{
    struct Case { int code; const char* text; };
    const Case kCases[] = {
        {0, "OK"}, {-1, "Error"}, {-10, "No memroy"}, {-13, "Bad params"},
        {-31, "Peer closed"}, {-41, "Force quit app"}, {-42, ""}, {5, ""}, {-1000, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(ERR_CodeToStr(c.code), c.text);
    }
}

TEST(ErrUtl, PrintsBothLinesOrOnlyInfo)
{
    // With no info the code's own name becomes the info text.
    ERR_Set(-20, nullptr, "num_list", "NumList_Find", 44);
    EXPECT_EQ(PrintedRecord(), "ErrCode: num_list(44):-20 \r\nErrInfo: Not found \r\n");

    ERR_Set(-20, "Can't get map a1:x", "tarntool_func", "TARNTOOL_OpenMap", 7);
    EXPECT_EQ(PrintedRecord(), "ErrCode: tarntool_func(7):-20 \r\nErrInfo: Can't get map a1:x \r\n");

    ERR_Set(-13, nullptr, "m", "f", 0);
    // For -13 only the info line appears, while -20 and -3 also print the code line.
    EXPECT_EQ(PrintedRecord(), "ErrInfo: Bad params \r\n");

    ERR_Set(-3, nullptr, nullptr, nullptr, 9);
    // A null file prints as "null".
    EXPECT_EQ(PrintedRecord(), "ErrCode: null(9):-3 \r\nErrInfo: Already exist \r\n");

    // A code without a name and no info text: no info line at all.
    ERR_Set(-99, nullptr, "m", "f", 3);
    EXPECT_EQ(PrintedRecord(), "ErrCode: m(3):-99 \r\n");
}

TEST(ErrUtl, InfoIsCutTo255)
{
    std::string longer(300, 'x');
    // The 'y' is the 255th character, so the kept text ends with it.
    longer[254] = 'y';
    ERR_Set(-1, longer.c_str(), "m", "f", 1);
    EXPECT_EQ(std::string(ERR_GetInfo()), std::string(254, 'x') + "y");
}

TEST(ErrUtl, SetFromItsOwnInfo)
{
    ERR_Set(-1, "keep me", "m", "f", 1);
    // The info passed in is the record's own info buffer, and it must survive being written into
    // itself.
    ERR_Set(-2, ERR_GetInfo(), "m2", "g", 2);
    EXPECT_STREQ(ERR_GetInfo(), "keep me");
    EXPECT_EQ(ERR_GetCode(), -2);
    EXPECT_STREQ(ERR_GetFile(), "m2");
}

TEST(ErrUtl, ClearKeepsPrintFlag)
{
    // With the print flag on, ERR_Set prints the record to stderr at once; ERR_Clear leaves the
    // flag set.
    ERR_SetPrintFlag(1);
    ERR_Clear();
    {
        Capture err(stderr);
        ERR_Set(-5, "boom", "m", "f", 4);
        EXPECT_EQ(err.Take(), "ErrCode: m(4):-5 \r\nErrInfo: boom \r\n");
        ERR_Set(0, "fine", "m", "f", 4);  // code 0 never prints
        EXPECT_EQ(err.Take(), "");
    }
    ERR_SetPrintFlag(0);
    EXPECT_EQ(ERR_GetLine(), 4);
    // Clearing resets the file to "null" and the line and code to 0.
    ERR_Clear();
    EXPECT_STREQ(ERR_GetFile(), "null");
    EXPECT_EQ(ERR_GetLine(), 0);
    EXPECT_EQ(ERR_GetCode(), 0);
}

static std::string g_by;
// Wraps each formatted call in brackets, so the result shows that ERR_PrintBy makes one call per
// line.
static int CollectLine(const char* format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    g_by.append("[").append(buf).append("]");
    return n;
}

TEST(ErrUtl, PrintByAndPrintInfo)
{
    ERR_Set(-7, nullptr, "m", "f", 12);
    g_by.clear();
    ERR_PrintBy(CollectLine);
    EXPECT_EQ(g_by, "[ErrCode: m(12):-7 \r\n][ErrInfo: Not support \r\n]");

    Capture err(stderr);
    ERR_PrintInfo();
    EXPECT_EQ(err.Take(), "ErrInfo: Not support \r\n");
}

TEST(ErrUtl, FormatClampsToTheBuffer)
{
    ERR_Set(-7, "info", "file", "f", 12);
    const std::string full = "ErrCode: file(12):-7 \r\nErrInfo: info \r\n";
    // Every size from 0 to beyond the full text: the output is the full
    // text cut at size - 1, and no byte past the buffer is touched.
    for (int size = 0; size <= (int)full.size() + 2; size++) {
        SCOPED_TRACE(size);
        char buf[80];
        memset(buf, '#', sizeof(buf));
        ERR_Format(buf, size);
        for (int i = size; i < (int)sizeof(buf); i++) {
            ASSERT_EQ(buf[i], '#') << "byte " << i;
        }
        // With size 0 nothing is written, not even a NUL, so there is no string to read.
        if (size == 0) continue;
        std::string got(buf);
        const int first = (int)strlen("ErrCode: file(12):-7 \r\n");
        if (size <= first) {
            EXPECT_EQ(got, full.substr(0, size - 1));  // first line cut, second left out
        } else {
            EXPECT_EQ(got, full.substr(0, std::min<size_t>(full.size(), size - 1)));
        }
    }
}
