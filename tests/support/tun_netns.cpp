/*
 * Makes named network namespaces and TUN devices inside them, driving the ip tool through
 * /usr/bin/env and entering a namespace with setns on the calling thread only. Netns::Within is
 * the one way in: Socket and TunDevice's constructor run their system calls inside it, so the
 * objects they make belong to the namespace. Constructors record the first failure in error_
 * instead of throwing, so callers check ok() before use.
 */
#include "tun_netns.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace tarn_test {

namespace {

constexpr char kEnv[] = "/usr/bin/env";

// Writes text to a file of /proc/sys (of the calling thread's namespace).
bool _write_sysctl(const char* path, const char* text)
{
    // Succeeds only when the whole text is written in one call.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    close(fd);
    return ok;
}

std::string _probe()
{
    // The checks run in this order, and the first one that fails gives the reason.
    if (geteuid() != 0) {
        return "needs root";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "no /dev/net/tun";
    }
    if (RunProgram(kEnv, {"ip", "-V"}).status != 0) {
        return "no ip tool (iproute2)";
    }
    return "";
}

}  // namespace

int64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::string NetnsUnavailableReason()
{
    // The probe runs once per process; later calls return the cached reason.
    static const std::string why = _probe();
    return why;
}

// ---- Netns

Netns::Netns(const std::string& tag, bool ipv6)
{
    static std::atomic<int> seq{0};
    // The pid and the counter keep names apart across processes and within one, e.g. tag "tcp" in
    // process 4242 gives "tarn_tcp_4242_0", then "tarn_tcp_4242_1".
    name_ = "tarn_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(seq++);
    RunResult r = RunProgram(kEnv, {"ip", "netns", "add", name_});
    if (r.status != 0) {
        error_ = "ip netns add " + name_ + ": " + r.err;
        return;
    }
    // Set only once the add has succeeded, so the destructor deletes only a namespace this object
    // made.
    created_ = true;
    if (Ip({"link", "set", "lo", "up"}) != 0) {
        error_ = "loopback of " + name_ + " stays down";
        return;
    }
    // A kernel without IPv6 has nothing to switch off: the writes may fail.
    if (!ipv6 && !Within([] {
            _write_sysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
            _write_sysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
        })) {
        error_ = "cannot enter " + name_;
    }
}

Netns::~Netns()
{
    if (created_) {
        RunProgram(kEnv, {"ip", "netns", "del", name_});
    }
}

bool Netns::Within(const std::function<void()>& fn) const
{
    // The thread's current namespace is held open so the thread can go back to it after fn.
    int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (entered) {
        fn();
        if (setns(self, CLONE_NEWNET) != 0) {
            abort();   // the thread would stay in the wrong namespace
        }
    }
    if (self >= 0) {
        close(self);
    }
    if (target >= 0) {
        close(target);
    }
    return entered;
}

int Netns::Socket(int domain, int type, int protocol) const
{
    // Stays -ENOENT when the namespace cannot be entered, because fn never runs.
    int fd = -ENOENT;
    Within([&] {
        fd = socket(domain, type | SOCK_CLOEXEC, protocol);
        if (fd < 0) {
            fd = -errno;
        }
    });
    return fd;
}

std::vector<std::string> Netns::Command(const std::vector<std::string>& argv) const
{
    std::vector<std::string> out = {"ip", "netns", "exec", name_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

RunResult Netns::Exec(const std::vector<std::string>& argv) const { return RunProgram(kEnv, Command(argv)); }

int Netns::Ip(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(kEnv, argv).status;
}

// ---- TunDevice

TunDevice::TunDevice(const Netns& ns, const std::string& cidr, const std::string& ifname, int mtu)
    : name_(ifname)
{
    if (!ns.ok()) {
        error_ = ns.error();
        return;
    }
    int err = 0;
    ns.Within([&] {
        // Opened inside the namespace, so the device is created there, while the descriptor stays
        // with this process.
        fd_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            err = errno;
            return;
        }
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd_, TUNSETIFF, &ifr) != 0) {
            err = errno;
        }
    });
    // fd_ is still -1 with err 0 when the namespace could not be entered; ENOENT stands in for the
    // missing errno then.
    if (fd_ < 0 || err) {
        error_ = "TUN device " + ifname + ": " + strerror(err ? err : ENOENT);
        return;
    }
    if (ns.Ip({"addr", "add", cidr, "dev", ifname}) != 0 ||
        ns.Ip({"link", "set", ifname, "mtu", std::to_string(mtu), "up"}) != 0) {
        error_ = "cannot give " + ifname + " the address " + cidr;
    }
}

TunDevice::~TunDevice()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

int TunDevice::Write(const void* packet, size_t len) const
{
    ssize_t n = write(fd_, packet, len);
    if (n < 0) {
        return -errno;
    }
    // A short write counts as a failure.
    return (size_t)n == len ? 0 : -EIO;
}

Packet TunDevice::Read(int timeout_ms, const PacketFilter& accept) const
{
    int64_t deadline = MonotonicMs() + timeout_ms;
    // 65536 bytes hold any IP packet without the packet information header.
    Packet buf(65536);
    // left is measured from one fixed deadline, so rejected packets and timed-out polls do not
    // extend the wait; with left at 0 there is still one poll that does not wait.
    for (int64_t left = timeout_ms; left >= 0; left = deadline - MonotonicMs()) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0) {
            continue;
        }
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n <= 0) {
            continue;
        }
        Packet pkt(buf.begin(), buf.begin() + n);
        if (!accept || accept(pkt)) {
            return pkt;
        }
    }
    return {};
}

}  // namespace tarn_test
