// The process layer on Linux: starting programs, checking processes, the
// running executable's path, installing a program as a systemd service,
// the open-file limit, and each thread's current execution context.
#pragma once

#include <stdint.h>
#include <sys/types.h>

struct EXEC;

// Starts path with the blank-separated words of text (split in place, at
// most 120) as arguments; the child's id, or -1 when fork fails. The parent
// does not wait for the child.
pid_t OS_Spawn(const char* path, char* text);
// 1 when a process with this id exists, else 0 (also for ids <= 0).
int OS_IsPidAlive(int pid);
// 1 when a line of "ps -e" other than its header and its own line contains
// name; that line is printed on standard output followed by "\r\n".
int OS_IsProcRunning(const char* name);
int OS_SetProcName(const char* name);
int OS_GetPid();
uint64_t OS_ThreadSelf();
// Full path of the running executable; NULL when /proc/self/exe cannot be
// read (then the next call tries again).
const char* OS_GetExePath();
// Directory of the running executable, read once; empty when unreadable.
const char* OS_GetExeDir();
// Sets this process's soft open-file limit (raising the hard limit when it
// is lower and the process may); 0 or a negative errno.
int OS_SetMaxOpenFiles(uint32_t count);

// Where OS_Service writes unit files and which program it runs as
// systemctl; NULL restores "/etc/systemd/system" and "systemctl". -1 (and
// nothing changed) for a text of 512 bytes or more.
int OS_SetServicePaths(const char* unit_dir, const char* systemctl);
// Installs (install != 0) or removes the systemd service name running path
// in dir. -1 for a name that is empty, begins with '-' or holds '/', blanks
// or control characters, and for a path or directory with control
// characters. Install: writes the unit, runs "systemctl enable name" and
// returns its exit code. Remove: runs "systemctl disable name", deletes the
// unit and returns the exit code ORed with the deletion's result. -1 when
// the unit cannot be written or systemctl cannot be run to its end.
int OS_Service(const char* name, const char* path, const char* dir, int install);

// Operations that Linux does not provide: -7, or -13 when flag is 0.
int OS_NotSupportedA(int flag);
int OS_NotSupportedB(int flag);
int OS_Nop();

// The calling thread's current EXEC (initially NULL).
void OS_SetCurExec(EXEC* exec);
EXEC* OS_GetCurExec();
void OS_ClearCurExec(EXEC* exec);
