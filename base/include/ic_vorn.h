// The service program's debug log (sinks, LOG_Print with its green echo),
// the warning line that library modules print on misuse, the order in
// which the service program's start-up constructors run, and the program's
// information: its directories, name and banner.
#pragma once

#include <stdint.h>

#include "defer_utl.h"
#include "sprintf_utl.h"

// Start-up constructors of the service program, lowest first. Each one sits
// in the object file of the module whose data it prepares, beside the
// functions that read that data, so that a program that calls any of them
// also links (and runs) the constructor; an object file holding nothing but
// a constructor would be left out of a static link without a word. (The
// seeding of rand() that every program runs depends on none of these.)
enum {
    VORN_STARTUP_LOG = 101,      // ic_vorn: log-sink lock
    VORN_STARTUP_FUNCTBL = 102,  // functbl_vorn: registry lock and buckets
    VORN_STARTUP_SYSINFO = 103,  // ic_vorn: working and executable directories (the
                                 // service's link names it, so it runs there alone)
    VORN_STARTUP_CLOCK = 104,    // vclock_utl: counter rate (VCLOCK_InitTscRate)
    VORN_STARTUP_HTTP = 105,     // http_head_raw: printable-character set
};

// Level bits; a level argument is a mask of them.
enum {
    LOG_LEVEL_FATAL = 1,
    LOG_LEVEL_ERR = 2,
    LOG_LEVEL_WARN = 4,
    LOG_LEVEL_FAIL = 8,
    LOG_LEVEL_INFO = 16,
    LOG_LEVEL_DEBUG = 32,
};
#define LOG_LEVEL_ALL 0xFFFFFFFFu

#define LOG_SINK_MAX 16
#define LOG_SINK_USER_SIZE 32
#define LOG_TEXT_SIZE 2048

typedef void (*LOG_OUTPUT_FN)(const char* text, void* user, uint32_t matched);

// One of the 16 slots of the process-wide sink table.
struct LOG_SINK {
    uint8_t flags;      // bit 0: used; bit 1: removed, held until no output can still call it
    int32_t mask;       // level bits this sink receives
    LOG_OUTPUT_FN fn;
    uint8_t user[LOG_SINK_USER_SIZE];
};

void LOG_Print(uint32_t level, const char* format, ...) VORN_PRINTF(2, 3);
void LOG_Output(uint32_t level, const char* text);
// user points at 32 bytes (or is NULL). NULL when all 16 slots are used.
LOG_SINK* LOG_AddSink(LOG_OUTPUT_FN fn, const void* user, int32_t mask);
// Removes a sink (nothing for NULL or a slot not in use). An output already
// running on another thread may still call its function once; the slot is
// taken again only after every such output has finished.
void LOG_DelSink(LOG_SINK* sink);
// Frees through fn(node) once no output that may still be calling a removed
// sink is running: at once when none is, else on the thread whose output
// finishes last. The owner of a sink's user data releases it this way after
// LOG_DelSink. Returns what DEFER_Free returns.
int LOG_DeferFree(DEFER_NODE* node, DEFER_FREE_FN fn);
void LOG_SetSinkMask(LOG_SINK* sink, int32_t mask);
uint32_t LOG_LevelFromName(const char* name);
// names needs room for 6 pointers; returns how many were stored.
int LOG_LevelToNames(uint32_t mask, const char** names);

// The warning line on standard output: the module's file name and line in
// yellow, then the message as it stands (it is never used as a format).
// Nothing is recorded and the sinks do not see it.
void LOG_Warning(const char* file, int line, const char* message);

// ---- Program information (service program only)
//
// Recorded before main by this module's start-up constructor: the initial
// working directory and the running executable's directory.

#define SYSINFO_PATH_SIZE 512
#define SYSINFO_NAME_SIZE 128

// The executable's directory (not the file); empty when unknown.
const char* SYSINFO_GetExePath();
const char* SYSINFO_GetInitWorkDir();
void SYSINFO_SetInitWorkDir(const char* text);        // at most 511 characters kept
const char* SYSINFO_GetConfDir();                     // initially "conf_dft"
void SYSINFO_SetConfDir(const char* text);            // at most 127 characters kept
const char* SYSINFO_GetSelfName();
// The base name of argv[0] becomes the self name (at most 127 characters);
// 0, or -11 without a first word.
int SYSINFO_SetSelfName(int argc, char** argv);

// "<initial working directory>/<name>" and "<configuration directory>/<name>"
// in the caller's buffer, which is returned. The name must be one plain path
// component: an empty name, "." or "..", or one holding '/' or '\\' is
// refused, as is a path that does not fit; then the buffer holds an empty
// text, the result is NULL and the error record says why.
char* SYSINFO_InitWorkPath(char* buffer, int size, const char* name);
char* SYSINFO_ConfPath(char* buffer, int size, const char* name);

// Sets the local paths to their defaults and registers SYSINFO_GetExePath
// in the named-function registry; 0 or the registry's failure.
int SYSINFO_Init();
// The information banner through EXEC_Printf; 0.
int SYSINFO_PrintInfo();

// 1 when name is one plain path component (see SYSINFO_InitWorkPath).
int SYSINFO_IsPlainName(const char* name);
