// Process layer (Linux).
#include "os_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "txt_utl.h"

extern char** environ;

#define OS_PATH_SIZE 512
#define OS_SPAWN_MAX_WORDS 120

static char g_os_unit_dir[OS_PATH_SIZE] = "/etc/systemd/system";
static char g_os_systemctl[OS_PATH_SIZE] = "systemctl";

static thread_local EXEC* g_os_cur_exec;

pid_t OS_Spawn(const char* path, char* text)
{
    // Value-initialized, so the slot after the last word is the null that execv needs. The extra 2
    // slots are for path and that terminator.
    std::array<char*, OS_SPAWN_MAX_WORDS + 2> argv{};
    argv[0] = const_cast<char*>(path);
    if (text) {
        // Words fill argv from index 1, at most OS_SPAWN_MAX_WORDS of them.
        TXT_Split(text, " ", argv.data() + 1, OS_SPAWN_MAX_WORDS);
    }
    pid_t pid = fork();
    if (pid == 0) {
        execv(path, argv.data());
        _exit(1);  // never back into the caller's code
    }
    // fork's failure result is reported as -1.
    return pid < 0 ? -1 : pid;
}

int OS_IsPidAlive(int pid)
{
    if (pid <= 0) {
        return 0;  // 0 and negative ids name process groups, not a process
    }
    // Signal 0 only checks for existence. EPERM means the process exists but cannot be signalled
    // by this one.
    return (kill(pid, 0) == 0 || errno == EPERM) ? 1 : 0;
}

// Waits for a child; its exit code, or -1 when it did not exit normally.
static int _os_wait(pid_t pid)
{
    int status = 0;
    // Retries when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child killed by a signal counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// A FILE* owned until the function returns.
struct OsFile {
    FILE* f;
    ~OsFile()
    {
        if (f) {
            fclose(f);
        }
    }
};
}  // namespace

// Starts argv[0] (searched in PATH) with its standard output on a pipe;
// the child's id, or -1.
static pid_t _os_spawn_reader(char* const* argv, int* read_fd)
{
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on its stdout survives
    // exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the reader would never see end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    *read_fd = fds[0];
    return pid;
}

// The id at the start of a ps line.
static long _os_line_pid(const char* line)
{
    return strtol(line, nullptr, 10);
}

int OS_IsProcRunning(const char* name)
{
    if (!name || !name[0]) {
        return 0;
    }
    char ps[] = "ps";
    char all[] = "-e";
    char* argv[] = {ps, all, nullptr};
    int fd = -1;
    pid_t pid = _os_spawn_reader(argv, &fd);
    if (pid < 0) {
        return 0;
    }
    int found = 0;
    {
        OsFile in{fdopen(fd, "r")};
        // If fdopen fails, the descriptor is still ours to close; on success, fclose in OsFile
        // closes it.
        if (!in.f) {
            close(fd);
        }
        char line[OS_PATH_SIZE];
        bool header = true;
        while (in.f && fgets(line, sizeof(line), in.f)) {
            if (header) {
                header = false;  // "PID TTY TIME CMD"
                continue;
            }
            // Skips the line of ps itself, matches name as a substring, and reports only the first
            // hit while still draining the pipe.
            if (found || _os_line_pid(line) == pid || !strstr(line, name)) {
                continue;
            }
            line[strcspn(line, "\n")] = '\0';
            printf("%s\r\n", line);
            found = 1;
        }
    }
    // Reaps ps after its output is read, so no zombie is left.
    _os_wait(pid);
    return found;
}

int OS_SetProcName(const char* name)
{
    prctl(PR_SET_NAME, name, 0, 0, 0);
    return 0;
}

int OS_GetPid() { return getpid(); }

uint64_t OS_ThreadSelf() { return (uint64_t)pthread_self(); }

const char* OS_GetExePath()
{
    static std::mutex lock;
    static char path[OS_PATH_SIZE];
    static bool valid;
    std::lock_guard<std::mutex> hold(lock);
    if (!valid) {
        // readlink writes no terminator, so one byte is reserved. On failure valid stays false, so
        // a later call tries again.
        ssize_t n = readlink("/proc/self/exe", path, OS_PATH_SIZE - 1);
        if (n < 0) {
            return nullptr;
        }
        path[n] = '\0';
        valid = true;
    }
    return path;
}

struct OsExeDir {
    char text[OS_PATH_SIZE];
};

static OsExeDir _os_read_exe_dir()
{
    OsExeDir dir{};
    ssize_t n = readlink("/proc/self/exe", dir.text, OS_PATH_SIZE - 1);
    // A failed readlink leaves an empty string, which OS_GetExeDir then keeps for the life of the
    // process.
    dir.text[n < 0 ? 0 : n] = '\0';
    char* slash = strrchr(dir.text, '/');
    if (slash) {
        *slash = '\0';
    }
    return dir;
}

const char* OS_GetExeDir()
{
    // Initialization of a local static runs once and is thread-safe in C++11.
    static const OsExeDir dir = _os_read_exe_dir();  // read once, whatever happened
    return dir.text;
}

int OS_SetMaxOpenFiles(uint32_t count)
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        return -errno;
    }
    rl.rlim_cur = count;
    // Raising the hard limit usually needs privilege; otherwise setrlimit fails and -errno is
    // returned.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < count) {
        rl.rlim_max = count;
    }
    return setrlimit(RLIMIT_NOFILE, &rl) == 0 ? 0 : -errno;
}

int OS_SetServicePaths(const char* unit_dir, const char* systemctl)
{
    const char* dir = unit_dir ? unit_dir : "/etc/systemd/system";
    const char* prog = systemctl ? systemctl : "systemctl";
    // Checked first, so the copies below never truncate.
    if (strlen(dir) >= OS_PATH_SIZE || strlen(prog) >= OS_PATH_SIZE) {
        return -1;
    }
    TXT_Strlcpy(g_os_unit_dir, dir, sizeof(g_os_unit_dir));
    TXT_Strlcpy(g_os_systemctl, prog, sizeof(g_os_systemctl));
    return 0;
}

static bool _os_has_control(const char* text)
{
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p < 0x20 || *p == 0x7F) {
            return true;
        }
    }
    return false;
}

// A unit name that can neither leave the unit directory, pass for an option
// of systemctl, nor add lines to the unit.
static bool _os_unit_name_ok(const char* name)
{
    return name && name[0] && name[0] != '-' && !strpbrk(name, "/ \t") && !_os_has_control(name);
}

// Runs systemctl with one verb and the name; its exit code, or -1.
static int _os_systemctl(const char* verb, const char* name)
{
    // posix_spawnp searches PATH. No shell is involved, so name reaches systemctl as a single
    // argument.
    char* argv[] = {g_os_systemctl, const_cast<char*>(verb), const_cast<char*>(name), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    return _os_wait(pid);
}

static int _os_write_unit(const char* file, const char* name, const char* path, const char* dir)
{
    // "wb+" truncates an existing unit file.
    OsFile out{fopen(file, "wb+")};
    if (!out.f) {
        return -1;
    }
    fprintf(out.f, "[Unit]\nDescription=%s\nAfter=network.target\n\n", name);
    fprintf(out.f,
            "[Service]\nLimitCORE=0\nWorkingDirectory=%s\nExecStartPre=\nExecStart=%s\n"
            "ExecStopPost=\nKillMode=process\nRestart=on-failure\nRestartSec=60s\n\n",
            dir, path);
    fputs("[Install]\nWantedBy=multi-user.target\n", out.f);
    // Buffered write errors only show at flush or close. out.f is cleared so the destructor does
    // not close the file a second time.
    bool ok = fflush(out.f) == 0 && !ferror(out.f);
    int rc = fclose(out.f);
    out.f = nullptr;
    return ok && rc == 0 ? 0 : -1;
}

int OS_Service(const char* name, const char* path, const char* dir, int install)
{
    if (!_os_unit_name_ok(name)) {
        return -1;
    }
    char file[OS_PATH_SIZE];
    int n = snprintf(file, sizeof(file), "%s/%s.service", g_os_unit_dir, name);
    if (n < 0 || n >= (int)sizeof(file)) {
        return -1;
    }
    if (!install) {
        int rc = _os_systemctl("disable", name);
        // Both steps run even if disable fails, and a failure in either makes the result nonzero.
        return rc | remove(file);
    }
    // A control character in path or dir could add lines to the unit file.
    if (!path || !dir || _os_has_control(path) || _os_has_control(dir)) {
        return -1;
    }
    if (_os_write_unit(file, name, path, dir) != 0) {
        return -1;
    }
    // The unit is enabled only after its file has been written completely.
    return _os_systemctl("enable", name);
}

// flag chooses which of the two codes is returned.
static int _os_not_supported(int flag) { return flag ? -7 : -13; }

int OS_NotSupportedA(int flag) { return _os_not_supported(flag); }

int OS_NotSupportedB(int flag) { return _os_not_supported(flag); }

int OS_Nop() { return 0; }

// The variable is thread_local, so each thread keeps its own current exec.
void OS_SetCurExec(EXEC* exec) { g_os_cur_exec = exec; }

EXEC* OS_GetCurExec() { return g_os_cur_exec; }

void OS_ClearCurExec(EXEC* exec)
{
    // Clears only when the given exec is the current one, so an exec set later is not undone.
    if (g_os_cur_exec == exec) {
        g_os_cur_exec = nullptr;
    }
}
