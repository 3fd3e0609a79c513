/*
 * Runs an nginx server on a free loopback port as a child of the test process. Its configuration
 * is written into a fresh temporary directory that also holds its pid file, logs and temporary
 * paths. The constructor makes the directory and calls Start up to kStartAttempts times. Start
 * writes the configuration, forks and execs nginx, and waits until the port accepts a connection
 * or the child exits. Stop ends the child with SIGTERM, then SIGKILL, and the destructor stops it
 * and removes the directory.
 */
#include "nginx_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "loopback_tcp.h"
#include "wait_for.h"

namespace tarn_test {

namespace {

constexpr const char* kNginxPaths[] = {"/usr/sbin/nginx", "/usr/bin/nginx"};
constexpr int kStartAttempts = 3;
// The readiness wait and Stop's grace period both use the shared test deadline.
constexpr int kReadyMs = kDeadlineMs;

std::string NginxBinary()
{
    for (const char* path : kNginxPaths) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return "";
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::string NginxUnavailableReason()
{
    if (NginxBinary().empty()) {
        return "nginx is not installed";
    }
    return "";
}

NginxPeer::NginxPeer(const std::string& listen_params, const std::string& server_body)
    : NginxPeer(listen_params, std::vector<std::string>{server_body})
{
}

NginxPeer::NginxPeer(const std::string& listen_params, const std::vector<std::string>& server_bodies)
{
    char templ[] = "/tmp/tarn_nginx_XXXXXX";
    if (!mkdtemp(templ)) {
        error_ = "cannot make a temporary directory";
        return;
    }
    dir_ = templ;
    // mkdtemp makes the directory 0700; this adds read and search for everyone else.
    chmod(dir_.c_str(), 0755);
    // Each attempt asks FreeLoopbackPort anew, so a retry listens on a different port.
    for (int attempt = 0; attempt < kStartAttempts && !ok(); attempt++) {
        Start(listen_params, server_bodies);
    }
}

NginxPeer::~NginxPeer()
{
    Stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string NginxPeer::ErrorLog() const { return ReadFile(dir_ + "/error.log") + ReadFile(dir_ + "/console.log"); }

bool NginxPeer::Start(const std::string& listen_params, const std::vector<std::string>& server_bodies)
{
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
        error_ = "no free port";
        return false;
    }
    const std::string conf = dir_ + "/nginx.conf";
    {
        std::ofstream out(conf);
        // daemon off and master_process off keep nginx in the forked process itself, so pid is the
        // server and waitpid sees its exit. As root, user root keeps nginx running as root.
        out << "daemon off;\nmaster_process off;\n"
            << (geteuid() == 0 ? "user root;\n" : "")
            << "pid " << dir_ << "/nginx.pid;\n"
            << "error_log " << dir_ << "/error.log info;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n"
            << "  access_log off;\n"
            << "  client_body_temp_path " << dir_ << "/body;\n"
            << "  proxy_temp_path " << dir_ << "/proxy;\n"
            << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
            << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
            << "  scgi_temp_path " << dir_ << "/scgi;\n";
        // Every body gets its own server block on the same address, port and listen parameters.
        for (const std::string& body : server_bodies) {
            out << "  server {\n"
                << "    listen 127.0.0.1:" << port_ << " " << listen_params << ";\n"
                << "    " << body << "\n"
                << "  }\n";
        }
        out << "}\n";
    }
    const std::string binary = NginxBinary();
    const std::string errlog = dir_ + "/error.log";
    const std::string console = dir_ + "/console.log";
    pid_t pid = fork();
    if (pid < 0) {
        error_ = "fork failed";
        return false;
    }
    if (pid == 0) {
        // Not the test's own output: a test process that dies would leave
        // nginx holding it open, and CTest waiting for it to close.
        int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
            _exit(127);
        }
        execl(binary.c_str(), binary.c_str(), "-p", dir_.c_str(), "-e", errlog.c_str(), "-c", conf.c_str(),
              (char*)nullptr);
        // Reached only when exec fails; the parent then sees the exit and reports both logs.
        _exit(127);
    }
    // An attempt that fails is retried: its wait fails nothing.
    bool exited = false;
    auto up_or_exited = [&] {
        // A WNOHANG wait both detects and reaps a child that has already exited.
        exited = waitpid(pid, nullptr, WNOHANG) == pid;
        // The probe connection is closed as soon as it is made.
        return exited || ScopedFd(ConnectLoopback(port_)).get() >= 0;
    };
    if (WaitFor(kReadyMs, up_or_exited, "")) {
        if (exited) {
            error_ = "nginx exited: " + ErrorLog();
            return false;
        }
        pid_ = pid;
        return true;
    }
    // The child is killed and reaped before Start returns, so no process is left from the failed
    // attempt.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    error_ = "nginx did not start listening: " + ErrorLog();
    return false;
}

void NginxPeer::Stop()
{
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    // A grace period before SIGKILL: its wait fails nothing.
    if (WaitFor(kReadyMs, [&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, "")) {
        pid_ = -1;
        return;
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // Reset after the reap, so a second Stop, such as the destructor's, does nothing.
    pid_ = -1;
}

}  // namespace tarn_test
