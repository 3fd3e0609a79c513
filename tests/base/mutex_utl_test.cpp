/*
 * Tests MUTEX, a lock that records its holder: a file name, a site word and a depth. The site word
 * has bit 0x8000 set once initialised and keeps the line in its low 15 bits. Another thread probes
 * it with MUTEX_TryLock, which returns 1 when it takes the lock and 0 when it is held elsewhere.
 * MUTEX_GUARD locks for a scope. COND_Wait must drop the depth while sleeping and restore it on
 * waking. Init and Fini return 0, and the initialised flag stays set after Fini.
 */
#include "mutex_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// An owner's record: zeroed, then initialised.
struct Owner {
    MUTEX m;
};

}  // namespace

TEST(MutexUtl, InitSetsOnlyTheInitialisedFlag)
{
    // Owner{} zeroes m, which MUTEX_IsInit reports as 0 until Init runs.
    Owner plain{}, rec{};
    EXPECT_EQ(MUTEX_IsInit(&plain.m), 0);
    MUTEX_Init(&plain.m);
    MUTEX_InitRecursive(&rec.m);
    for (MUTEX* m : {&plain.m, &rec.m}) {
        EXPECT_EQ(MUTEX_IsInit(m), 1);
        // A site of bare 0x8000, depth 0 and a null file mean no holder.
        EXPECT_EQ(m->site, 0x8000);
        EXPECT_EQ(m->depth, 0);
        EXPECT_EQ(m->file, nullptr);
        EXPECT_EQ(MUTEX_Fini(m), 0);
        EXPECT_EQ(MUTEX_IsInit(m), 1);  // the flag outlives Fini
    }
}

TEST(MutexUtl, LockRecordsTheSiteInFifteenBits)
{
    struct Case { int line; uint16_t site; };
    // Only the low 15 bits of the line are kept. 32767 fills them (0xFFFF), 32768 wraps to 0,
    // 40000 keeps 40000 & 0x7FFF, and -1 sets every bit.
    const Case kCases[] = {
        {75, 0x8000 | 75},
        {32767, 0xFFFF},
        {32768, 0x8000},
        {40000, 0x8000 | (40000 & 0x7FFF)},
        {-1, 0xFFFF},
    };
    Owner o{};
    MUTEX_Init(&o.m);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line);
        MUTEX_Lock(&o.m, "mypoll_utl", c.line);
        EXPECT_EQ(o.m.site, c.site);
        EXPECT_EQ(MUTEX_GetDepth(&o.m), 1);
        EXPECT_STREQ(o.m.file, "mypoll_utl");
        EXPECT_EQ(MUTEX_Unlock(&o.m), 0);
        // Unlocking resets the site, depth and file to the no-holder values.
        EXPECT_EQ(o.m.site, 0x8000);
        EXPECT_EQ(MUTEX_GetDepth(&o.m), 0);
        EXPECT_EQ(o.m.file, nullptr);
    }
    MUTEX_Fini(&o.m);
}

TEST(MutexUtl, RecursiveLevels)
{
    Owner o{};
    MUTEX_InitRecursive(&o.m);
    MUTEX_Lock(&o.m, "outer", 10);
    MUTEX_Lock(&o.m, "inner", 20);
    EXPECT_EQ(MUTEX_GetDepth(&o.m), 2);
    EXPECT_STREQ(o.m.file, "inner");
    // The inner lock's file and line replace the outer ones.
    EXPECT_EQ(o.m.site & 0x7FFF, 20);

    // The inner unlock clears the site although the outer level still holds.
    EXPECT_EQ(MUTEX_Unlock(&o.m), 0);
    EXPECT_EQ(MUTEX_GetDepth(&o.m), 1);
    EXPECT_EQ(o.m.file, nullptr);
    EXPECT_EQ(o.m.site, 0x8000);
    // The outer level still holds the mutex, so another thread's TryLock gets 0.
    std::thread([&] { EXPECT_EQ(MUTEX_TryLock(&o.m, "other", 30), 0); }).join();

    EXPECT_EQ(MUTEX_Unlock(&o.m), 0);
    EXPECT_EQ(MUTEX_GetDepth(&o.m), 0);
    MUTEX_Fini(&o.m);
}

// The guard holds from its construction to the end of the scope, with its
// own lock site, on every way out; a NULL mutex holds nothing.
TEST(MutexUtl, GuardHoldsForTheScope)
{
    Owner o{};
    MUTEX_InitRecursive(&o.m);
    auto held_inside = [&](bool leave_early) {
        // The guard records its own file and line as the site.
        MUTEX_GUARD hold(&o.m, "guarded", 42);
        EXPECT_EQ(MUTEX_GetDepth(&o.m), 1);
        EXPECT_STREQ(o.m.file, "guarded");
        EXPECT_EQ(o.m.site, 0x8000 | 42);
        if (leave_early) {
            return 1;
        }
        MUTEX_GUARD inner(&o.m, "inner", 43);
        EXPECT_EQ(MUTEX_GetDepth(&o.m), 2);
        return 2;
    };
    EXPECT_EQ(held_inside(true), 1);
    EXPECT_EQ(MUTEX_GetDepth(&o.m), 0);
    EXPECT_EQ(held_inside(false), 2);
    EXPECT_EQ(MUTEX_GetDepth(&o.m), 0);
    EXPECT_EQ(o.m.file, nullptr);
    // Once both guards are gone, another thread can take the mutex, which shows every level was
    // released.
    std::thread([&] {
        EXPECT_EQ(MUTEX_TryLock(&o.m, "other", 30), 1);
        MUTEX_Unlock(&o.m);
    }).join();
    {
        // A guard over NULL locks nothing and must destroy without error.
        MUTEX_GUARD none(nullptr, "none", 1);
    }
    MUTEX_Fini(&o.m);
}

TEST(MutexUtl, TryLockHeldElsewhereChangesNothing)
{
    Owner o{};
    MUTEX_Init(&o.m);
    MUTEX_Lock(&o.m, "holder", 11);
    std::thread([&] {
        // A failed TryLock leaves the holder's depth, file and site untouched.
        EXPECT_EQ(MUTEX_TryLock(&o.m, "taker", 22), 0);
        EXPECT_EQ(MUTEX_GetDepth(&o.m), 1);
        EXPECT_STREQ(o.m.file, "holder");
        EXPECT_EQ(o.m.site & 0x7FFF, 11);
    }).join();
    MUTEX_Unlock(&o.m);

    std::thread([&] {
        EXPECT_EQ(MUTEX_TryLock(&o.m, "taker", 22), 1);
        EXPECT_STREQ(o.m.file, "taker");
        EXPECT_EQ(o.m.site, 0x8000 | 22);
        MUTEX_Unlock(&o.m);
    }).join();
    MUTEX_Fini(&o.m);
}

TEST(MutexUtl, CondWaitLowersDepthWhileWaiting)
{
    Owner o{};
    MUTEX_Init(&o.m);
    // A plain pthread condition, driven through the COND_* wrappers together with the MUTEX.
    pthread_cond_t c;
    ASSERT_EQ(COND_Init(&c), 0);
    bool waiting = false;
    bool ready = false;

    std::thread waiter([&] {
        MUTEX_Lock(&o.m, "waiter", 1);
        // waiting is set while the lock is held. When the signaller sees it under the same lock,
        // the waiter can only be inside COND_Wait.
        waiting = true;
        // The loop re-checks ready, so a spurious wakeup sends the waiter back to wait.
        while (!ready) {
            EXPECT_EQ(COND_Wait(&c, &o.m), 0);
        }
        // On waking, the wait has restored the waiter's single level.
        EXPECT_EQ(MUTEX_GetDepth(&o.m), 1);
        MUTEX_Unlock(&o.m);
    });
    for (;;) {
        MUTEX_Lock(&o.m, "signaller", 2);
        if (waiting) {
            // The waiter sleeps in the wait, so only this level is held.
            EXPECT_EQ(MUTEX_GetDepth(&o.m), 1);
            ready = true;
            EXPECT_EQ(COND_Signal(&c), 0);
            MUTEX_Unlock(&o.m);
            break;
        }
        MUTEX_Unlock(&o.m);
        // Yielding lets the waiter run before the next check.
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(MUTEX_GetDepth(&o.m), 0);
    // Broadcasting with no waiters still returns 0.
    EXPECT_EQ(COND_Broadcast(&c), 0);
    EXPECT_EQ(COND_Fini(&c), 0);
    MUTEX_Fini(&o.m);
}
