/*
 * Checks VBUF, a growable byte buffer whose live data are length bytes at offset inside capacity
 * bytes of storage at data. Operations append, prepend, insert, reserve room at either end, cut
 * from the head, compare, locate and copy. The tests fix when an operation reuses head or tail
 * room, slides the data down to offset 0, or takes new storage, sized exactly or by doubling under
 * VBUF_F_DOUBLE. A failed growth must leave the buffer unchanged and record its code, module and
 * line in the error state. A randomized test then checks thousands of mixed operations against
 * std::string, with sources taken from inside the buffer as well.
 */
#include "vbuf_utl.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

// Allocation failures are among the cases: let the sanitizer's
// allocator answer an impossible request with NULL, as malloc does.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// A VBUF that is freed when the test ends.
struct Buf {
    // Zero-initialised, so a default Buf is an empty buffer with no storage, which VBUF_Free must
    // accept.
    VBUF vb{};
    Buf() = default;
    // capacity bytes of storage holding length pattern bytes at offset; the
    // rest is '.'.
    Buf(uint64_t capacity, uint64_t offset, uint64_t length, uint8_t flags = 0)
    {
        vb.capacity = capacity;
        vb.offset = offset;
        vb.length = length;
        vb.flags = flags;
        if (capacity) {
            // The storage comes from MEM_Malloc so that VBUF_Free can release it; the repeating A
            // to Z pattern lets each case see whether live bytes moved intact.
            vb.data = static_cast<uint8_t*>(MEM_Malloc(capacity, "test", __LINE__));
            memset(vb.data, '.', capacity);
        }
        for (uint64_t i = 0; i < length; i++) {
            vb.data[offset + i] = (uint8_t)('A' + i % 26);
        }
    }
    // Exact size: capacity equals the text length and offset is 0, so there is no room at either
    // end.
    explicit Buf(const std::string& text) : Buf(text.size(), 0, 0)
    {
        memcpy(vb.data, text.data(), text.size());
        vb.length = text.size();
    }
    ~Buf() { VBUF_Free(&vb); }
    // Copies are deleted because two Bufs sharing storage would free it twice.
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    // Only the live bytes, never the '.' fill around them.
    std::string Text() const { return std::string((const char*)vb.data + vb.offset, vb.length); }
};

// Writes bytes where an operation made room (nothing for no bytes: the
// storage may not exist yet).
void Put(uint8_t* at, const std::string& bytes)
{
    if (!bytes.empty()) {
        memcpy(at, bytes.data(), bytes.size());
    }
}

// The four operations the capacity table can apply.
enum Op { kAddData, kReserveTail, kReserveHead, kCutHead };

}  // namespace

TEST(Vbuf, CapacityOffsetLength)
{
    // cap, off and len describe the buffer before the call, n is the argument, cap2, off2 and len2
    // are the expected state after it, and same_storage tells whether data must keep its address.
    struct Case {
        const char* name;
        uint64_t cap, off, len;
        uint8_t flags;
        Op op;
        uint64_t n;
        uint64_t cap2, off2, len2;
        bool same_storage;
    };
    // Worked example, "compacts before growing": capacity 16, offset 10, length 4 leaves 2 bytes
    // of tail room, too few for 4. Sliding the data to offset 0 frees 12, so the storage is kept
    // and length becomes 8. Growth to 24 is exact or doubled to 32. Doubling from nothing goes 1,
    // 2, 4, 8 until at least 5, yet AddData on an empty buffer takes exactly 5 even with the flag.
    const Case kCases[] = {
        {"empty buffer gets an exact area", 0, 0, 0, 0, kAddData, 5, 5, 0, 5, false},
        {"exact even when doubling", 0, 0, 0, VBUF_F_DOUBLE, kAddData, 5, 5, 0, 5, false},
        {"tail room used", 16, 10, 4, 0, kReserveTail, 2, 16, 10, 6, true},
        {"compacts before growing", 16, 10, 4, 0, kReserveTail, 4, 16, 0, 8, true},
        {"grows to the exact size", 16, 10, 4, 0, kReserveTail, 20, 24, 0, 24, false},
        {"grows by doubling", 16, 10, 4, VBUF_F_DOUBLE, kReserveTail, 20, 32, 0, 24, false},
        {"doubling starts from 1", 0, 0, 0, VBUF_F_DOUBLE, kReserveTail, 5, 8, 0, 5, false},
        {"head room only moves the offset", 128, 28, 100, 0, kReserveHead, 28, 128, 0, 128, true},
        {"head grows and moves", 100, 0, 100, 0, kReserveHead, 28, 128, 0, 128, false},
        {"head grows by doubling", 100, 0, 100, VBUF_F_DOUBLE, kReserveHead, 28, 200, 0, 128, false},
        {"head moves within the storage", 200, 10, 50, 0, kReserveHead, 28, 200, 0, 78, true},
        {"head from nothing by doubling", 0, 0, 0, VBUF_F_DOUBLE, kReserveHead, 3, 4, 0, 3, false},
        {"data appended in the tail room", 16, 2, 4, 0, kAddData, 3, 16, 2, 7, true},
        {"data appended after compaction", 16, 10, 4, 0, kAddData, 8, 16, 0, 12, true},
        {"data appended after growth", 16, 10, 4, 0, kAddData, 20, 24, 0, 24, false},
        {"empty buffer with room keeps its area", 16, 9, 0, 0, kAddData, 3, 16, 0, 3, true},
        {"cut some of the data", 16, 3, 5, 0, kCutHead, 2, 16, 5, 3, true},
        {"cut all of it", 16, 3, 5, 0, kCutHead, 5, 16, 0, 0, true},
        {"cut more than there is", 16, 3, 5, 0, kCutHead, 9, 16, 0, 0, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Buf b(c.cap, c.off, c.len, c.flags);
        // Kept to tell whether the storage was replaced.
        const uint8_t* before = b.vb.data;
        std::string old = b.Text();
        std::string added(c.n, 'x');
        int rc = 0;
        switch (c.op) {
        case kAddData: rc = VBUF_AddData(&b.vb, added.data(), c.n); break;
        case kReserveTail: rc = VBUF_ReserveTail(&b.vb, c.n); break;
        case kReserveHead: rc = VBUF_ReserveHead(&b.vb, c.n); break;
        case kCutHead: rc = VBUF_CutHead(&b.vb, c.n); break;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(b.vb.capacity, c.cap2);
        EXPECT_EQ(b.vb.offset, c.off2);
        EXPECT_EQ(b.vb.length, c.len2);
        EXPECT_EQ(b.vb.data == before, c.same_storage);
        std::string now = b.Text();
        switch (c.op) {
        case kAddData: EXPECT_EQ(now, old + added); break;
        // The reserved tail bytes are not written, so only the old bytes in front are compared.
        case kReserveTail: EXPECT_EQ(now.substr(0, old.size()), old); break;
        // After ReserveHead the old data follow the n new front bytes.
        case kReserveHead: EXPECT_EQ(now.substr(c.n), old); break;
        // CutHead clamps at the length, so cutting 9 of 5 bytes leaves nothing.
        case kCutHead: EXPECT_EQ(now, old.substr(std::min(c.n, old.size()))); break;
        }
    }
}

TEST(Vbuf, InsertOpensAGap)
{
    Buf b("abcdef");
    // Insert opens an unwritten gap of 2 at position 3 and adds it to the length; the caller fills
    // it.
    ASSERT_EQ(VBUF_Insert(&b.vb, 3, 2), 0);
    b.vb.data[b.vb.offset + 3] = 'X';
    b.vb.data[b.vb.offset + 4] = 'Y';
    EXPECT_EQ(b.Text(), "abcXYdef");
    EXPECT_EQ(b.vb.length, 8u);

    struct Case { uint64_t pos; const char* bytes; const char* result; };
    const Case kCases[] = {
        {0, "12", "12abcdef"}, {6, "12", "abcdef12"}, {1, "", "abcdef"}, {5, "-", "abcde-f"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.result);
        Buf d("abcdef");
        // Positions 0 and the length are both allowed, and zero bytes leave the text as it was.
        EXPECT_EQ(VBUF_InsertData(&d.vb, c.pos, c.bytes, strlen(c.bytes)), 0);
        EXPECT_EQ(d.Text(), c.result);
    }
}

TEST(Vbuf, InsertBeyondTheDataIsRefused)
{
    Buf b("abcdef");
    ERR_Clear();
    // Position 7 lies past the length 6, so the call is refused with -1 and the message and module
    // are recorded.
    EXPECT_EQ(VBUF_Insert(&b.vb, 7, 1), -1);
    EXPECT_EQ(ERR_GetCode(), -1);
    EXPECT_STREQ(ERR_GetInfo(), "Insert out of range");
    EXPECT_STREQ(ERR_GetFile(), "vbuf_utl");
    EXPECT_EQ(ERR_GetLine(), 104);
    EXPECT_EQ(VBUF_InsertData(&b.vb, 7, "x", 1), -1);
    // The refused InsertData left the bytes unchanged.
    EXPECT_EQ(b.Text(), "abcdef");
}

TEST(Vbuf, PrependUsesHeadRoom)
{
    Buf b(16, 4, 3);  // "ABC"
    const uint8_t* before = b.vb.data;
    // 4 bytes of head room cover 2, so the offset just drops to 2 and the bytes are written in
    // place.
    EXPECT_EQ(VBUF_Prepend(&b.vb, "xy", 2), 0);
    EXPECT_EQ(b.Text(), "xyABC");
    EXPECT_EQ(b.vb.offset, 2u);
    EXPECT_EQ(b.vb.data, before);
}

TEST(Vbuf, AddDataLengthCountsWrittenTailBytes)
{
    Buf b(16, 2, 4);
    // Capacity 16, offset 2 and length 4 leave bytes 6 to 15 free. "xyz" is written there and then
    // counted, and 7 more reach the end exactly.
    memcpy(b.vb.data + 6, "xyz", 3);
    EXPECT_EQ(VBUF_AddDataLength(&b.vb, 3), 0);
    EXPECT_EQ(b.Text(), "ABCDxyz");
    EXPECT_EQ(VBUF_AddDataLength(&b.vb, 7), 0);  // exactly to the end
    EXPECT_EQ(b.vb.length, 14u);

    ERR_Clear();
    // One byte beyond the storage is refused with -8; the optional third argument is the module
    // name stored as the error file.
    EXPECT_EQ(VBUF_AddDataLength(&b.vb, 1, "netend_utl"), -8);
    EXPECT_EQ(b.vb.length, 14u);
    EXPECT_STREQ(ERR_GetFile(), "netend_utl");  // the module that ran the inline operation
    EXPECT_EQ(ERR_GetLine(), 355);
    // UINT64_MAX is refused too, instead of wrapping length + n.
    EXPECT_EQ(VBUF_AddDataLength(&b.vb, UINT64_MAX), -8);
    EXPECT_EQ(b.vb.length, 14u);
}

TEST(Vbuf, CompareAndLocate)
{
    Buf abc("abc");
    // CmpData compares only the shorter of the live length and n, so a longer text with the same
    // start compares equal, and n 0 gives 0.
    EXPECT_EQ(VBUF_CmpData(&abc.vb, "abcdef", 6), 0);  // only the common bytes
    EXPECT_LT(VBUF_CmpData(&abc.vb, "abd", 3), 0);
    EXPECT_GT(VBUF_CmpData(&abc.vb, "abb", 3), 0);
    EXPECT_EQ(VBUF_CmpData(&abc.vb, "zzz", 0), 0);

    Buf shifted(10, 4, 3);  // "ABC" at offset 4
    Buf upper("ABCD");
    // Cmp also looks only at the common live bytes wherever the offset lies: "ABC" equals "ABCD",
    // but case matters. A null buffer sorts before any other, and two nulls are equal.
    EXPECT_EQ(VBUF_Cmp(&shifted.vb, &upper.vb), 0);
    EXPECT_NE(VBUF_Cmp(&shifted.vb, &abc.vb), 0);
    EXPECT_EQ(VBUF_Cmp(nullptr, nullptr), 0);
    EXPECT_EQ(VBUF_Cmp(nullptr, &abc.vb), -1);
    EXPECT_EQ(VBUF_Cmp(&abc.vb, nullptr), 1);

    const uint8_t* start = shifted.vb.data + shifted.vb.offset;
    struct Case { const uint8_t* p; int64_t pos; };
    const Case kCases[] = {
        {start, 0}, {start + 2, 2}, {start + 3, -1}, {start - 1, -1}, {nullptr, -1},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(VBUF_OffsetOf(&shifted.vb, c.p), c.pos);
    }
    Buf empty;
    EXPECT_EQ(VBUF_OffsetOf(&empty.vb, start), -1);
}

TEST(Vbuf, CopyTakesOnlyTheSourceData)
{
    Buf src(12, 4, 5);  // "ABCDE" after 4 bytes of head room
    Buf small(2, 1, 1);
    // Only the live bytes are copied. The too-small target gets new storage of exactly 5 bytes at
    // offset 0, while a large enough one keeps its storage and resets its offset.
    ASSERT_EQ(VBUF_CpyBuf(&small.vb, &src.vb), 0);
    EXPECT_EQ(small.Text(), "ABCDE");
    EXPECT_EQ(small.vb.offset, 0u);
    EXPECT_EQ(small.vb.capacity, 5u);

    Buf big(64, 30, 10);
    const uint8_t* before = big.vb.data;
    ASSERT_EQ(VBUF_CpyBuf(&big.vb, &src.vb), 0);
    EXPECT_EQ(big.Text(), "ABCDE");
    EXPECT_EQ(big.vb.offset, 0u);
    EXPECT_EQ(big.vb.data, before);

    Buf dst("xy");
    ASSERT_EQ(VBUF_AppendBuf(&dst.vb, &src.vb), 0);
    EXPECT_EQ(dst.Text(), "xyABCDE");
}

TEST(Vbuf, FreeReleasesAndZeroes)
{
    Buf b(16, 2, 4, VBUF_F_DOUBLE);
    // Free nulls data and zeroes every field, flags included, so the second call below has nothing
    // to release.
    VBUF_Free(&b.vb);
    EXPECT_EQ(b.vb.data, nullptr);
    EXPECT_EQ(b.vb.capacity + b.vb.length + b.vb.offset + b.vb.flags, 0u);
    VBUF_Free(&b.vb);  // nothing to free
}

TEST(Vbuf, FailedGrowthChangesNothing)
{
    struct Case { const char* name; uint64_t n; const char* function; int line; };
    const Case kCases[] = {
        {"no memory", 1ull << 50, "_vbuf_expand_to", 50},
        {"size beyond any storage", UINT64_MAX - 2, "_vbuf_expand_to", 50},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Buf b(16, 3, 5);
        const uint8_t* before = b.vb.data;
        for (int op = 0; op < 3; op++) {
            ERR_Clear();
            // Each growing operation in turn must fail with -10 and leave data, capacity, offset
            // and bytes unchanged.
            int rc = op == 0 ? VBUF_ReserveTail(&b.vb, c.n)
                   : op == 1 ? VBUF_ReserveHead(&b.vb, c.n)
                             : VBUF_Insert(&b.vb, 2, c.n);
            EXPECT_EQ(rc, -10);
            EXPECT_EQ(ERR_GetCode(), -10);
            EXPECT_STREQ(ERR_GetFile(), "vbuf_utl");
            EXPECT_EQ(ERR_GetLine(), c.line);
            EXPECT_EQ(b.vb.data, before);
            EXPECT_EQ(b.vb.capacity, 16u);
            EXPECT_EQ(b.vb.offset, 3u);
            EXPECT_EQ(b.Text(), "ABCDE");
        }
    }
    // An empty buffer that cannot get its area.
    Buf empty;
    char one = 'x';
    ERR_Clear();
    // A failed first area leaves data null and length 0.
    EXPECT_EQ(VBUF_AddData(&empty.vb, &one, 1ull << 50), -10);
    EXPECT_EQ(ERR_GetLine(), 231);
    EXPECT_EQ(empty.vb.data, nullptr);
    EXPECT_EQ(empty.vb.length, 0u);
}

// Bytes taken from the buffer itself, for every operation that may move or
// replace the storage before it copies them.
TEST(Vbuf, SourceInsideTheSameBuffer)
{
    struct Case {
        const char* name;
        uint64_t cap, off, len;
        int op;             // 0 AddData, 1 Prepend, 2 InsertData, 3 AppendBuf, 4 CpyBuf
        uint64_t from, n;   // source: data position and length
        uint64_t pos;       // InsertData position
    };
    // Each case puts the source where the operation moves or frees it: growth replaces the storage
    // the source points into, compaction slides the bytes it covers, and insertion shifts them.
    const Case kCases[] = {
        {"append that grows", 10, 0, 10, 0, 2, 6, 0},
        {"append that compacts", 16, 8, 6, 0, 1, 4, 0},
        {"append within the tail room", 32, 0, 6, 0, 0, 6, 0},
        {"prepend that grows", 10, 0, 10, 1, 4, 6, 0},
        {"prepend that moves in place", 16, 2, 6, 1, 0, 6, 0},
        {"prepend from head room", 16, 8, 6, 1, 0, 3, 0},
        {"insert spanning its own position", 12, 0, 12, 2, 2, 6, 5},
        {"insert that compacts", 20, 10, 8, 2, 0, 8, 4},
        {"insert at the front", 12, 0, 12, 2, 3, 5, 0},
        {"insert at the end", 12, 0, 12, 2, 0, 12, 12},
        {"append to itself", 8, 0, 8, 3, 0, 8, 0},
        {"append to itself with room", 40, 5, 8, 3, 0, 8, 0},
        {"copy onto itself", 16, 5, 8, 4, 0, 8, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Buf b(c.cap, c.off, c.len);
        std::string model = b.Text();
        // The source pointer is taken before the call, so it points into the storage as it was
        // then.
        const uint8_t* src = b.vb.data + b.vb.offset + c.from;
        std::string chunk = model.substr(c.from, c.n);
        int rc = -99;
        switch (c.op) {
        case 0: rc = VBUF_AddData(&b.vb, src, c.n); model += chunk; break;
        case 1: rc = VBUF_Prepend(&b.vb, src, c.n); model = chunk + model; break;
        case 2: rc = VBUF_InsertData(&b.vb, c.pos, src, c.n); model.insert(c.pos, chunk); break;
        case 3: rc = VBUF_AppendBuf(&b.vb, &b.vb); model += model; break;
        // Copying a buffer onto itself must leave its text as it was, so the model stays.
        case 4: rc = VBUF_CpyBuf(&b.vb, &b.vb); break;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(b.Text(), model);
    }
}

// Random operations against std::string as the model.
TEST(Vbuf, BehavesLikeAString)
{
    for (uint32_t seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Buf b;
        // Odd seeds grow by doubling, even seeds grow exactly.
        b.vb.flags = seed % 2 ? VBUF_F_DOUBLE : 0;
        std::string model;
        auto bytes = [&](size_t n) {
            std::string s;
            for (size_t i = 0; i < n; i++) {
                s += (char)('a' + rng() % 26);
            }
            return s;
        };
        for (int step = 0; step < 4000; step++) {
            // The old length is kept because several cases write at offsets measured from the data
            // before the call.
            uint64_t len = b.vb.length;
            uint64_t n = rng() % 40;
            std::string in = bytes(n);
            // pos runs from 0 to the length inclusive, so inserts at the very end are covered.
            uint64_t pos = len ? rng() % (len + 1) : 0;
            const uint8_t* storage = b.vb.data;
            // room counts head and tail room together; when it suffices, appending must compact
            // instead of taking new storage, as checked after the step.
            bool room = b.vb.capacity - b.vb.length >= n;
            int op = (int)(rng() % 13);
            int rc = 0;
            switch (op) {
            case 0:
                rc = VBUF_AddData(&b.vb, in.data(), n);
                model += in;
                break;
            case 1:
                rc = VBUF_Prepend(&b.vb, in.data(), n);
                model = in + model;
                break;
            case 2:
                // The cut may exceed the length by up to 5 to cover clamping; the model keeps the
                // last length bytes.
                VBUF_CutHead(&b.vb, rng() % (len + 6));
                model = b.vb.length ? model.substr(model.size() - b.vb.length) : "";
                break;
            case 3:
                rc = VBUF_InsertData(&b.vb, pos, in.data(), n);
                model.insert(pos, in);
                break;
            case 4:
                rc = VBUF_ReserveTail(&b.vb, n);
                // ReserveTail leaves the new bytes unwritten, so Put fills them at the old end to
                // keep buffer and model equal.
                Put(b.vb.data + b.vb.offset + len, in);
                model += in;
                break;
            case 5:
                rc = VBUF_ReserveHead(&b.vb, n);
                // The new front bytes start at the new offset.
                Put(b.vb.data + b.vb.offset, in);
                model = in + model;
                break;
            case 6:
                rc = VBUF_Insert(&b.vb, pos, n);
                Put(b.vb.data + b.vb.offset + pos, in);
                model.insert(pos, in);
                break;
            case 7: {
                // Free tail bytes after the live data; at most that many, and at most n, are
                // written and then counted by AddDataLength.
                uint64_t tail = b.vb.capacity - b.vb.offset - b.vb.length;
                uint64_t k = tail ? rng() % (tail + 1) : 0;
                k = std::min<uint64_t>(k, n);
                Put(b.vb.data + b.vb.offset + len, in.substr(0, k));
                rc = VBUF_AddDataLength(&b.vb, k);
                model += in.substr(0, k);
                break;
            }
            case 8:
            case 9: {
                if (!len) {
                    break;
                }
                // A source range of 1 to len - from bytes taken from inside the live data.
                uint64_t from = rng() % len;
                uint64_t k = 1 + rng() % (len - from);
                std::string chunk = model.substr(from, k);
                const uint8_t* src = b.vb.data + b.vb.offset + from;
                if (op == 8) {
                    rc = VBUF_AddData(&b.vb, src, k);
                    model += chunk;
                } else {
                    rc = VBUF_InsertData(&b.vb, pos, src, k);
                    model.insert(pos, chunk);
                }
                break;
            }
            case 10:
                rc = VBUF_AppendBuf(&b.vb, &b.vb);
                model += model;
                break;
            case 11: {
                // An offset below 8 plus n bytes always fits in the capacity of n + 8.
                Buf other(n + 8, rng() % 8, n);
                rc = VBUF_CpyBuf(&b.vb, &other.vb);
                model = other.Text();
                break;
            }
            case 12:
                if (len) {
                    // The probe may be shorter or longer than the data or differ after k bytes.
                    // memcmp over the common length gives the expected sign, matching CmpData.
                    size_t k = rng() % (len + 3);
                    std::string probe = model.substr(0, k) + in;
                    int want = memcmp(model.data(), probe.data(), std::min<size_t>(len, probe.size()));
                    int got = VBUF_CmpData(&b.vb, probe.data(), probe.size());
                    EXPECT_EQ(want < 0, got < 0);
                    EXPECT_EQ(want > 0, got > 0);
                    // Positions below the length map to themselves, and the length itself, one
                    // past the end, maps to -1.
                    EXPECT_EQ(VBUF_OffsetOf(&b.vb, b.vb.data + b.vb.offset + pos), pos < len ? (int64_t)pos : -1);
                }
                break;
            }
            ASSERT_EQ(rc, 0) << "op " << op << " step " << step;
            ASSERT_EQ(b.Text(), model) << "op " << op << " step " << step;
            // The live data must always lie within the storage.
            ASSERT_LE(b.vb.offset + b.vb.length, b.vb.capacity);
            if ((op == 0 || op == 4) && len && room) {
                EXPECT_EQ(b.vb.data, storage) << "grew although the storage sufficed, step " << step;
            }
            // Cutting the head back keeps the length bounded near a few thousand bytes, and the
            // model is cut the same way.
            if (b.vb.length > 3000) {
                VBUF_CutHead(&b.vb, 2500);
                model = model.substr(2500);
            }
        }
    }
}
