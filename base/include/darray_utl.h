// A growable array of the caller's pointers indexed by a small integer
// (the poller keeps its per-descriptor records in one). A NULL slot is
// free; the array never owns what its slots point to.
#pragma once

#include <stdint.h>

#define DARRAY_DEFAULT_STEP 128

struct DARRAY {
    uint32_t capacity;  // number of slots
    uint16_t step;      // slots DARRAY_Add adds when none is free; never 0
    void** items;       // capacity slots; NULL while capacity is 0
};

DARRAY* DARRAY_Create(uint32_t capacity, uint16_t step);
void DARRAY_Destroy(DARRAY* a);
int DARRAY_Add(DARRAY* a, void* item);
int DARRAY_Set(DARRAY* a, uint32_t index, void* item);
void* DARRAY_Get(const DARRAY* a, uint32_t index);
void* DARRAY_Take(DARRAY* a, uint32_t index);
int DARRAY_Find(const DARRAY* a, const void* item);
uint32_t DARRAY_Size(const DARRAY* a);
