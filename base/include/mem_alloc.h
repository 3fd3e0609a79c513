// Heap memory of the system's own code, taken and given back with the
// caller's source location, so that one place decides how memory is obtained.
#pragma once

#include <stddef.h>

void* MEM_Malloc(size_t size, const char* file, int line);
void MEM_Free(void* pointer, const char* file, int line);
void* MEM_Realloc(void* pointer, const char* ignored, size_t size);
