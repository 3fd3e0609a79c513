// Process layer, portable face.
#include "sys_utl.h"

#include "ic_vorn.h"
#include "os_linux.h"

// Forwards the portable SYS_ process calls (spawning, liveness checks, process name, pid, thread
// id, executable path and directory, open-file limit, service setup) to the matching OS_ functions
// from os_linux.h. Most wrappers add no logic, the noop wrappers return 0 or nothing, and
// SYS_InstallSelf is the one that checks its input.
static constexpr char kModule[] = "sys_utl";

pid_t SYS_Spawn(const char* path, char* text) { return OS_Spawn(path, text); }
int SYS_IsPidAlive(int pid) { return OS_IsPidAlive(pid); }
int SYS_IsProcRunning(const char* name) { return OS_IsProcRunning(name); }
int SYS_SetProcName(const char* name) { return OS_SetProcName(name); }
int SYS_GetPid() { return OS_GetPid(); }
uint64_t SYS_ThreadSelf() { return OS_ThreadSelf(); }
const char* SYS_GetExePath() { return OS_GetExePath(); }
const char* SYS_GetExeDir() { return OS_GetExeDir(); }
int SYS_SetMaxOpenFiles(uint32_t count) { return OS_SetMaxOpenFiles(count); }

int SYS_Service(const char* name, const char* path, const char* dir, int install)
{
    return OS_Service(name, path, dir, install);
}

int SYS_Unsupported1(int flag) { return OS_NotSupportedA(flag); }
int SYS_Unsupported2(int flag) { return OS_NotSupportedB(flag); }
int SYS_Noop1() { return OS_Nop(); }
int SYS_Noop2() { return 0; }
int SYS_Noop3() { return 0; }
void SYS_Noop4() {}

// Hands the running executable's own path and directory to OS_Service under name. It returns -1
// for a null or empty name or when the path can't be read, and OS_Service's result otherwise.
int SYS_InstallSelf(const char* name, int install)
{
    if (!name || !name[0]) {
        return -1;
    }
    const char* path = SYS_GetExePath();
    if (!path) {
        LOG_Warning(kModule, 202, "Can't get self file name");
        return -1;
    }
    return OS_Service(name, path, SYS_GetExeDir(), install);
}
