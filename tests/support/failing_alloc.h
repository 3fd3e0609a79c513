// The base library's allocation wrappers, replaced for one test program:
// the real heap, with a switch that makes the n-th next allocation fail,
// so that out-of-memory paths can be driven. These are definitions:
// include this in exactly one source file of a test program, which then
// links them instead of the library's.
#pragma once

#include <stdlib.h>

#include "mem_alloc.h"

// Allocations left before the next one fails; -1 never fails.
static int g_allocs_until_failure = -1;
// Blocks taken with MEM_Malloc and not given back yet.
static long g_live_allocs = 0;

void* MEM_Malloc(size_t size, const char*, int)
{
    if (g_allocs_until_failure == 0) {
        return nullptr;
    }
    if (g_allocs_until_failure > 0) {
        g_allocs_until_failure--;
    }
    void* p = malloc(size);
    g_live_allocs += p != nullptr;
    return p;
}

void MEM_Free(void* pointer, const char*, int)
{
    g_live_allocs -= pointer != nullptr;
    free(pointer);
}

void* MEM_Realloc(void* pointer, const char*, size_t size) { return realloc(pointer, size); }
