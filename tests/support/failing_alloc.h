// The base library's allocation wrappers, replaced for one test program:
// the real heap, with switches that make allocations fail, so that
// out-of-memory paths can be driven. These are definitions: include this
// in exactly one source file of a test program, which then links them
// instead of the library's.
//
// libcrypto's allocations (OpenSSL's objects) can be failed as well, once
// FailingAllocCoversCrypto() has run before libcrypto's first allocation
// (from a static initialiser of the test program).
#pragma once

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <openssl/crypto.h>

#include "mem_alloc.h"

// Allocations left before the next one fails; -1 never fails.
static int g_allocs_until_failure = -1;
// Blocks taken with MEM_Malloc and not given back yet.
static long g_live_allocs = 0;
// The next allocation that the module of this name asks for fails, once
// (the module name is what it passes as the file); NULL for none. For code
// that runs on another thread than the test's.
static std::atomic<const char*> g_fail_module{nullptr};
// While set, every libcrypto allocation fails.
static std::atomic<bool> g_fail_crypto{false};

static bool _failing_alloc_module_fails(const char* file)
{
    const char* module = g_fail_module.load();
    return module && file && strcmp(file, module) == 0 && g_fail_module.compare_exchange_strong(module, nullptr);
}

void* MEM_Malloc(size_t size, const char* file, int)
{
    if (g_allocs_until_failure == 0 || _failing_alloc_module_fails(file)) {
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

inline void* _failing_alloc_crypto_malloc(size_t size, const char*, int)
{
    return g_fail_crypto.load() ? nullptr : malloc(size);
}

inline void* _failing_alloc_crypto_realloc(void* pointer, size_t size, const char*, int)
{
    return g_fail_crypto.load() ? nullptr : realloc(pointer, size);
}

inline void _failing_alloc_crypto_free(void* pointer, const char*, int) { free(pointer); }

// False when libcrypto has allocated already (it then keeps its own).
inline bool FailingAllocCoversCrypto()
{
    return CRYPTO_set_mem_functions(_failing_alloc_crypto_malloc, _failing_alloc_crypto_realloc,
                                    _failing_alloc_crypto_free)
           == 1;
}
