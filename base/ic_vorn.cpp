// Debug log and warning line.
#include "ic_vorn.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <array>
#include <atomic>

#include "mutex_utl.h"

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

// The used bit and the mask are read by LOG_Output without the lock.
static bool _log_sink_used(LOG_SINK* sink)
{
    return std::atomic_ref<uint8_t>(sink->flags).load(std::memory_order_acquire) & 1;
}

void LOG_Output(uint32_t level, const char* text)
{
    for (LOG_SINK& sink : g_log_sinks) {
        if (!_log_sink_used(&sink) || !sink.fn) {
            continue;
        }
        uint32_t mask = (uint32_t)std::atomic_ref<int32_t>(sink.mask).load(std::memory_order_relaxed);
        if (level & mask) {
            sink.fn(text, sink.user, level & mask);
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
    LOG_SINK* found = nullptr;
    MUTEX_Lock(&g_log_lock, kModule, 75);
    for (LOG_SINK& sink : g_log_sinks) {
        if (!_log_sink_used(&sink)) {
            found = &sink;
            break;
        }
    }
    if (found) {
        found->fn = fn;
        std::atomic_ref<int32_t>(found->mask).store(mask, std::memory_order_relaxed);
        if (user) {
            memcpy(found->user, user, sizeof(found->user));
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        std::atomic_ref<uint8_t>(found->flags).fetch_or(1, std::memory_order_seq_cst);
    }
    MUTEX_Unlock(&g_log_lock);
    return found;
}

void LOG_DelSink(LOG_SINK* sink)
{
    if (sink) {
        std::atomic_ref<uint8_t>(sink->flags).fetch_and((uint8_t)~1u, std::memory_order_seq_cst);
    }
}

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
