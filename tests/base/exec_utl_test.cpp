#include "exec_utl.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "err_utl.h"
#include "os_linux.h"

using tarn_test::Capture;

namespace {

std::vector<std::string> g_out;

void Out(EXEC*, const char* text) { g_out.emplace_back(text); }

// Reads an int and a text from the arguments EXEC_Ctrl passed on.
int Ctrl(EXEC* exec, va_list args)
{
    int n = va_arg(args, int);
    const char* text = va_arg(args, const char*);
    g_out.push_back(std::to_string(n) + ":" + text);
    return exec == OS_GetCurExec() ? n + 1 : -1;
}

// A context made current for the test, deleted at its end.
class Exec : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_out.clear();
        exec_ = EXEC_Create(Out, Ctrl);
        ASSERT_NE(exec_, nullptr);
        OS_SetCurExec(exec_);
    }
    void TearDown() override
    {
        if (exec_) {
            EXEC_Delete(exec_);
        }
        EXPECT_EQ(OS_GetCurExec(), nullptr);
    }
    std::string All()
    {
        std::string all;
        for (const auto& s : g_out) {
            all += s;
        }
        return all;
    }
    EXEC* exec_ = nullptr;
};

}  // namespace

TEST_F(Exec, PrintfGathersUntilFlushed)
{
    EXPECT_EQ(EXEC_Printf("a%d", 1), 0);
    EXEC_Write("b");
    EXPECT_TRUE(g_out.empty());
    EXPECT_EQ(EXEC_Flush(), 0);
    EXPECT_EQ(g_out, std::vector<std::string>{"a1b"});
}

// Text longer than the context's area reaches the output function in
// NUL-terminated pieces of the area's size; no byte is written behind the
// caller's bytes, which need not end in a NUL.
TEST_F(Exec, LongTextGoesOutInPieces)
{
    for (size_t n : {510u, 511u, 512u, 1022u, 1500u}) {
        SCOPED_TRACE(n);
        g_out.clear();
        std::string text(n, 'q');
        std::unique_ptr<char[]> exact(new char[n]);
        memcpy(exact.get(), text.data(), n);
        BUFFER_Write(&exec_->buf, exact.get(), (uint32_t)n);
        EXEC_Flush();
        EXPECT_EQ(All(), text);
        for (const auto& piece : g_out) {
            EXPECT_LE(piece.size(), (size_t)EXEC_BUF_SIZE);
        }
    }
}

TEST(ExecNoContext, WritersDoNothing)
{
    g_out.clear();
    OS_SetCurExec(nullptr);
    EXPECT_EQ(EXEC_Printf("lost %d", 1), 0);
    EXEC_Write("lost");
    EXPECT_EQ(EXEC_Flush(), 0);
    EXPECT_EQ(EXEC_Ctrl(0, 1, "x"), 0);
    EXEC_DumpHex("abc", 3);
    EXEC_PrintErr("p");
    EXPECT_TRUE(g_out.empty());

    ERR_Clear();
    EXPECT_EQ(EXEC_TM(), -1);
    EXPECT_EQ(ERR_GetLine(), 199);
    EXPECT_EQ(EXEC_NoTM(), -1);
    EXPECT_EQ(ERR_GetLine(), 218);
    EXPECT_EQ(EXEC_Delete(nullptr), -11);
    EXPECT_EQ(ERR_GetLine(), 106);
    EXPECT_STREQ(ERR_GetFile(), "exec_utl");
}

TEST_F(Exec, CtrlPassesTheOtherArgumentsOn)
{
    EXPECT_EQ(EXEC_Ctrl(12345, 41, "text"), 42);
    EXPECT_EQ(g_out, std::vector<std::string>{"41:text"});
    EXEC* bare = EXEC_Create(Out, nullptr);
    OS_SetCurExec(bare);
    EXPECT_EQ(EXEC_Ctrl(0, 1, "x"), 0);
    EXEC_Delete(bare);
    OS_SetCurExec(exec_);
}

TEST_F(Exec, UserWords)
{
    EXEC_SetUser(exec_, 3, 0x1122334455667788ull);
    EXPECT_EQ(EXEC_GetUser(exec_, 3), 0x1122334455667788ull);
    Capture out(stdout);
    EXEC_SetUser(exec_, 4, 1);
    EXPECT_EQ(EXEC_GetUser(exec_, 4), 0u);
    EXPECT_EQ(out.Take(),
              "\e[93mWarnning:exec_utl(133): \e[0m\r\nOut of range \r\n"
              "\e[93mWarnning:exec_utl(144): \e[0m\r\nOut of range \r\n");
}

TEST_F(Exec, DumpAndErrorRecord)
{
    EXEC_DumpHex("0123456789abcdefXY", 18);
    EXEC_Flush();
    std::string dump = All();
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 2);
    EXPECT_NE(dump.find("30 31 32"), std::string::npos);

    g_out.clear();
    ERR_Set(-2, "what", "mod", "Fn", 7);
    EXEC_PrintErr("pre");
    EXEC_PrintErr(nullptr);
    EXEC_Flush();
    char text[1024];
    ERR_Format(text, sizeof(text));
    EXPECT_EQ(All(), std::string("pre ") + text + " \r\n" + text + " \r\n");
}

TEST_F(Exec, LogMirrorIsSingleAndStops)
{
    Capture out(stdout);
    EXPECT_EQ(EXEC_TM(), 0);
    LOG_SINK* mirror = exec_->mirror;
    EXPECT_EQ(EXEC_TM(), 0);
    EXPECT_EQ(exec_->mirror, mirror);
    LOG_Print(32, "one %d", 1);
    EXPECT_EQ(g_out, std::vector<std::string>{"one 1"});
    std::string long_line(700, 'L');
    LOG_Print(1, "%s", long_line.c_str());
    EXPECT_EQ(g_out.size(), 3u);
    EXPECT_EQ(EXEC_NoTM(), 0);
    LOG_Print(32, "two");
    EXPECT_EQ(g_out.size(), 3u);
    EXPECT_EQ(g_out[1] + g_out[2], long_line);
}

// The mirror goes before the context does: a line logged afterwards does
// not reach freed memory.
TEST_F(Exec, DeleteStopsTheMirror)
{
    Capture out(stdout);
    ASSERT_EQ(EXEC_TM(), 0);
    EXPECT_EQ(EXEC_Delete(exec_), 0);
    exec_ = nullptr;
    LOG_Print(32, "after");
    EXPECT_TRUE(g_out.empty());
}

TEST_F(Exec, FullSinkTableLeavesNoMirror)
{
    std::vector<LOG_SINK*> taken;
    while (LOG_SINK* s = LOG_AddSink([](const char*, void*, uint32_t) {}, nullptr, 0)) {
        taken.push_back(s);
    }
    ERR_Clear();
    EXPECT_EQ(EXEC_TM(), -12);
    EXPECT_EQ(ERR_GetLine(), 205);
    EXPECT_EQ(exec_->mirror, nullptr);
    for (LOG_SINK* s : taken) {
        LOG_DelSink(s);
    }
}
