/*
 * Tests DARRAY, a growable array of pointer slots in which a null slot counts as free. DARRAY_Size
 * reports the number of slots, not the number of items. DARRAY_Add fills the lowest free slot and
 * grows by the step when there is none. DARRAY_Set grows to exactly the index it is given.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include "darray_utl.h"

namespace {

// Turns a number into a pointer that is compared but never dereferenced; the tests pass nonzero
// values because empty slots read back as nullptr.
void* P(uintptr_t v) { return (void*)v; }

// Destroys the array at scope end, even when an ASSERT returns from the test early.
struct Array {
    DARRAY* a;
    Array(uint32_t capacity, uint16_t step) : a(DARRAY_Create(capacity, step)) {}
    ~Array() { DARRAY_Destroy(a); }
};

}  // namespace

TEST(Darray, EmptyArrayGrowsOnFirstAdd)
{
    Array x(0, 0);
    ASSERT_NE(x.a, nullptr);
    EXPECT_EQ(DARRAY_Size(x.a), 0u);
    EXPECT_EQ(x.a->step, 128);
    EXPECT_EQ(x.a->items, nullptr);
    EXPECT_EQ(DARRAY_Get(x.a, 0), nullptr);
    EXPECT_EQ(DARRAY_Take(x.a, 0), nullptr);
    EXPECT_EQ(DARRAY_Find(x.a, P(1)), -1);
    EXPECT_EQ(DARRAY_Add(x.a, P(1)), 0);
    // One Add on an empty array allocates a whole step of 128 slots, so Size jumps from 0 to 128.
    EXPECT_EQ(DARRAY_Size(x.a), 128u);
    EXPECT_EQ(DARRAY_Get(x.a, 0), P(1));
    for (uint32_t i = 1; i < 128; i++) ASSERT_EQ(DARRAY_Get(x.a, i), nullptr);
    DARRAY_Destroy(nullptr);
}

TEST(Darray, AddFillsTheLowestFreeSlotThenGrowsByStep)
{
    Array x(1024, 128);
    for (uintptr_t i = 0; i < 1024; i++) ASSERT_EQ(DARRAY_Add(x.a, P(i + 1)), (int)i);
    // With all 1024 slots full, Add grows by the step to 1152 and uses index 1024.
    EXPECT_EQ(DARRAY_Add(x.a, P(5000)), 1024);
    EXPECT_EQ(DARRAY_Size(x.a), 1152u);
    for (uint32_t i = 0; i <= 1024; i++) ASSERT_NE(DARRAY_Get(x.a, i), nullptr);
    for (uint32_t i = 1025; i < 1152; i++) ASSERT_EQ(DARRAY_Get(x.a, i), nullptr);

    EXPECT_EQ(DARRAY_Take(x.a, 7), P(8));
    EXPECT_EQ(DARRAY_Get(x.a, 7), nullptr);
    // Take left slot 7 empty, and it is now the lowest free slot, so Add puts P(9) there rather
    // than at 1025.
    EXPECT_EQ(DARRAY_Add(x.a, P(9)), 7);
    // A pointer present twice is found at the lower index.
    EXPECT_EQ(DARRAY_Find(x.a, P(9)), 7);
    EXPECT_EQ(DARRAY_Find(x.a, P(123456)), -1);
    EXPECT_EQ(DARRAY_Take(x.a, 1152), nullptr);
}

TEST(Darray, SetGrowsToExactlyTheIndex)
{
    Array x(1024, 0);
    // An index inside the current slots leaves the size alone.
    EXPECT_EQ(DARRAY_Set(x.a, 3, P(3)), 0);
    EXPECT_EQ(DARRAY_Size(x.a), 1024u);
    // The step is 0 here, so the array grows to index + 1 = 5001 slots, and the new slots between
    // stay null.
    EXPECT_EQ(DARRAY_Set(x.a, 5000, P(5000)), 0);
    EXPECT_EQ(DARRAY_Size(x.a), 5001u);
    EXPECT_EQ(DARRAY_Get(x.a, 3), P(3));
    EXPECT_EQ(DARRAY_Get(x.a, 5000), P(5000));
    for (uint32_t i = 1024; i < 5000; i++) ASSERT_EQ(DARRAY_Get(x.a, i), nullptr);
    EXPECT_EQ(DARRAY_Get(x.a, 5001), nullptr);

    // The last index would wrap the new size to 0: refused, nothing changes.
    EXPECT_EQ(DARRAY_Set(x.a, UINT32_MAX, P(1)), -10);
    EXPECT_EQ(DARRAY_Size(x.a), 5001u);
    EXPECT_EQ(DARRAY_Get(x.a, 5000), P(5000));
    // The next lower index is refused with the same code, and the size again stays 5001.
    EXPECT_EQ(DARRAY_Set(x.a, (uint32_t)-1 - 1, P(1)), -10);
    EXPECT_EQ(DARRAY_Size(x.a), 5001u);

    Array e(0, 4);
    // On an empty array with step 4, Set grows to exactly 1 slot; the next Add finds no free slot
    // and grows by the step, to 5.
    EXPECT_EQ(DARRAY_Set(e.a, 0, P(1)), 0);
    EXPECT_EQ(DARRAY_Size(e.a), 1u);
    EXPECT_EQ(DARRAY_Add(e.a, P(2)), 1);
    EXPECT_EQ(DARRAY_Size(e.a), 5u);
}
