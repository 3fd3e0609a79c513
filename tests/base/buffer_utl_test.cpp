#include "buffer_utl.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "err_utl.h"

namespace {

// A buffer whose flush function records every piece it is handed; its user
// bytes point back at the recorder. When a piece is the buffer's own owned
// area, the recorder writes a NUL behind it, as a text sink may.
struct Recorder {
    BUFFER buf;
    std::vector<std::string> pieces;

    explicit Recorder(uint32_t capacity)
    {
        BUFFER_Init(&buf);
        EXPECT_EQ(BUFFER_AllocBuf(&buf, capacity), 0);
        Recorder* self = this;
        uint8_t user[BUFFER_USER_SIZE] = {};
        memcpy(user, &self, sizeof(self));
        BUFFER_SetOutput(&buf, Flush, user);
    }
    ~Recorder() { BUFFER_FreeBuf(&buf); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    static void Flush(const char* data, uint32_t length, void* user)
    {
        Recorder* self;
        memcpy(&self, user, sizeof(self));
        if (data == self->buf.data && (self->buf.flags & BUFFER_F_OWNED)) {
            self->buf.data[length] = '\0';
        }
        self->pieces.emplace_back(data, length);
    }
    std::string All() const
    {
        std::string all;
        for (const auto& p : pieces) {
            all += p;
        }
        return all;
    }
};

// Bytes in a heap block of exactly their length.
std::unique_ptr<char[]> Exact(const std::string& s)
{
    std::unique_ptr<char[]> p(new char[s.size() ? s.size() : 1]);
    memcpy(p.get(), s.data(), s.size());
    return p;
}

std::string Bytes(size_t n, size_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = (char)('a' + (i + seed) % 26);
    }
    return s;
}

}  // namespace

TEST(BufferUtl, SmallWritesGatherAndLargeOnesGoStraightThrough)
{
    Recorder r(8);
    struct Step { std::string write; std::vector<std::string> flushed; uint32_t pending; };
    const Step kSteps[] = {
        {"abc", {}, 3},
        {"defgh", {"abc"}, 5},
        {"12345678", {"abc", "defgh", "12345678"}, 0},
        {"x", {"abc", "defgh", "12345678"}, 1},
        {"1234567", {"abc", "defgh", "12345678", "x"}, 7},
    };
    for (const auto& s : kSteps) {
        SCOPED_TRACE(s.write);
        auto data = Exact(s.write);
        EXPECT_EQ(BUFFER_Write(&r.buf, data.get(), (uint32_t)s.write.size()), 0);
        EXPECT_EQ(r.pieces, s.flushed);
        EXPECT_EQ(r.buf.used, s.pending);
    }
}

TEST(BufferUtl, FlushHandsOnOnlyPendingBytes)
{
    Recorder r(8);
    EXPECT_EQ(BUFFER_Flush(&r.buf), 0);
    EXPECT_TRUE(r.pieces.empty());
    BUFFER_WriteStr(&r.buf, "ab");
    EXPECT_EQ(BUFFER_Flush(&r.buf), 0);
    EXPECT_EQ(BUFFER_Flush(&r.buf), 0);
    EXPECT_EQ(r.pieces, std::vector<std::string>{"ab"});
}

// Every mix of sizes around the capacity comes out whole and in order, in
// pieces no longer than the writes that made them; ASan watches the area.
TEST(BufferUtl, WritesAroundTheCapacityKeepEveryByte)
{
    for (uint32_t cap : {1u, 2u, 8u, 511u}) {
        std::vector<size_t> sizes;
        for (size_t d : {0, 1, 2}) {
            sizes.push_back(cap + d);
            if (cap > d) {
                sizes.push_back(cap - d);
            }
        }
        sizes.push_back(2 * cap + 3);
        for (size_t first : sizes) {
            for (size_t second : sizes) {
                SCOPED_TRACE(std::to_string(cap) + ": " + std::to_string(first) + " then " + std::to_string(second));
                Recorder r(cap);
                std::string expect;
                for (size_t n : {first, second, (size_t)1, second, first}) {
                    std::string bytes = Bytes(n, expect.size());
                    auto data = Exact(bytes);
                    ASSERT_EQ(BUFFER_Write(&r.buf, data.get(), (uint32_t)n), 0);
                    expect += bytes;
                    EXPECT_LT(r.buf.used, cap);
                }
                BUFFER_Flush(&r.buf);
                EXPECT_EQ(r.All(), expect);
            }
        }
    }
}

// Bytes pending in the old area go out before another area takes its
// place, whether the old one was owned or the caller's.
TEST(BufferUtl, SetBufFlushesTheOldAreaFirst)
{
    Recorder r(8);
    BUFFER_WriteStr(&r.buf, "old");
    std::unique_ptr<char[]> area(new char[16]);
    BUFFER_SetBuf(&r.buf, area.get(), 16);
    EXPECT_EQ(r.pieces, std::vector<std::string>{"old"});
    EXPECT_EQ(r.buf.used, 0u);
    EXPECT_EQ(r.buf.flags & BUFFER_F_OWNED, 0);
    BUFFER_WriteStr(&r.buf, "new");
    std::unique_ptr<char[]> other(new char[4]);
    BUFFER_SetBuf(&r.buf, other.get(), 4);
    BUFFER_WriteStr(&r.buf, "xy");
    BUFFER_Flush(&r.buf);
    EXPECT_EQ(r.pieces, (std::vector<std::string>{"old", "new", "xy"}));
    // A caller's area is left alone by FreeBuf.
    BUFFER_FreeBuf(&r.buf);
    EXPECT_EQ(r.buf.data, other.get());
}

TEST(BufferUtl, HexGoesOutInChunksOf512Bytes)
{
    Recorder r(16);
    std::string bytes = Bytes(600, 0);
    EXPECT_EQ(BUFFER_WriteHex(&r.buf, bytes.data(), 600), 0);
    ASSERT_EQ(r.pieces.size(), 2u);
    EXPECT_EQ(r.pieces[0].size(), 1024u);
    EXPECT_EQ(r.pieces[1].size(), 176u);
    EXPECT_EQ(r.pieces[0].substr(0, 6), "616263");
    EXPECT_EQ(BUFFER_WriteHex(&r.buf, bytes.data(), 0), 0);
    EXPECT_EQ(BUFFER_WriteHex(&r.buf, bytes.data(), -1), 0);
    EXPECT_EQ(r.pieces.size(), 2u);
}

TEST(BufferUtl, TextWriters)
{
    Recorder r(64);
    BUFFER_WriteLine(&r.buf, "abc", 2);
    BUFFER_WriteLine(&r.buf, "zzz", 0);
    BUFFER_WriteStrLine(&r.buf, "line");
    BUFFER_Printf(&r.buf, "%d-%s|", 42, "x");
    BUFFER_Flush(&r.buf);
    EXPECT_EQ(r.All(), "ab\n\nline\n42-x|");
    // Formatted text stops at 1023 characters.
    r.pieces.clear();
    BUFFER_Printf(&r.buf, "%2000d", 1);
    BUFFER_Flush(&r.buf);
    EXPECT_EQ(r.All().size(), 1023u);
}

TEST(BufferUtl, FailuresAndNullBuffers)
{
    EXPECT_EQ(BUFFER_Write(nullptr, "a", 1), -1);
    EXPECT_EQ(BUFFER_Printf(nullptr, "a"), -1);
    EXPECT_EQ(BUFFER_Flush(nullptr), -1);
    BUFFER_FreeBuf(nullptr);

    BUFFER buf;
    BUFFER_Init(&buf);
    ERR_Clear();
    EXPECT_EQ(BUFFER_AllocBuf(&buf, UINT32_MAX), -10);
    EXPECT_EQ(ERR_GetCode(), -10);
    EXPECT_EQ(ERR_GetLine(), 57);
    EXPECT_STREQ(ERR_GetFile(), "buffer_utl");
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.capacity, 0u);
    // Without an area and without a flush function, writes are dropped.
    EXPECT_EQ(BUFFER_Write(&buf, "abc", 3), 0);
    EXPECT_EQ(buf.used, 0u);
}
