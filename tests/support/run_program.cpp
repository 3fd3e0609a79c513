/*
 * Locates programs, either in the build tree or along PATH, and runs one as a posix_spawn child
 * with its standard input, output and error on pipes. RunProgram builds argv and wires the pipe
 * ends through spawn file actions. It then hands the parent's ends to _pump, which polls them,
 * writes the input and collects both outputs until they close or the deadline passes. A timeout
 * kills the child with SIGKILL. After any successful spawn the child is waited for, and its wait
 * status becomes the RunResult.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

extern char** environ;

namespace tarn_test {

std::string ProgramPath(const std::string& name)
{
    return std::string(TARN_BIN_DIR) + "/" + name;
}

std::string InstalledProgram(const std::string& name)
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // Letting start reach size() gives a trailing ':' one last empty entry. Empty entries (end ==
    // start) are skipped rather than taken as the current directory. For "/a::/b" the candidates
    // come from /a and /b only.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        end = end == std::string::npos ? dirs.size() : end;
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

std::string ProgramUnavailableReason(const std::string& name)
{
    return InstalledProgram(name).empty() ? name + " is not installed" : "";
}

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    // Both ends are close-on-exec, so the child keeps only the copies that dup2 places on 0, 1 and
    // 2. If pipe2 fails, both ends stay -1.
    Pipe() { (void)pipe2(fd, O_CLOEXEC); }
    ~Pipe() { close_both(); }
    void close_end(int i) { if (fd[i] >= 0) { close(fd[i]); fd[i] = -1; } }
    void close_both() { close_end(0); close_end(1); }
};

int64_t _now_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds left until deadline (a _now_ms time), at least 0; -1 (no
// limit) without a deadline (-1).
int _left_ms(int64_t deadline)
{
    if (deadline < 0) {
        return -1;
    }
    const int64_t left = deadline - _now_ms();
    return left > 0 ? (int)left : 0;
}

// Moves data between the child and us until both output pipes are closed;
// false when the deadline (see _left_ms) came first.
bool _pump(int in_fd, const std::string& input, int out_fd, int err_fd, int64_t deadline, RunResult* r)
{
    size_t sent = 0;
    // With nothing to send, stdin closes at once, so the child sees end of file instead of waiting
    // for input.
    if (input.empty() && in_fd >= 0) {
        close(in_fd);
        in_fd = -1;
    }
    std::array<char, 65536> buf;
    while (out_fd >= 0 || err_fd >= 0) {
        // poll ignores entries with a negative fd, so ends already closed stay in the array as -1.
        struct pollfd p[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        const int left = _left_ms(deadline);
        // A deadline already past ends the loop before polling, and the function then returns
        // false because an output is still open.
        if (left == 0) {
            break;
        }
        if (poll(p, 3, left) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            int* fd = i == 0 ? &out_fd : &err_fd;
            // POLLHUP and POLLERR also lead to a read. Its 0 or error closes that end, while an
            // EINTR read keeps it open for the next round.
            if (*fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(*fd, buf.data(), buf.size());
                if (n > 0) {
                    (i == 0 ? r->out : r->err).append(buf.data(), (size_t)n);
                } else if (n == 0 || errno != EINTR) {
                    close(*fd);
                    *fd = -1;
                }
            }
        }
        if (in_fd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in_fd, input.data() + sent, input.size() - sent);
            if (n > 0) sent += (size_t)n;
            // A write error (EPIPE, since SIGPIPE is ignored) or the last byte sent closes stdin,
            // so the child sees end of file.
            if (n < 0 || sent == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    const bool done = out_fd < 0 && err_fd < 0;
    for (int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) close(fd);
    }
    return done;
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input, int timeout_ms)
{
    const int64_t deadline = timeout_ms > 0 ? _now_ms() + timeout_ms : -1;
    RunResult r;
    // A bare name is looked up in the build tree; anything containing '/' is used as given.
    std::string path = program.find('/') == std::string::npos ? ProgramPath(program) : program;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    Pipe in, out, err;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);

    // A writer to a closed pipe must see EPIPE here, not die.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        r.err = "spawn failed: " + path;
        return r;
    }
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    int in_fd = in.fd[1], out_fd = out.fd[0], err_fd = err.fd[0];
    // The Pipe destructors would otherwise close these ends a second time after _pump has closed
    // them.
    in.fd[1] = out.fd[0] = err.fd[0] = -1;  // _pump closes them
    if (!_pump(in_fd, input, out_fd, err_fd, deadline, &r)) {
        kill(pid, SIGKILL);
        r.timed_out = true;
        r.err += path + " timed out after " + std::to_string(timeout_ms) + " ms\n";
    }

    int ws = 0;
    // This blocking wait, retried on EINTR, also reaps a child just killed at its deadline, so no
    // zombie remains.
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(ws)) {
        r.status = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
        r.signaled = true;
        // A child killed by SIGKILL (9) gets status 137.
        r.status = 128 + WTERMSIG(ws);
    }
    return r;
}

}  // namespace tarn_test
