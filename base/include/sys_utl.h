// The portable face of the process layer: one SYS function per operation,
// each handing its arguments and result to its OS counterpart, and the
// installation of the running program itself as a service.
#pragma once

#include <stdint.h>
#include <sys/types.h>

pid_t SYS_Spawn(const char* path, char* text);
int SYS_IsPidAlive(int pid);
int SYS_IsProcRunning(const char* name);
int SYS_SetProcName(const char* name);
int SYS_GetPid();
uint64_t SYS_ThreadSelf();
const char* SYS_GetExePath();
const char* SYS_GetExeDir();
int SYS_SetMaxOpenFiles(uint32_t count);
int SYS_Service(const char* name, const char* path, const char* dir, int install);
int SYS_Unsupported1(int flag);
int SYS_Unsupported2(int flag);
int SYS_Noop1();
int SYS_Noop2();
int SYS_Noop3();
void SYS_Noop4();

// Installs (install != 0) or removes the running program as the service
// name, working in the executable's directory; -1 for an empty name or
// when the program's own path cannot be read (after a warning line).
int SYS_InstallSelf(const char* name, int install);
