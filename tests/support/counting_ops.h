// An allocator for the tables, bitmaps and pools that take MEM_OPS: the real
// heap, with live block and byte counts, a switch that makes the n-th next
// allocation fail, and an observer that sees every block right before it is
// freed (from whichever thread frees it). One instance is active at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "hash_utl.h"

namespace tarn_test {

class CountingOps {
public:
    CountingOps();
    ~CountingOps();
    CountingOps(const CountingOps&) = delete;
    CountingOps& operator=(const CountingOps&) = delete;

    MEM_OPS* ops() { return &ops_; }
    // The address of a MEM_OPS pointer, as LARGE_BITMAP_Create takes it.
    MEM_OPS** ref() { return &ops_ptr_; }

    int64_t live_blocks() const { return live_blocks_.load(); }
    int64_t live_bytes() const { return live_bytes_.load(); }
    int64_t allocs() const { return allocs_.load(); }

    // Allocations left before the next one fails; -1 never fails.
    void FailAfter(int n) { until_failure_.store(n); }

    // Called with each block and its size before it is freed.
    void (*on_free)(void* block, size_t size) = nullptr;

private:
    static void* Alloc(size_t size, const char* file, int line);
    static void Free(void* pointer);

    MEM_OPS ops_;
    MEM_OPS* ops_ptr_;
    std::atomic<int64_t> live_blocks_{0};
    std::atomic<int64_t> live_bytes_{0};
    std::atomic<int64_t> allocs_{0};
    std::atomic<int> until_failure_{-1};
};

}  // namespace tarn_test
