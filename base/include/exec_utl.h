// Execution contexts: an output function behind a write-through buffer.
// Each thread may have one current context (kept by the process layer);
// EXEC_Printf and the hex dump write into it, and EXEC_TM mirrors the
// whole debug log into it. Without a current context the writers discard
// their text.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "buffer_utl.h"
#include "ic_vorn.h"
#include "sprintf_utl.h"

#define EXEC_BUF_SIZE 511
#define EXEC_USER_WORDS 4

struct EXEC;

// Receives each flushed piece of text, NUL-terminated, of at most
// EXEC_BUF_SIZE characters.
typedef void (*EXEC_OUT_FN)(EXEC* exec, const char* text);
// Receives the arguments that EXEC_Ctrl was given after its first one.
typedef int (*EXEC_CTRL_FN)(EXEC* exec, va_list args);

struct EXEC {
    EXEC_OUT_FN out;
    EXEC_CTRL_FN ctrl;
    uint64_t user[EXEC_USER_WORDS];
    LOG_SINK* mirror;   // the log mirror of EXEC_TM, or NULL
    BUFFER buf;         // capacity EXEC_BUF_SIZE, owned area
    DEFER_NODE release; // frees the context once no log line is inside its mirror
};

// NULL when an allocation fails (nothing is left allocated).
EXEC* EXEC_Create(EXEC_OUT_FN out, EXEC_CTRL_FN ctrl);
// Stops the log mirror, clears the calling thread's current context when it
// is this one and frees the context; 0, or -11 (recorded) for NULL. A log
// line being written on another thread at that moment may still reach the
// output function once; the context's memory is freed only after it has.
int EXEC_Delete(EXEC* exec);
// Index 0 to 3; another prints a warning line and changes nothing.
void EXEC_SetUser(EXEC* exec, uint32_t index, uint64_t value);
uint64_t EXEC_GetUser(EXEC* exec, uint32_t index);   // 0 for a bad index

// The writers act on the calling thread's current context.
void EXEC_Write(const char* text);
int EXEC_Printf(const char* format, ...) VORN_PRINTF(1, 2);
int EXEC_Flush();
// Calls the current context's control function with the arguments after
// the first (which is ignored); 0 without a context or control function.
int EXEC_Ctrl(uintptr_t ignored, ...);
void EXEC_DumpHex(const void* data, int length);
// The thread's error record, after the prefix when one is given.
void EXEC_PrintErr(const char* prefix);
// Mirrors the debug log into the current context (once per context): 0;
// -1 without a current context, -12 when the sink table is full. Lines
// logged on the context's own thread join its buffer and flush it; lines
// logged on other threads go straight to the output function, which must
// then be safe to call from them.
int EXEC_TM();
// Stops the current context's mirror: 0; -1 without a current context.
int EXEC_NoTM();
