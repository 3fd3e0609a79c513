/*
 * Checks the pointer stack in its two forms. Created with 0, it can grow: it starts at 128 slots
 * and reaches 256 when the 129th item is pushed, and it keeps every item in push order. Created
 * with 2, it is fixed and refuses a third push with -15. Popping or reading the top of an empty
 * stack gives -16. Set and Get are checked against the capacity and the count.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include "hstack_utl.h"

namespace {

// Turns a small integer into a pointer value, so that items can be checked by number.
void* P(uintptr_t v) { return (void*)v; }

}  // namespace

TEST(Hstack, GrowingStackKeepsItsItems)
{
    HSTACK* s = HSTACK_Create(0);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(HSTACK_IsGrowable(s));
    EXPECT_EQ(HSTACK_Capacity(s), 128u);
    for (uintptr_t i = 1; i <= 129; i++) ASSERT_EQ(HSTACK_Push(s, P(i)), 0);
    EXPECT_EQ(HSTACK_Capacity(s), 256u);
    EXPECT_EQ(HSTACK_Count(s), 129u);
    for (uint32_t i = 0; i < 129; i++) ASSERT_EQ(HSTACK_Get(s, i), P(i + 1));
    void* top = nullptr;
    EXPECT_EQ(HSTACK_Top(s, &top), 0);
    EXPECT_EQ(top, P(129));
    for (uintptr_t i = 129; i >= 1; i--) {
        void* item = nullptr;
        ASSERT_EQ(HSTACK_Pop(s, &item), 0);
        ASSERT_EQ(item, P(i));
    }
    void* item = P(5);
    // On an empty stack, Pop fails and still clears the out value, so 5 becomes null; a null out
    // pointer is accepted too.
    EXPECT_EQ(HSTACK_Pop(s, &item), -16);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(HSTACK_Pop(s, nullptr), -16);
    EXPECT_EQ(HSTACK_Top(s, &item), -16);
    HSTACK_Destroy(s);
    HSTACK_Destroy(nullptr);
}

TEST(Hstack, FixedStackAndIndexes)
{
    HSTACK* s = HSTACK_Create(2);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(HSTACK_IsGrowable(s));
    EXPECT_EQ(HSTACK_Push(s, P(1)), 0);
    EXPECT_EQ(HSTACK_Push(s, P(2)), 0);
    EXPECT_EQ(HSTACK_Push(s, P(3)), -15);
    EXPECT_EQ(HSTACK_Count(s), 2u);
    EXPECT_EQ(HSTACK_Pop(s, nullptr), 0);
    // Set writes below the capacity without counting; Get reads below the count.
    EXPECT_EQ(HSTACK_Set(s, 1, P(9)), 0);
    EXPECT_EQ(HSTACK_Get(s, 1), nullptr);
    EXPECT_EQ(HSTACK_Set(s, 2, P(9)), -8);
    EXPECT_EQ(HSTACK_Set(s, 0, P(8)), 0);
    EXPECT_EQ(HSTACK_Get(s, 0), P(8));
    HSTACK_Clear(s);
    EXPECT_EQ(HSTACK_Count(s), 0u);
    EXPECT_EQ(HSTACK_Get(s, 0), nullptr);
    HSTACK_Destroy(s);
}
