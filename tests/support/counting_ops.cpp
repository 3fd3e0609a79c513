/*
 * MEM_OPS allocations go through the instance held in a global, set by its constructor and cleared
 * by its destructor. That instance counts calls, live blocks and live bytes, and fails allocations
 * on a countdown. Each block carries a size header.
 */
#include "counting_ops.h"

#include <stdlib.h>

namespace tarn_test {

namespace {

std::atomic<CountingOps*> g_active{nullptr};

// In front of each block: its size, keeping the caller's area aligned.
struct alignas(16) BlockHead {
    size_t size;
};

}  // namespace

CountingOps::CountingOps() : ops_{Alloc, Free}, ops_ptr_(&ops_) { g_active.store(this); }

CountingOps::~CountingOps() { g_active.store(nullptr); }

void* CountingOps::Alloc(size_t size, const char*, int)
{
    CountingOps* self = g_active.load();
    int left = self->until_failure_.load();
    // The countdown is decremented atomically; -1 skips the loop and 0 fails, so FailAfter(2) lets
    // two allocations through and fails the third.
    while (left >= 0) {
        if (left == 0) {
            return nullptr;
        }
        if (self->until_failure_.compare_exchange_weak(left, left - 1)) {
            break;
        }
    }
    auto* head = static_cast<BlockHead*>(malloc(sizeof(BlockHead) + size));
    if (!head) {
        return nullptr;
    }
    head->size = size;
    self->allocs_++;
    self->live_blocks_++;
    self->live_bytes_ += (int64_t)size;
    // The caller's area follows the 16-byte-aligned header; Free steps back one header to read the
    // size.
    return head + 1;
}

void CountingOps::Free(void* pointer)
{
    if (!pointer) {
        return;
    }
    CountingOps* self = g_active.load();
    BlockHead* head = static_cast<BlockHead*>(pointer) - 1;
    if (self->on_free) {
        self->on_free(pointer, head->size);
    }
    self->live_blocks_--;
    self->live_bytes_ -= (int64_t)head->size;
    free(head);
}

}  // namespace tarn_test
