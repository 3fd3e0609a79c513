#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "capture.h"
#include "counting_ops.h"
#include "dorp_utl.h"

namespace {

using tarn_test::CountingOps;

constexpr int kElementSize = 64;

DORP* NewPool(MEM_OPS* ops, DEFER* defer)
{
    DORP_ATTR attr{ops, 0, kElementSize};
    DORP* pool = dorp_hash_create(&attr);
    EXPECT_NE(pool, nullptr);
    dorp_hash_SetDefer(pool, defer);
    return pool;
}

// Fills an element with its own handle, so a reader can tell it is intact.
void Stamp(DORP* pool, void* e)
{
    uint64_t h = DORP_HandleOf(pool, e);
    for (int i = 0; i < kElementSize / 8; i++) {
        memcpy(static_cast<char*>(e) + i * 8, &h, 8);
    }
}

bool Intact(void* e)
{
    uint64_t h;
    memcpy(&h, static_cast<char*>(e) - 8, 8);
    for (int i = 0; i < kElementSize / 8; i++) {
        if (memcmp(static_cast<char*>(e) + i * 8, &h, 8) != 0) {
            return false;
        }
    }
    return true;
}

int g_phase1;
DORP* g_hook_pool;

void CountFinalRelease(DORP* pool, void* element, int phase)
{
    if (phase == 1) {
        g_phase1++;
        EXPECT_EQ(pool, g_hook_pool);
        EXPECT_EQ(DORP_GetElementSize(pool), kElementSize);  // the pool record is still there
        EXPECT_TRUE(Intact(element));
    }
}

}  // namespace

TEST(DorpHash, DestroyOfNothingWarns)
{
    DORP* pool = NewPool(nullptr, nullptr);
    const DORP_OPS* ops = pool->ops;
    tarn_test::Capture out(stdout);
    ops->destroy(nullptr);
    EXPECT_EQ(out.Take(), "\e[93mWarnning:dorp_hash(73): \e[0m\r\nNull ptr! \r\n");
    DORP_Destroy(pool);
}

// Destroying a pool while a reader still holds one of its elements frees
// nothing under the reader: the element stays whole until the section
// ends, and then everything is gone.
TEST(DorpHash, DestroyWaitsForOpenSections)
{
    CountingOps mem;
    DEFER defer;
    DEFER_Init(&defer);
    DORP* pool = NewPool(mem.ops(), &defer);
    std::vector<void*> held;
    for (int i = 0; i < 5; i++) {
        held.push_back(DORP_Alloc(pool));
        Stamp(pool, held.back());
    }
    int phase = DEFER_Enter(&defer);
    DORP_Destroy(pool);
    for (void* e : held) {
        EXPECT_TRUE(Intact(e));  // ASan would report a read of freed memory
    }
    EXPECT_EQ(mem.live_blocks(), 6);  // five nodes and the pool record
    DEFER_Leave(&defer, phase);
    EXPECT_EQ(mem.live_blocks(), 0);

    // Without a section open, Destroy frees everything at once.
    pool = NewPool(mem.ops(), &defer);
    Stamp(pool, DORP_Alloc(pool));
    DORP_Destroy(pool);
    EXPECT_EQ(mem.live_blocks(), 0);
}

// Frees queued before the pool is destroyed still reach its free hook with
// a live pool when the section finally closes.
TEST(DorpHash, QueuedFreesOutliveTheOwnersDestroy)
{
    CountingOps mem;
    DEFER defer;
    DEFER_Init(&defer);
    DORP* pool = NewPool(mem.ops(), &defer);
    dorp_hash_SetFreeHook(pool, CountFinalRelease);
    g_hook_pool = pool;
    g_phase1 = 0;
    int phase = DEFER_Enter(&defer);
    for (int i = 0; i < 3; i++) {
        void* e = DORP_Alloc(pool);
        Stamp(pool, e);
        DORP_FreeDeferred(pool, e);
    }
    Stamp(pool, DORP_Alloc(pool));  // still in the pool at its destruction
    DORP_Destroy(pool);
    EXPECT_EQ(g_phase1, 0);
    DEFER_Leave(&defer, phase);
    EXPECT_EQ(g_phase1, 3);
    EXPECT_EQ(mem.live_blocks(), 0);
}

namespace {

constexpr int kReaders = 3;
constexpr int kSlots = 32;

// What each reader holds right now; checked against every block freed.
std::array<std::atomic<char*>, kReaders> g_held;
std::atomic<int> g_freed_under_reader;

void CheckNotHeld(void* block, size_t size)
{
    char* lo = static_cast<char*>(block);
    for (auto& h : g_held) {
        char* p = h.load();
        if (p && p >= lo && p < lo + size) {
            g_freed_under_reader++;
        }
    }
}

}  // namespace

// Readers in other threads pick up published elements inside read sections
// while the owner releases elements through the deferred path and at last
// destroys the pool with elements still inside. No block is ever freed
// while a reader holds it, every element a reader sees is whole, and in the
// end nothing is left.
TEST(DorpHash, ThreadedReadersNeverSeeAFreedElement)
{
    CountingOps mem;
    mem.on_free = CheckNotHeld;
    g_freed_under_reader = 0;
    DEFER defer;
    DEFER_Init(&defer);
    DORP* pool = NewPool(mem.ops(), &defer);
    ASSERT_EQ(DORP_EnableGeneration(pool, 0xFFFFFFFF00000000ull, 128), 0);
    DORP_SetRange(pool, 0x10000, 0x7ffffffe);

    std::array<std::atomic<void*>, kSlots> published{};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> reads{0};
    std::atomic<int> broken{0};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++) {
        readers.emplace_back([&, r] {
            std::mt19937 rng(r + 1);
            started++;
            while (!stop.load()) {
                int phase = DEFER_Enter(&defer);
                void* e = published[rng() % kSlots].load();
                if (e) {
                    g_held[r].store(static_cast<char*>(e));
                    for (int i = 0; i < 4; i++) {
                        if (!Intact(e)) {
                            broken++;
                        }
                    }
                    reads++;
                    g_held[r].store(nullptr);
                }
                DEFER_Leave(&defer, phase);
            }
        });
    }

    // The churn goes on until the readers have really raced it: on an idle
    // machine the owner's steps alone take a few milliseconds, less than a
    // reader thread may need to be scheduled at all.
    while (started.load() < kReaders) {
        std::this_thread::yield();
    }
    constexpr int64_t kMinReads = 20000;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::mt19937 rng(99);
    for (int step = 0; step < 30000 || (reads.load() < kMinReads && std::chrono::steady_clock::now() < deadline);
         step++) {
        auto& slot = published[rng() % kSlots];
        if (void* e = slot.exchange(nullptr)) {
            DORP_FreeDeferred(pool, e);
        } else {
            e = DORP_Alloc(pool);
            ASSERT_NE(e, nullptr);
            Stamp(pool, e);
            slot.store(e);
        }
    }
    // Unpublish what is left and destroy the pool while the readers go on.
    for (auto& slot : published) {
        slot.store(nullptr);
    }
    DORP_Destroy(pool);
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_GE(reads.load(), kMinReads);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(g_freed_under_reader.load(), 0);
    EXPECT_EQ(mem.live_blocks(), 0);
}
