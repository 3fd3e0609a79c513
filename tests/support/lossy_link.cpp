#include "lossy_link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <queue>
#include <random>
#include <vector>

namespace tarn_test {

namespace {

constexpr uint32_t kSubnet = 0x0AC90000;  // 10.201.0.0/24; A is .1, B is .2
constexpr uint32_t kDefaultReorderUs = 2000;
constexpr int kTxQueueLen = 10000;
constexpr int kReadBatch = 256;
constexpr char kThreadNs[] = "/proc/thread-self/ns/net";

// A uniform draw in [0, 1).
double Draw(std::mt19937_64& g) { return (double)(g() >> 11) * 0x1.0p-53; }

// Reads errno when called, so it must run before anything else can change errno.
std::string Errno(const char* what) { return std::string(what) + ": " + strerror(errno); }

// Moves the calling thread into a network namespace for its lifetime.
class NetnsScope {
public:
    // Opens the thread's current namespace first so the destructor can return to it. ok_ is false
    // when that open or the setns fails. setns moves only the calling thread, which is why the
    // per-thread path is used.
    explicit NetnsScope(int target)
    {
        orig_ = open(kThreadNs, O_RDONLY | O_CLOEXEC);
        ok_ = orig_ >= 0 && setns(target, CLONE_NEWNET) == 0;
    }
    ~NetnsScope()
    {
        if (orig_ >= 0) {
            setns(orig_, CLONE_NEWNET);
            close(orig_);
        }
    }
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;
    bool ok() const { return ok_; }

private:
    int orig_ = -1;
    bool ok_ = false;
};

// Brings an interface up with an IPv4 address and netmask (address 0: up only).
std::string ConfigureIf(const char* name, uint32_t addr, uint32_t mask)
{
    // Any AF_INET socket serves as the handle for interface ioctls. It belongs to the calling
    // thread's namespace, so the named interface must be there too.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return Errno("socket");
    }
    std::string err;
    ifreq ifr;
    // Once err is set, later ioctls are skipped, so the first failure is the one reported.
    auto set_in = [&](unsigned long req, uint32_t value, const char* what) {
        memset(&ifr, 0, sizeof(ifr));
        snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
        sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = value;
        if (err.empty() && ioctl(s, req, &ifr) < 0) {
            err = Errno(what);
        }
    };
    if (addr) {
        set_in(SIOCSIFADDR, addr, "SIOCSIFADDR");
        set_in(SIOCSIFNETMASK, mask, "SIOCSIFNETMASK");
        memset(&ifr, 0, sizeof(ifr));
        snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
        ifr.ifr_qlen = kTxQueueLen;
        if (err.empty() && ioctl(s, SIOCSIFTXQLEN, &ifr) < 0) {
            err = Errno("SIOCSIFTXQLEN");
        }
    }
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    // The current flags are read first so that setting up and running keeps the others.
    if (err.empty() && ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
        err = Errno("SIOCGIFFLAGS");
    }
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (err.empty() && ioctl(s, SIOCSIFFLAGS, &ifr) < 0) {
        err = Errno("SIOCSIFFLAGS");
    }
    close(s);
    return err;
}

}  // namespace

uint64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 2 s and 5 ns give 2000000005.
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Inverse of MonotonicNs' sum: 1500000000 becomes 1 s and 500000000 ns.
timespec NsTimespec(uint64_t ns) { return {(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)}; }

std::string LossyLinkUnavailableReason()
{
    if (geteuid() != 0) {
        return "needs root";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "no /dev/net/tun";
    }
    return "";
}

struct LossyLink::Impl {
    struct Held {
        uint64_t due_ns;
        uint64_t seq;
        int to;
        std::vector<uint8_t> bytes;
    };
    struct Later {
        bool operator()(const Held& a, const Held& b) const
        {
            // priority_queue keeps the largest element on top, so this reversed order puts the
            // earliest due packet there. seq breaks ties, so packets with the same due time,
            // copies included, leave in the order they were taken.
            return a.due_ns != b.due_ns ? a.due_ns > b.due_ns : a.seq > b.seq;
        }
    };

    // Index 0 is side A and 1 is side B. For imp, rng and stats the index is the sending side,
    // matching LinkDir's kAtoB 0 and kBtoA 1.
    int ns[2] = {-1, -1};
    int tun[2] = {-1, -1};
    // An eventfd the destructor writes to end the forwarder's ppoll at once.
    int wake = -1;
    std::atomic<bool> stop{false};

    mutable std::mutex mu;      // guards imp, rng and stats
    LinkImpairment imp[2];
    std::mt19937_64 rng[2];
    LinkStats stats[2];

    std::priority_queue<Held, std::vector<Held>, Later> held;  // forwarder thread only
    uint64_t seq = 0;

    void Seed(uint64_t seed)
    {
        // Two different seeds from one, one per direction: seed 42 gives 85 for A to B and 86 for
        // B to A.
        rng[0].seed(seed * 2 + 1);
        rng[1].seed(seed * 2 + 2);
    }
};

// Taken with an atomic add in Setup, so links made concurrently in one process get different
// device names.
static int g_link_serial;

LossyLink::LossyLink(uint64_t seed) : impl_(new Impl)
{
    impl_->Seed(seed);
    ok_ = Setup();
    if (ok_) {
        // The forwarder runs only when Setup succeeded; the destructor joins only a started
        // thread.
        thread_ = std::thread([this] { Forward(); });
    }
}

LossyLink::~LossyLink()
{
    if (thread_.joinable()) {
        // stop is set before the wake, so the forwarder sees it at the loop test once it leaves
        // ppoll.
        impl_->stop = true;
        uint64_t one = 1;
        if (write(impl_->wake, &one, sizeof(one)) < 0) {
            // the forwarder also wakes for its poll time-out
        }
        thread_.join();
    }
    // Closed only after the join, since the forwarder polls and writes the TUN descriptors until
    // it returns.
    for (int fd : {impl_->tun[0], impl_->tun[1], impl_->ns[0], impl_->ns[1], impl_->wake}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    delete impl_;
}

bool LossyLink::Setup()
{
    impl_->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->wake < 0) {
        error_ = Errno("eventfd");
        return false;
    }
    int serial = __atomic_fetch_add(&g_link_serial, 1, __ATOMIC_RELAXED);
    int orig = open(kThreadNs, O_RDONLY | O_CLOEXEC);
    if (orig < 0) {
        error_ = Errno(kThreadNs);
        return false;
    }
    // Each pass unshares from the original namespace, so the two sides are siblings rather than
    // nested. A failure ends the loop with error_ set.
    for (int side = 0; side < 2 && error_.empty(); side++) {
        if (unshare(CLONE_NEWNET) != 0) {
            error_ = Errno("unshare(CLONE_NEWNET)");
            break;
        }
        impl_->ns[side] = open(kThreadNs, O_RDONLY | O_CLOEXEC);
        int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        impl_->tun[side] = fd;
        ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        // The name has at most 2 + 8 + 1 + 2 = 13 characters, which fits within IFNAMSIZ with its
        // terminating zero; for example tl1234a0.
        snprintf(ifr.ifr_name, IFNAMSIZ, "tl%u%c%d", (unsigned)getpid() % 100000000u, side ? 'b' : 'a', serial % 100);
        // This is checked after both opens, so any descriptor already stored is closed by the
        // destructor.
        if (impl_->ns[side] < 0 || fd < 0 || ioctl(fd, TUNSETIFF, &ifr) < 0) {
            error_ = Errno("tun");
            break;
        }
        error_ = ConfigureIf(ifr.ifr_name, Addr((LinkSide)side), htonl(0xFFFFFF00));
        if (error_.empty()) {
            // Loopback is only brought up; address 0 skips the address, mask and queue steps.
            error_ = ConfigureIf("lo", 0, 0);
        }
        setns(orig, CLONE_NEWNET);
    }
    // This also covers the breaks above, which skip the setns inside the loop.
    setns(orig, CLONE_NEWNET);
    close(orig);
    return error_.empty();
}

// The arithmetic is in host order, then converted to network order: A is kSubnet + 1, B is kSubnet
// + 2.
uint32_t LossyLink::Addr(LinkSide side) const { return htonl(kSubnet + 1 + (uint32_t)side); }

sockaddr_in LossyLink::SockAddr(LinkSide side, uint16_t port) const
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = Addr(side);
    sa.sin_port = htons(port);
    return sa;
}

std::string LossyLink::AddrText(LinkSide side) const
{
    char text[INET_ADDRSTRLEN];
    uint32_t a = Addr(side);
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

int LossyLink::Socket(LinkSide side, int type, int protocol) const
{
    // The socket keeps the namespace it was created in after the thread returns to its own.
    NetnsScope in(impl_->ns[(int)side]);
    if (!in.ok()) {
        return -1;
    }
    return socket(AF_INET, type | SOCK_CLOEXEC, protocol);
}

bool LossyLink::RunIn(LinkSide side, const std::function<void()>& fn) const
{
    NetnsScope in(impl_->ns[(int)side]);
    if (!in.ok()) {
        return false;
    }
    fn();
    return true;
}

void LossyLink::SetImpairment(LinkDir dir, const LinkImpairment& imp)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (int d = 0; d < 2; d++) {
        // kBoth matches both indices; kAtoB and kBtoA match only their own.
        if (dir == LinkDir::kBoth || (int)dir == d) {
            impl_->imp[d] = imp;
        }
    }
}

void LossyLink::Reseed(uint64_t seed)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->Seed(seed);
}

LinkStats LossyLink::Stats(LinkDir dir) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (dir != LinkDir::kBoth) {
        return impl_->stats[(int)dir];
    }
    LinkStats sum;
    for (const LinkStats& s : impl_->stats) {
        sum.seen += s.seen;
        sum.dropped += s.dropped;
        sum.duplicated += s.duplicated;
        sum.reordered += s.reordered;
        sum.delivered += s.delivered;
        sum.overflow += s.overflow;
    }
    return sum;
}

void LossyLink::Forward()
{
    Impl& m = *impl_;
    // 65536 bytes holds any IPv4 packet, whose total length field is 16 bits.
    std::vector<uint8_t> buf(65536);
    auto take = [&](int from, size_t n, uint64_t now) {
        // Only IPv4 to the other side crosses: the kernel's own IPv6 and
        // multicast chatter stays home and draws nothing.
        uint32_t dst;
        memcpy(&dst, buf.data() + 16, sizeof(dst));
        // Bytes 16 to 19 of an IPv4 header are the destination. From A (0) the expected
        // destination is kSubnet + 2, B's address; from B (1) it is kSubnet + 1.
        if (n < 20 || (buf[0] >> 4) != 4 || ntohl(dst) != kSubnet + 2 - (uint32_t)from) {
            return;
        }
        uint32_t copies = 1;
        uint64_t due = now;
        {
            std::lock_guard<std::mutex> lock(m.mu);
            const LinkImpairment& imp = m.imp[from];
            LinkStats& st = m.stats[from];
            // Three draws per packet whatever the outcome, so that a packet's
            // fate depends only on its place in its direction.
            double lose = Draw(m.rng[from]), hold = Draw(m.rng[from]), dup = Draw(m.rng[from]);
            // Each Draw scales the generator's top 53 bits by 2^-53 into [0, 1), so a probability
            // of 0 never hits and 1 always does.
            st.seen++;
            if (lose < imp.loss) {
                st.dropped++;
                return;
            }
            // Example: delay_us 10000 with a reorder hit and reorder_us 0 gives now + 10 ms + 2
            // ms.
            due += (uint64_t)imp.delay_us * 1000;
            if (hold < imp.reorder) {
                due += (uint64_t)(imp.reorder_us ? imp.reorder_us : kDefaultReorderUs) * 1000;
                st.reordered++;
            }
            if (dup < imp.duplicate) {
                copies = 2;
                st.duplicated++;
            }
            // The limit counts held packets of both directions. A packet that does not fit is
            // discarded whole, after its draws have been taken.
            if (m.held.size() + copies > (size_t)kMaxHeld) {
                st.overflow++;
                return;
            }
        }
        // Copies share one due time and get consecutive seq values, so they leave back to back,
        // addressed to the other side's device.
        for (uint32_t i = 0; i < copies; i++) {
            m.held.push({due, m.seq++, 1 - from, std::vector<uint8_t>(buf.begin(), buf.begin() + (long)n)});
        }
    };
    while (!m.stop) {
        uint64_t now = MonotonicNs();
        // With nothing held, ppoll waits at most 100 ms; otherwise it waits until the earliest due
        // time, or not at all once that has passed.
        timespec wait = {0, 100 * 1000 * 1000};
        if (!m.held.empty()) {
            uint64_t left = m.held.top().due_ns > now ? m.held.top().due_ns - now : 0;
            wait = NsTimespec(left);
        }
        pollfd fds[3] = {{m.tun[0], POLLIN, 0}, {m.tun[1], POLLIN, 0}, {m.wake, POLLIN, 0}};
        // Only a ppoll error other than EINTR ends the forwarder.
        if (ppoll(fds, 3, &wait, nullptr) < 0 && errno != EINTR) {
            break;
        }
        // One time serves the whole batch, so packets read together get the same base due time and
        // keep their order by seq.
        now = MonotonicNs();
        for (int side = 0; side < 2; side++) {
            if (!(fds[side].revents & POLLIN)) {
                continue;
            }
            // At most kReadBatch reads per side per round, so due packets still get written
            // between batches. The descriptors are non-blocking, so a read with nothing pending
            // ends the batch.
            for (int i = 0; i < kReadBatch; i++) {
                ssize_t n = read(m.tun[side], buf.data(), buf.size());
                if (n <= 0) {
                    break;
                }
                take(side, (size_t)n, now);
            }
        }
        now = MonotonicNs();
        uint64_t delivered[2] = {0, 0};
        while (!m.held.empty() && m.held.top().due_ns <= now) {
            const Impl::Held& h = m.held.top();
            // Only writes that take bytes count as delivered, under the sending direction 1 -
            // h.to; the packet is popped either way.
            if (write(m.tun[h.to], h.bytes.data(), h.bytes.size()) > 0) {
                delivered[1 - h.to]++;
            }
            m.held.pop();
        }
        // The counts are added under the lock once per round, not once per packet.
        std::lock_guard<std::mutex> lock(m.mu);
        m.stats[0].delivered += delivered[0];
        m.stats[1].delivered += delivered[1];
    }
}

}  // namespace tarn_test
