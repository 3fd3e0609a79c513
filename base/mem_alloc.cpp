// Allocation wrappers.
#include "mem_alloc.h"

#include <stdlib.h>

void* MEM_Malloc(size_t size, const char* /*file*/, int /*line*/) { return malloc(size); }

void MEM_Free(void* pointer, const char* /*file*/, int /*line*/) { free(pointer); }

void* MEM_Realloc(void* pointer, const char* /*ignored*/, size_t size) { return realloc(pointer, size); }
