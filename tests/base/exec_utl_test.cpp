#include "exec_utl.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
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

// ---- The log mirror with a second thread

namespace {

// Counts what reaches the output function from any thread.
std::atomic<uint64_t> g_bytes_out{0};
std::atomic<uint64_t> g_long_pieces{0};

void CountOut(EXEC*, const char* text)
{
    size_t n = strlen(text);
    g_bytes_out += n;
    if (n > EXEC_BUF_SIZE) {
        g_long_pieces++;
    }
}

// A thread that logs count lines of the given length, then says so.
class Logger {
public:
    Logger(int count, size_t length)
        : line_(length, 'g'), thread_([this, count] {
              while (!go_.load()) {
                  std::this_thread::yield();
              }
              for (int i = 0; i < count; i++) {
                  LOG_Print(32, "%s", line_.c_str());
              }
              done_ = true;
          })
    {
    }
    ~Logger() { Join(); }
    void Start() { go_ = true; }
    bool Done() const { return done_.load(); }
    void Join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::string line_;
    std::atomic<bool> go_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

// The owner fills its buffer while another thread logs through the mirror:
// the other thread never writes into the owner's buffer, and every byte of
// both reaches the output function once.
TEST(ExecMirror, AnotherThreadsLinesLeaveTheOwnersBufferAlone)
{
    g_bytes_out = 0;
    g_long_pieces = 0;
    EXEC* exec = EXEC_Create(CountOut, nullptr);
    ASSERT_NE(exec, nullptr);
    OS_SetCurExec(exec);
    ASSERT_EQ(EXEC_TM(), 0);

    constexpr int kLines = 20000;
    constexpr size_t kLineLen = 150;
    const std::string chunk(37, 'o');
    uint64_t written = 0;
    {
        Capture echo(stdout);   // the log's echo; failures are reported after it
        Logger logger(kLines, kLineLen);
        logger.Start();
        for (int i = 0; i < 2000000 && !logger.Done(); i++) {
            EXEC_Printf("%s", chunk.c_str());
            written += chunk.size();
        }
        logger.Join();
    }
    EXEC_Flush();
    EXPECT_EQ(g_bytes_out.load(), written + (uint64_t)kLines * kLineLen);
    EXPECT_EQ(g_long_pieces.load(), 0u);
    EXPECT_EQ(EXEC_Delete(exec), 0);
}

// Contexts with a mirror are created and deleted while another thread
// logs: a context is freed only once no line is inside its mirror.
TEST(ExecMirror, DeleteWaitsForLinesInsideTheMirror)
{
    constexpr int kLines = 8000;
    int rounds = 0;
    int mirrored = 0;
    int unexpected = 0;
    {
        Capture echo(stdout);   // the log's echo; failures are reported after it
        Logger logger(kLines, 40);
        logger.Start();
        for (; rounds < 200000 && !logger.Done(); rounds++) {
            EXEC* exec = EXEC_Create(CountOut, nullptr);
            if (!exec) {
                unexpected++;
                break;
            }
            OS_SetCurExec(exec);
            // A slot given back while a line is inside its sink is taken
            // again only once that line has left, so contexts made in quick
            // succession may find the table full for a moment.
            int rc = EXEC_TM();
            mirrored += rc == 0;
            unexpected += rc != 0 && rc != ERR_NO_RESOURCE;
            EXEC_Write("x");
            unexpected += EXEC_Delete(exec) != 0;
        }
        logger.Join();
    }
    EXPECT_EQ(unexpected, 0);
    EXPECT_GT(mirrored, 0);
    EXPECT_EQ(OS_GetCurExec(), nullptr);
    // Every slot came back: the table still takes sixteen sinks.
    std::vector<LOG_SINK*> taken;
    while (LOG_SINK* s = LOG_AddSink([](const char*, void*, uint32_t) {}, nullptr, 0)) {
        taken.push_back(s);
    }
    EXPECT_EQ(taken.size(), (size_t)LOG_SINK_MAX);
    for (LOG_SINK* s : taken) {
        LOG_DelSink(s);
    }
}
