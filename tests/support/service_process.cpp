/*
 * Runs a service as a forked child whose standard output and error go to files in its own
 * temporary directory and whose standard input is /dev/null. Running() polls waitpid without
 * blocking, and Reap() stores the status and clears the pid. Wait() and Stop() build on Running(),
 * and Stop() moves from SIGTERM to SIGKILL. Descriptor counts and the ignored-signal mask are read
 * from /proc while the pid is known. The destructor stops the child and removes the directory.
 */
#include "service_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "loopback_tcp.h"
#include "run_program.h"
#include "wait_for.h"

namespace tarn_test {

namespace {

constexpr int kTermGraceMs = 5000;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int StatusOf(int ws)
{
    if (WIFEXITED(ws)) {
        return WEXITSTATUS(ws);
    }
    return WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : -1;
}

}  // namespace

ServiceProcess::~ServiceProcess()
{
    Stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool ServiceProcess::Start(const std::string& program, const std::vector<std::string>& args)
{
    // One child at a time: a Start while a child is still recorded fails.
    if (pid_ > 0) {
        return false;
    }
    // The directory is made once and reused by later starts, whose out and err files are
    // truncated.
    if (dir_.empty()) {
        char templ[] = "/tmp/tarn_service_XXXXXX";
        if (!mkdtemp(templ)) {
            return false;
        }
        dir_ = templ;
    }
    std::string path = program.find('/') == std::string::npos ? ProgramPath(program) : program;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) {
        close(out);
        close(err);
        close(in);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls: the test process has threads.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Closes every descriptor from 3 up, so nothing open in the test process reaches the
        // service.
        close_range(3, ~0u, 0);
        execv(path.c_str(), argv.data());
        // 127 when exec fails; Wait or Stop then report it as the exit status.
        _exit(127);
    }
    close(out);
    close(err);
    close(in);
    if (pid < 0) {
        return false;
    }
    pid_ = pid;
    status_ = -1;
    return true;
}

void ServiceProcess::Reap(int ws)
{
    status_ = StatusOf(ws);
    pid_ = -1;
}

bool ServiceProcess::Running()
{
    if (pid_ <= 0) {
        return false;
    }
    int ws = 0;
    if (waitpid(pid_, &ws, WNOHANG) == pid_) {
        Reap(ws);
        return false;
    }
    return true;
}

int ServiceProcess::Wait(int timeout_ms)
{
    // A process that was already reaped returns its kept status at once, because Running() is
    // false once pid_ is -1.
    return WaitFor(timeout_ms, [&] { return !Running(); }, "the process to end") ? status_ : -1;
}

int ServiceProcess::Stop()
{
    if (!Running()) {
        return status_;
    }
    kill(pid_, SIGTERM);
    if (WaitFor(kTermGraceMs, [&] { return !Running(); }, "")) {   // a grace period: no failure
        return status_;
    }
    // This blocking wait after SIGKILL, retried on EINTR, reaps the child before the status is
    // returned.
    kill(pid_, SIGKILL);
    int ws = 0;
    while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    Reap(ws);
    return status_;
}

std::string ServiceProcess::Out() const { return ReadFile(dir_ + "/out"); }

std::string ServiceProcess::Err() const { return ReadFile(dir_ + "/err"); }

// Entries of a /proc/<pid>/fd directory; -1 when it cannot be read.
static int _fd_entries(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return -1;
    }
    int n = 0;
    while (dirent* e = readdir(d)) {
        // Skips "." and "..". For /proc/self/fd, the descriptor opendir holds is counted too.
        if (e->d_name[0] != '.') {
            n++;
        }
    }
    closedir(d);
    return n;
}

int ServiceProcess::OpenFds() const
{
    // -1 once the process has been reaped, because pid_ is then -1.
    return pid_ > 0 ? _fd_entries("/proc/" + std::to_string(pid_) + "/fd") : -1;
}

int OwnOpenFds() { return _fd_entries("/proc/self/fd"); }

int ServiceProcess::WaitForFds(int count, int timeout_ms) const
{
    // The caller judges the count it gets (some take what it settles at).
    int n = -1;
    // n keeps the last count read, whether or not it reached count.
    WaitFor(timeout_ms, [&] { return (n = OpenFds()) == count; }, "");
    return n;
}

bool ServiceProcess::Ignores(int sig) const
{
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) {
            // SigIgn is a hexadecimal mask with bit sig-1 for signal sig; for example, SIGTERM
            // (15) is bit 14.
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
        }
    }
    return false;
}

int ConnectWhenListening(uint16_t port, int timeout_ms)
{
    int fd = -1;
    // Each attempt overwrites fd, so it holds the connected socket when an attempt succeeds and
    // the last failed (negative) result otherwise.
    WaitFor(timeout_ms, [&] { return (fd = ConnectLoopback(port)) >= 0; }, "port " + std::to_string(port) + " to listen");
    return fd;
}

bool WaitForListener(uint16_t port, int timeout_ms)
{
    ScopedFd probe(ConnectWhenListening(port, timeout_ms));
    return probe.get() >= 0;
}

}  // namespace tarn_test
