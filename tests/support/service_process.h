// A long-running program of the build (a service) as a child of the test:
// started with its arguments and nothing inherited but standard input,
// output and error (the last two kept in files), watched through /proc,
// and stopped by its process id.
//
//   tarn_test::ServiceProcess relay;
//   ASSERT_TRUE(relay.Start("tarn_halvo", {"run", "-n", inst, "-l", ...}));
//   ASSERT_TRUE(tarn_test::WaitForListener(port, 5000)) << relay.Err();
//   int baseline = relay.OpenFds();
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tarn_test {

class ServiceProcess {
public:
    ServiceProcess() = default;
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // program: a deliverable name, or a path containing '/'.
    bool Start(const std::string& program, const std::vector<std::string>& args);
    pid_t pid() const { return pid_; }
    // False once the process has ended (its status is then kept).
    bool Running();
    // Ends it with SIGTERM (SIGKILL when it lingers) and returns the status
    // as RunResult gives it: the exit status, or 128 + the signal.
    int Stop();
    // The exit status once it ended by itself (waits up to timeout_ms);
    // -1 while it still runs.
    int Wait(int timeout_ms);

    std::string Out() const;
    std::string Err() const;
    // Entries of /proc/<pid>/fd; -1 when they cannot be read.
    int OpenFds() const;
    // Waits until OpenFds() equals count; the last count read.
    int WaitForFds(int count, int timeout_ms) const;
    // Whether the process ignores the signal (its SigIgn mask in /proc).
    bool Ignores(int sig) const;

private:
    void Reap(int status);

    pid_t pid_ = -1;
    int status_ = -1;
    std::string dir_;
};

// Entries of /proc/self/fd: the descriptors this process holds.
int OwnOpenFds();

// A blocking TCP client connected to 127.0.0.1:port once something listens
// there (trying for up to timeout_ms); -1 when nothing does.
int ConnectWhenListening(uint16_t port, int timeout_ms);
// True once a TCP connect to 127.0.0.1:port succeeds (the probe
// connection is closed again at once).
bool WaitForListener(uint16_t port, int timeout_ms);

}  // namespace tarn_test
