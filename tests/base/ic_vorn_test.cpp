#include "ic_vorn.h"

#include <gtest/gtest.h>

#include <string.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"

using tarn_test::Capture;

namespace {

struct Received {
    std::string text;
    uint32_t matched;
    std::string user;
};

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
        char bytes[LOG_SINK_USER_SIZE] = {0};
        strncpy(bytes, user, sizeof(bytes) - 1);
        LOG_SINK* s = LOG_AddSink(Collect, bytes, mask);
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
    EXPECT_EQ(out.Take(), "\e[32mconn 7 state ESTABLISHED\r\n\e[0m");
    EXPECT_TRUE(g_received.empty());
}

TEST_F(LogSinks, PrintUsesTheAddressConversions)
{
    const uint8_t addr[4] = {10, 0, 0, 1};
    Capture out(stdout);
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
    EXPECT_EQ(g_received[0].matched, 0x20u);
    EXPECT_EQ(g_received[0].user, "mirror");

    LOG_SetSinkMask(taken_[0], 1);
    Capture quiet(stdout);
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
    EXPECT_EQ(LOG_AddSink(Collect, nullptr, 1), nullptr);
    LOG_SINK* third = taken_[3];
    LOG_DelSink(third);
    LOG_DelSink(nullptr);
    EXPECT_EQ(LOG_AddSink(Collect, nullptr, 1), third);

    // A removed sink gets nothing more.
    LOG_DelSink(taken_[0]);
    Capture quiet(stdout);
    LOG_Print(1, "after removal");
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
    taken_ = got;
    std::set<LOG_SINK*> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), (size_t)LOG_SINK_MAX);
    EXPECT_EQ(distinct.count(nullptr), 0u);
}

TEST_F(LogSinks, LongTextIsCut)
{
    std::string big(3000, 'a');
    Capture out(stdout);
    LOG_Print(32, "%s", big.c_str());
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
    LOG_Warning("exec_utl", 133, "100%s %d %n");
    EXPECT_EQ(out.Take(),
              "\e[93mWarnning:sys_utl(202): \e[0m\r\nCan't get self file name \r\n"
              "\e[93mWarnning:exec_utl(133): \e[0m\r\n100%s %d %n \r\n");
}
