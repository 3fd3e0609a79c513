// A process-wide registry of functions by name, so that one part of a
// program can call a function of another by its name with up to ten
// word-sized arguments. The registry keeps the caller's name and
// description pointers, not copies: both stay alive while registered.
#pragma once

#include <stdint.h>

#include "dlist_utl.h"

#define FUNCTBL_BUCKETS 256
#define FUNCTBL_MAX_ARGS 10

// Every registered function is called with ten machine words; it reads as
// many as it expects. A function of another shape is registered through a
// cast to this type and must take only word-sized arguments.
typedef intptr_t (*FUNCTBL_FUNC)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                 uintptr_t, uintptr_t, uintptr_t, uintptr_t);

struct FUNCTBL_ENTRY {
    DLIST_NODE link;        // owner: the name's bucket
    const char* name;       // the caller's text
    const char* desc;       // the caller's text, may be NULL
    int32_t value;          // handed back by FUNCTBL_Find
    FUNCTBL_FUNC fn;
};

// Appends an entry; 0, or -10 when it cannot be allocated. The same name
// may be registered more than once; lookups see the oldest.
int FUNCTBL_Add(const char* name, FUNCTBL_FUNC fn, int32_t value, const char* desc);
// Removes the oldest entry of the name; 0 whether or not there was one.
int FUNCTBL_Del(const char* name);
// The oldest entry's function, with its value and a copy of its description
// (desc_out needs room for it); NULL, out-parameters untouched, without one.
FUNCTBL_FUNC FUNCTBL_Find(const char* name, int32_t* value_out, char* desc_out);
// Calls the function of the name with the count word arguments that follow
// (uintptr_t each); the words past count are passed as 0. The function's
// result; -1 for a count above 10 (after a warning line), -2 for a name
// that is not registered.
intptr_t FUNCTBL_Call(const char* name, uint32_t count, ...);
