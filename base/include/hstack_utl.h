// A stack of the caller's pointers, either of a fixed size or growing by
// 128 slots at a time. The split helpers of the text module return their
// words in one.
#pragma once

#include <stdint.h>

#define HSTACK_GROW_SLOTS 128

struct HSTACK {
    uint8_t growable;
    uint32_t capacity;
    uint32_t count;
    void** items;       // capacity slots
};

HSTACK* HSTACK_Create(uint32_t slots);   // 0: a growing stack
void HSTACK_Destroy(HSTACK* stack);
void HSTACK_Clear(HSTACK* stack);
uint32_t HSTACK_Capacity(const HSTACK* stack);
uint8_t HSTACK_IsGrowable(const HSTACK* stack);
uint32_t HSTACK_Count(const HSTACK* stack);
int HSTACK_Push(HSTACK* stack, void* item);
int HSTACK_Pop(HSTACK* stack, void** item);
int HSTACK_Top(const HSTACK* stack, void** item);
void* HSTACK_Get(const HSTACK* stack, uint32_t index);
int HSTACK_Set(HSTACK* stack, uint32_t index, void* item);
