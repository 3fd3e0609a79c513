// Deferred-free context.
#include "defer_utl.h"

#include <string.h>

#include <atomic>

// A busy spin lock: held only for a few field updates, never around a
// callback.
static void _defer_lock(DEFER* d)
{
    std::atomic_ref<uint64_t> spin(d->spin);
    uint64_t expected = 0;
    while (!spin.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        // A failed exchange writes the value it saw into expected, so expected is reset to 0
        // before each retry; the pause eases the spin.
        expected = 0;
        __builtin_ia32_pause();
    }
}

static void _defer_unlock(DEFER* d)
{
    std::atomic_ref<uint64_t>(d->spin).store(0, std::memory_order_release);
}

// Runs a detached list, newest first; the result of the last callback.
static int _defer_run(DEFER_NODE* list)
{
    int rc = 0;
    while (list) {
        // next is read before the callback, because the callback may free the node.
        DEFER_NODE* next = list->next;
        rc = list->fn(list);
        list = next;
    }
    return rc;
}

void DEFER_Init(DEFER* d) { memset(d, 0, sizeof(*d)); }

int DEFER_Enter(DEFER* d)
{
    _defer_lock(d);
    int p = d->phase;
    // The returned phase must be handed back to DEFER_Leave.
    d->readers[p]++;
    _defer_unlock(d);
    return p;
}

int DEFER_Leave(DEFER* d, int phase)
{
    _defer_lock(d);
    d->readers[phase & 1]--;
    int cur = d->phase;
    int other = 1 - cur;
    // Readers that entered under the other phase may still see the nodes queued there, so nothing
    // is freed yet.
    if (d->readers[other] != 0) {
        _defer_unlock(d);
        return 0;
    }
    DEFER_NODE* list;
    if (d->readers[cur] == 0 && d->pending[cur]) {
        // Nobody is inside: everything pending may go.
        list = d->pending[cur];
        DEFER_NODE* last = list;
        while (last->next) {
            last = last->next;
        }
        last->next = d->pending[other];
        d->pending[cur] = nullptr;
    } else {
        list = d->pending[other];
    }
    d->pending[other] = nullptr;
    // The other phase becomes current; the list was detached while locked and runs only after
    // unlocking. Example: phase 0, readers {1,0}, pending[0] = A; leaving phase 0 runs A and sets
    // phase 1.
    d->phase = other;
    _defer_unlock(d);
    if (!list) {
        // Nothing to free: the result is 2 plus the new phase.
        return 2 + other;
    }
    return _defer_run(list);
}

int DEFER_Free(DEFER* d, DEFER_NODE* node, DEFER_FREE_FN fn)
{
    if (!d) {
        return fn(node);
    }
    node->fn = fn;
    _defer_lock(d);
    // With any reader inside, the node joins the current phase's list and 2 plus that phase is
    // returned; otherwise fn runs at once.
    if (d->readers[0] + d->readers[1] != 0) {
        int p = d->phase;
        node->next = d->pending[p];
        d->pending[p] = node;
        _defer_unlock(d);
        return 2 + p;
    }
    _defer_unlock(d);
    return fn(node);
}
