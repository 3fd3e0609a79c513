// Debug log, warning line and program information.
#include "ic_vorn.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "err_utl.h"
#include "exec_utl.h"
#include "file_utl.h"
#include "functbl_vorn.h"
#include "local_info.h"
#include "mutex_utl.h"
#include "sys_utl.h"

static constexpr char kModule[] = "ic_vorn";

static LOG_SINK g_log_sinks[LOG_SINK_MAX];
static MUTEX g_log_lock;

static constexpr std::array<const char*, 6> kLevelNames = {
    "fatal", "err", "warn", "fail", "info", "debug",
};

__attribute__((constructor(VORN_STARTUP_LOG))) static void _log_init_lock()
{
    MUTEX_InitRecursive(&g_log_lock);
}

// LOG_Output reads the table without the lock, inside a read section of
// this context: a slot given back by LOG_DelSink stays reserved (flags bit 1)
// until every output that might still be calling its function has finished,
// and the owner of a sink's user data frees it the same way (LOG_DeferFree).
static DEFER g_log_defer;
static DEFER_NODE g_log_release[LOG_SINK_MAX];

static constexpr uint8_t kSinkUsed = 1;
static constexpr uint8_t kSinkReleasing = 2;

static std::atomic_ref<uint8_t> _log_sink_flags(LOG_SINK* sink) { return std::atomic_ref<uint8_t>(sink->flags); }

// The used bit and the mask are read by LOG_Output without the lock.
static bool _log_sink_used(LOG_SINK* sink) { return _log_sink_flags(sink).load(std::memory_order_acquire) & kSinkUsed; }

// Runs once no output can still be inside the removed sink: its slot may be
// registered again.
static int _log_sink_release(DEFER_NODE* node)
{
    _log_sink_flags(&g_log_sinks[node - g_log_release]).fetch_and((uint8_t)~kSinkReleasing, std::memory_order_release);
    return 0;
}

void LOG_Output(uint32_t level, const char* text)
{
    {
        DEFER_SECTION section(&g_log_defer);
        for (LOG_SINK& sink : g_log_sinks) {
            if (!_log_sink_used(&sink) || !sink.fn) {
                continue;
            }
            uint32_t mask = (uint32_t)std::atomic_ref<int32_t>(sink.mask).load(std::memory_order_relaxed);
            if (level & mask) {
                sink.fn(text, sink.user, level & mask);
            }
        }
    }
    printf("\e[32m%s\e[0m", text);
    fflush(stdout);
}

void LOG_Print(uint32_t level, const char* format, ...)
{
    char text[LOG_TEXT_SIZE];
    va_list ap;
    va_start(ap, format);
    VORN_Vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    text[sizeof(text) - 1] = '\0';
    LOG_Output(level, text);
}

LOG_SINK* LOG_AddSink(LOG_OUTPUT_FN fn, const void* user, int32_t mask)
{
    MUTEX_GUARD hold(&g_log_lock, kModule, 75);
    for (LOG_SINK& sink : g_log_sinks) {
        if (_log_sink_flags(&sink).load(std::memory_order_acquire) != 0) {
            continue;
        }
        sink.fn = fn;
        std::atomic_ref<int32_t>(sink.mask).store(mask, std::memory_order_relaxed);
        if (user) {
            memcpy(sink.user, user, sizeof(sink.user));
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        _log_sink_flags(&sink).fetch_or(kSinkUsed, std::memory_order_seq_cst);
        return &sink;
    }
    return nullptr;
}

void LOG_DelSink(LOG_SINK* sink)
{
    if (!sink) {
        return;
    }
    MUTEX_GUARD hold(&g_log_lock, kModule, __LINE__);
    if (!_log_sink_used(sink)) {
        return;
    }
    _log_sink_flags(sink).store(kSinkReleasing, std::memory_order_seq_cst);
    DEFER_Free(&g_log_defer, &g_log_release[sink - g_log_sinks], _log_sink_release);
}

int LOG_DeferFree(DEFER_NODE* node, DEFER_FREE_FN fn) { return DEFER_Free(&g_log_defer, node, fn); }

void LOG_SetSinkMask(LOG_SINK* sink, int32_t mask)
{
    if (sink) {
        std::atomic_ref<int32_t>(sink->mask).store(mask, std::memory_order_relaxed);
    }
}

uint32_t LOG_LevelFromName(const char* name)
{
    if (!name) {
        return 0;
    }
    if (strcasecmp(name, "all") == 0) {
        return 0xFFFFFFFFu;
    }
    for (size_t i = 0; i < kLevelNames.size(); i++) {
        if (strcasecmp(name, kLevelNames[i]) == 0) {
            return 1u << i;
        }
    }
    return 0;
}

int LOG_LevelToNames(uint32_t mask, const char** names)
{
    int count = 0;
    for (size_t i = 0; i < kLevelNames.size(); i++) {
        if (mask & (1u << i)) {
            names[count++] = kLevelNames[i];
        }
    }
    return count;
}

void LOG_Warning(const char* file, int line, const char* message)
{
    printf("\e[93mWarnning:%s(%d): \e[0m\r\n", file ? file : "", line);
    fputs(message ? message : "", stdout);
    puts(" \r");
}

// ---- Program information

#ifndef TARN_GIT_HEAD
#define TARN_GIT_HEAD "unknown"
#endif
#ifndef TARN_GIT_FETCH_HEAD
#define TARN_GIT_FETCH_HEAD "unknown"
#endif

static char g_sysinfo_init_dir[SYSINFO_PATH_SIZE];
static const char* g_sysinfo_exe_dir;
static char g_sysinfo_conf_dir[SYSINFO_NAME_SIZE] = "conf_dft";
static char g_sysinfo_self_name[SYSINFO_NAME_SIZE];

// Linked into the service program by name (its link names this symbol as
// undefined), so that the tools, which never ask, do not run it.
extern "C" __attribute__((constructor(VORN_STARTUP_SYSINFO), used)) void _sysinfo_startup()
{
    if (!getcwd(g_sysinfo_init_dir, sizeof(g_sysinfo_init_dir))) {
        g_sysinfo_init_dir[0] = '\0';
    }
    g_sysinfo_exe_dir = SYS_GetExeDir();
}

// Copies text into a fixed field, cutting what does not fit.
template <size_t N>
static void _sysinfo_store(char (&field)[N], const char* text)
{
    if (text) {
        size_t n = strnlen(text, N - 1);
        memmove(field, text, n);   // the text may be the field itself
        field[n] = '\0';
    }
}

const char* SYSINFO_GetExePath() { return g_sysinfo_exe_dir ? g_sysinfo_exe_dir : ""; }
const char* SYSINFO_GetInitWorkDir() { return g_sysinfo_init_dir; }
void SYSINFO_SetInitWorkDir(const char* text) { _sysinfo_store(g_sysinfo_init_dir, text); }
const char* SYSINFO_GetConfDir() { return g_sysinfo_conf_dir; }
void SYSINFO_SetConfDir(const char* text) { _sysinfo_store(g_sysinfo_conf_dir, text); }
const char* SYSINFO_GetSelfName() { return g_sysinfo_self_name; }

int SYSINFO_SetSelfName(int argc, char** argv)
{
    if (argc < 1 || !argv || !argv[0]) {
        return ERR_NULL_PARAM;
    }
    _sysinfo_store(g_sysinfo_self_name, FILE_BaseName(argv[0]));
    return 0;
}

int SYSINFO_IsPlainName(const char* name)
{
    if (!name || !name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return 0;
    }
    return strpbrk(name, "/\\") ? 0 : 1;
}

// "<dir>/<name>" in the buffer; NULL (recorded, buffer emptied) for a name
// that would leave dir or a path that does not fit.
static char* _sysinfo_join(char* buffer, int size, const char* dir, const char* name, const char* function)
{
    if (!buffer || size < 2) {
        return nullptr;
    }
    buffer[0] = '\0';
    if (!SYSINFO_IsPlainName(name)) {
        ERR_Set(ERR_BAD_PARAMS, "name is not a plain file name", kModule, function, __LINE__);
        return nullptr;
    }
    int n = snprintf(buffer, (size_t)size, "%s/%s", dir, name);
    if (n < 0 || n >= size) {
        buffer[0] = '\0';
        ERR_Set(ERR_TOO_LONG, "path does not fit", kModule, function, __LINE__);
        return nullptr;
    }
    return buffer;
}

char* SYSINFO_InitWorkPath(char* buffer, int size, const char* name)
{
    return _sysinfo_join(buffer, size, g_sysinfo_init_dir, name, "SYSINFO_InitWorkPath");
}

char* SYSINFO_ConfPath(char* buffer, int size, const char* name)
{
    return _sysinfo_join(buffer, size, g_sysinfo_conf_dir, name, "SYSINFO_ConfPath");
}

// The registry calls every function with ten words; this entry has that
// shape and answers what SYSINFO_GetExePath answers.
static intptr_t _sysinfo_exe_path_entry(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                        uintptr_t, uintptr_t, uintptr_t, uintptr_t)
{
    return (intptr_t)SYSINFO_GetExePath();
}

int SYSINFO_Init()
{
    LOCAL_INFO_SetLibPath("lib/libvorn.dll");
    LOCAL_INFO_SetBaseDir(".");
    LOCAL_INFO_SetSaveDir("./save");
    return FUNCTBL_Add("SYSINFO_GetExePath", _sysinfo_exe_path_entry, 1, "");
}

int SYSINFO_PrintInfo()
{
    static constexpr char kRule[] = "-------------------------------------------------------------\r\n";
    static_assert(sizeof(kRule) == 61 + 3);
    char cwd[200];
    if (!getcwd(cwd, sizeof(cwd))) {
        cwd[0] = '\0';
    }
    // One line a call, so that no line cuts another short.
    EXEC_Printf("%s", kRule);
    EXEC_Printf("Info: %s \r\n", "Release");
    EXEC_Printf("Compile Date: %s %s \r\n", __DATE__, __TIME__);
    EXEC_Printf("Git Head: %s \r\n", TARN_GIT_HEAD);
    EXEC_Printf("Git Fetch Head: %s \r\n", TARN_GIT_FETCH_HEAD);
    EXEC_Printf("Init Work Directory: %s \r\n", g_sysinfo_init_dir);
    EXEC_Printf("Work Directory: %s \r\n", cwd);
    EXEC_Printf("Exe Directory: %s \r\n", SYSINFO_GetExePath());
    EXEC_Printf("Conf Directory: %s \r\n", g_sysinfo_conf_dir);
    EXEC_Printf("Self Name: %s \r\n", g_sysinfo_self_name);
    EXEC_Printf("PID: %d \r\n", SYS_GetPid());
    EXEC_Printf("%s", kRule);
    return 0;
}
