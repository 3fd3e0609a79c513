// Deferred free: code that walks shared structures without their locks
// brackets the walk with a read section, and an object unlinked meanwhile
// is freed only once every section that might still see it has closed.
//
//   int phase = DEFER_Enter(d);      reader
//   ... walk ...
//   DEFER_Leave(d, phase);
//
//   unlink obj under its lock;       writer
//   DEFER_Free(d, &obj->defer_node, free_cb);
#pragma once

#include <stdint.h>

// Two words lent by the object being freed; place it anywhere in the record
// and find the record again from its address in the callback.
struct DEFER_NODE;
typedef int (*DEFER_FREE_FN)(DEFER_NODE* node);

struct DEFER_NODE {
    DEFER_NODE* next;
    DEFER_FREE_FN fn;
};

// All zero is the initial state. Every field is used under the spin word.
struct DEFER {
    uint64_t spin;              // 0 free, 1 held
    int32_t phase;              // current phase, 0 or 1
    int32_t readers[2];         // open sections entered in phase 0 and 1
    DEFER_NODE* pending[2];     // frees queued while that phase was current, newest first
};

void DEFER_Init(DEFER* d);
// Opens a read section; returns the phase to hand to DEFER_Leave.
int DEFER_Enter(DEFER* d);
// Closes a section opened in phase and runs the frees that became safe, in
// this thread. Returns 0 when older readers remain, 2 + the new phase when
// nothing was due, else the last callback's result.
int DEFER_Leave(DEFER* d, int phase);
// Frees through fn(node) now (d NULL, or no section open; returns fn's
// result) or once it is safe (returns 2 + the phase it was queued in).
int DEFER_Free(DEFER* d, DEFER_NODE* node, DEFER_FREE_FN fn);

// A read section for the rest of the scope: DEFER_Enter now, DEFER_Leave
// with its phase on every way out. A NULL context opens nothing, for owners
// that run without one.
class DEFER_SECTION {
public:
    explicit DEFER_SECTION(DEFER* d) : d_(d), phase_(d ? DEFER_Enter(d) : 0) {}
    ~DEFER_SECTION()
    {
        if (d_) {
            DEFER_Leave(d_, phase_);
        }
    }
    DEFER_SECTION(const DEFER_SECTION&) = delete;
    DEFER_SECTION& operator=(const DEFER_SECTION&) = delete;

private:
    DEFER* d_;
    int phase_;
};
