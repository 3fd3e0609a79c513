#include "defer_utl.h"

#include <gtest/gtest.h>

#include <stddef.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

// A record that lends its DEFER_NODE somewhere in the middle.
struct Item {
    int id;
    DEFER_NODE node;
    bool freed;
};

std::vector<int> g_freed;

Item* ItemOf(DEFER_NODE* node)
{
    return reinterpret_cast<Item*>(reinterpret_cast<char*>(node) - offsetof(Item, node));
}

int RecordFree(DEFER_NODE* node)
{
    Item* item = ItemOf(node);
    item->freed = true;
    g_freed.push_back(item->id);
    return 40 + item->id;
}

class DeferPhases : public ::testing::Test {
protected:
    void SetUp() override
    {
        DEFER_Init(&d_);
        g_freed.clear();
        for (int i = 0; i < 4; i++) {
            items_[i] = Item{i, {}, false};
        }
    }
    DEFER d_;
    Item items_[4];
};

}  // namespace

TEST_F(DeferPhases, FreesAtOnceWithoutContextOrSection)
{
    EXPECT_EQ(DEFER_Free(nullptr, &items_[1].node, RecordFree), 41);
    EXPECT_EQ(DEFER_Free(&d_, &items_[2].node, RecordFree), 42);
    EXPECT_EQ(g_freed, (std::vector<int>{1, 2}));

    // A section that was opened and closed leaves nothing open.
    int p = DEFER_Enter(&d_);
    DEFER_Leave(&d_, p);
    EXPECT_EQ(DEFER_Free(&d_, &items_[3].node, RecordFree), 43);
    EXPECT_EQ(g_freed, (std::vector<int>{1, 2, 3}));
}

TEST_F(DeferPhases, OneSectionReleasesAllNewestFirstAndFlips)
{
    int p = DEFER_Enter(&d_);
    EXPECT_EQ(p, 0);
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(DEFER_Free(&d_, &items_[i].node, RecordFree), 2);  // queued on phase 0
    }
    EXPECT_TRUE(g_freed.empty());
    EXPECT_EQ(DEFER_Leave(&d_, p), 41);  // the last callback's result
    EXPECT_EQ(g_freed, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(d_.phase, 1);
    EXPECT_EQ(d_.pending[0], nullptr);
    EXPECT_EQ(d_.pending[1], nullptr);
}

// The section guard leaves on every way out of its scope, which runs what
// was queued inside; a NULL context opens nothing.
TEST_F(DeferPhases, SectionGuardLeavesAtTheEndOfItsScope)
{
    auto walk = [&](bool leave_early) {
        DEFER_SECTION section(&d_);
        EXPECT_EQ(d_.readers[0] + d_.readers[1], 1);
        EXPECT_EQ(DEFER_Free(&d_, &items_[leave_early ? 1 : 2].node, RecordFree), 2 + d_.phase);
        if (leave_early) {
            return;
        }
        EXPECT_EQ(g_freed, (std::vector<int>{1}));   // not yet
    };
    walk(true);
    EXPECT_EQ(g_freed, (std::vector<int>{1}));
    walk(false);
    EXPECT_EQ(g_freed, (std::vector<int>{1, 2}));
    EXPECT_EQ(d_.readers[0] + d_.readers[1], 0);
    {
        DEFER_SECTION none(nullptr);
        EXPECT_EQ(DEFER_Free(&d_, &items_[3].node, RecordFree), 43);
    }
}

TEST_F(DeferPhases, FreeWaitsForTheQueuedPhaseAndTheOneBefore)
{
    int first = DEFER_Enter(&d_);
    EXPECT_EQ(DEFER_Free(&d_, &items_[1].node, RecordFree), 2);
    int second = DEFER_Enter(&d_);
    EXPECT_EQ(second, 0);

    // Phase 1's list was empty: the phase flips and nothing is freed.
    EXPECT_EQ(DEFER_Leave(&d_, first), 3);
    EXPECT_EQ(d_.phase, 1);
    EXPECT_TRUE(g_freed.empty());
    EXPECT_FALSE(items_[1].freed);

    // The second section may still hold item 1; once it leaves, phase 0 is
    // empty and the item goes.
    EXPECT_EQ(DEFER_Leave(&d_, second), 41);
    EXPECT_EQ(g_freed, (std::vector<int>{1}));
    EXPECT_EQ(d_.phase, 0);
}

TEST_F(DeferPhases, LeaveWithOlderReadersInsideFreesNothing)
{
    int a = DEFER_Enter(&d_);
    int b = DEFER_Enter(&d_);
    DEFER_Leave(&d_, a);  // phase 1 now, b still inside phase 0
    ASSERT_EQ(d_.phase, 1);

    int c = DEFER_Enter(&d_);
    EXPECT_EQ(c, 1);
    EXPECT_EQ(DEFER_Free(&d_, &items_[2].node, RecordFree), 3);  // queued on phase 1
    EXPECT_EQ(DEFER_Leave(&d_, c), 0);
    EXPECT_EQ(d_.phase, 1);
    EXPECT_TRUE(g_freed.empty());

    EXPECT_EQ(DEFER_Leave(&d_, b), 42);  // nobody inside: everything goes
    EXPECT_EQ(g_freed, (std::vector<int>{2}));
}

TEST_F(DeferPhases, BothListsGoWhenNobodyIsInside)
{
    // Item 1 is queued in phase 0 and item 2 in phase 1; the last Leave
    // finds both phases empty and frees phase 1's list, then phase 0's.
    int a = DEFER_Enter(&d_);
    DEFER_Free(&d_, &items_[1].node, RecordFree);
    int b = DEFER_Enter(&d_);
    DEFER_Leave(&d_, a);            // flips to 1, nothing due
    int c = DEFER_Enter(&d_);       // phase 1
    DEFER_Free(&d_, &items_[2].node, RecordFree);
    EXPECT_EQ(DEFER_Leave(&d_, c), 0);  // b still inside phase 0
    DEFER_Leave(&d_, b);
    EXPECT_EQ(g_freed, (std::vector<int>{2, 1}));
}

namespace {

DEFER g_nested;
Item g_inner{9, {}, false};

// A callback may use the context again: it runs without the spin lock.
int FreeAnotherFromCallback(DEFER_NODE* node)
{
    int p = DEFER_Enter(&g_nested);
    DEFER_Free(&g_nested, &g_inner.node, RecordFree);
    DEFER_Leave(&g_nested, p);
    return RecordFree(node);
}

}  // namespace

TEST_F(DeferPhases, CallbackMayUseTheContext)
{
    DEFER_Init(&g_nested);
    int p = DEFER_Enter(&g_nested);
    DEFER_Free(&g_nested, &items_[1].node, FreeAnotherFromCallback);
    DEFER_Leave(&g_nested, p);
    EXPECT_EQ(g_freed, (std::vector<int>{9, 1}));
}

namespace {

// Readers dereference the current object; a writer swaps it and hands the
// old one to DEFER_Free. A use after free shows up under AddressSanitizer,
// a wrong value in the checks below.
struct Shared {
    DEFER_NODE node;
    uint64_t magic;
    uint64_t serial;
    std::atomic<int>* freed;
};

constexpr uint64_t kMagic = 0x5a5a5a5a12345678ull;

int FreeShared(DEFER_NODE* node)
{
    auto* s = reinterpret_cast<Shared*>(node);
    s->magic = 0;
    s->freed->fetch_add(1);
    delete s;
    return 0;
}

}  // namespace

TEST(DeferStress, ReadersNeverSeeAFreedObject)
{
    DEFER d;
    DEFER_Init(&d);
    std::atomic<int> freed{0};
    std::atomic<Shared*> current{new Shared{{}, kMagic, 0, &freed}};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad{0};
    constexpr int kReaders = 6;
    constexpr int kSwaps = 20000;

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++) {
        readers.emplace_back([&, r] {
            std::mt19937 rng(r);
            uint64_t last = 0;
            while (!stop.load()) {
                int p = DEFER_Enter(&d);
                Shared* s = current.load(std::memory_order_acquire);
                for (int i = 0, n = (int)(rng() % 8); i < n; i++) {
                    if (s->magic != kMagic) {
                        bad++;
                    }
                }
                if (s->serial < last) {
                    bad++;
                }
                last = s->serial;
                DEFER_Leave(&d, p);
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; w++) {
        writers.emplace_back([&] {
            for (int i = 1; i <= kSwaps; i++) {
                auto* fresh = new Shared{{}, kMagic, 0, &freed};
                // The other writer may free what this one reads: a writer
                // reads inside a section too.
                int p = DEFER_Enter(&d);
                Shared* old = current.load();
                do {
                    fresh->serial = old->serial + 1;
                } while (!current.compare_exchange_weak(old, fresh, std::memory_order_acq_rel));
                DEFER_Free(&d, &old->node, FreeShared);
                DEFER_Leave(&d, p);
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    // Nobody is inside any more: one section flushes what is still pending.
    int p = DEFER_Enter(&d);
    DEFER_Leave(&d, p);
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(freed.load(), 2 * kSwaps);
    EXPECT_EQ(d.pending[0], nullptr);
    EXPECT_EQ(d.pending[1], nullptr);
    EXPECT_EQ(d.readers[0] + d.readers[1], 0);
    delete current.load();
}
