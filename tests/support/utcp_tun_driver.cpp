#include "utcp_tun_driver.h"

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "utcp_api.h"
#include "utcp_fsm.h"
#include "utcp_input.h"
#include "utcp_pkt.h"
#include "utcp_timer.h"

namespace tarn_test {

namespace {

constexpr int kTickMs = 10;
constexpr int kReadBatch = 512;     // packets read from one device per round
constexpr int kMaxCatchUp = 5;      // ticks run at once after a long round

uint32_t DaddrOf(const uint8_t* p) { return (uint32_t)p[16] << 24 | p[17] << 16 | p[18] << 8 | p[19]; }

// The time-stamp counter of a driver with the manual clock.
std::atomic<uint64_t> g_manual_tsc{0};

uint64_t ManualTsc() { return g_manual_tsc.load(std::memory_order_relaxed); }

}  // namespace

UtcpTunDriver::UtcpTunDriver(const std::string& stack_addr, const Options& options)
    : options_(options), rng_(options.seed)
{
    memset(&inst_.ctx, 0, sizeof(inst_.ctx));
    inst_.self = this;
    struct in_addr a;
    if (inet_pton(AF_INET, stack_addr.c_str(), &a) != 1) {
        error_ = "bad stack address " + stack_addr;
        return;
    }
    addr_ = a.s_addr;
    VCLOCK_InitTscRate();
    if (options.manual_clock) {
        g_manual_tsc.store(1000000 * _utcp_tsc_per_tick());
        _utcp_set_tsc_source(ManualTsc);
    }
    VCLOCK_Init(&clock_, 1);
    if (UTCPCTX_Init(&ctx_) != 0) {
        VCLOCK_Fini(&clock_);
        error_ = "UTCPCTX_Init failed";
        return;
    }
    init_ = true;
    _utcp_fsm_init();
    _utcp_timer_init();
    ctx_.clock = &clock_;
    ctx_.output = Output;
    ctx_.src_addr = addr_;
    ctx_.log_flags = options.log_flags;
    held_.resize(1);
    scratch_.resize(65536);
    next_tick_ms_ = MonotonicMs() + kTickMs;
}

UtcpTunDriver::~UtcpTunDriver()
{
    if (init_) {
        EndAll();
        UTCPCTX_Fini(&ctx_);
        VCLOCK_Fini(&clock_);
    }
    if (options_.manual_clock) {
        _utcp_set_tsc_source(nullptr);
    }
}

void UtcpTunDriver::EndAll()
{
    UTCPCTX_EndAll(&ctx_);
    for (auto& h : held_) {
        h.clear();
    }
}

bool UtcpTunDriver::AddLink(const Netns& ns, const std::string& cidr, const std::string& ifname, int mtu)
{
    if (!ok()) {
        return false;
    }
    size_t slash = cidr.find('/');
    struct in_addr a;
    if (slash == std::string::npos || inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &a) != 1) {
        error_ = "bad link address " + cidr;
        return false;
    }
    int bits = std::stoi(cidr.substr(slash + 1));
    uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
    auto tun = std::make_unique<TunDevice>(ns, cidr, ifname, mtu);
    if (!tun->ok()) {
        error_ = tun->error();
        return false;
    }
    Link link{std::move(tun), &ns, ifname, ntohl(a.s_addr) & mask, mask};
    auto prefix = [](const Link& l) {
        struct in_addr n = {htonl(l.net)};
        int len = __builtin_popcount(l.mask);
        return std::string(inet_ntoa(n)) + "/" + std::to_string(len);
    };
    // Each namespace reaches the other subnets through its own device.
    for (Link& other : links_) {
        if (ns.Ip({"route", "replace", prefix(other), "dev", ifname}) != 0 ||
            other.ns->Ip({"route", "replace", prefix(link), "dev", other.ifname}) != 0) {
            error_ = "no route between " + prefix(other) + " and " + prefix(link);
            return false;
        }
    }
    links_.push_back(std::move(link));
    held_.resize(links_.size() + 1);
    return true;
}

int UtcpTunDriver::LinkFor(uint32_t daddr) const
{
    for (size_t i = 0; i < links_.size(); i++) {
        if ((daddr & links_[i].mask) == links_[i].net) {
            return (int)i;
        }
    }
    return -2;
}

int UtcpTunDriver::Output(UTCPCTX* ctx, MBUF* packet, UTCP_TCB*, void*)
{
    static_assert(offsetof(Instance, ctx) == 0);
    UtcpTunDriver* self = reinterpret_cast<Instance*>(ctx)->self;
    uint32_t n = packet->length;
    MBUF_BLOCK* first = _mbuf_first(packet);
    if (!first || n > self->scratch_.size() || n < 20) {
        MBUF_Destroy(packet);
        return -1;
    }
    // A packet in one block goes out from where it is.
    const uint8_t* p = first->data;
    if (packet->count > 1) {
        MBUF_CopyFromMbufToBuf(packet, 0, n, self->scratch_.data());
        p = self->scratch_.data();
    }
    self->stats_.from_stack++;
    if (self->tap_) {
        self->tap_(p, n);
    }
    int dest = self->LinkFor(DaddrOf(p));
    if (dest < 0) {
        self->stats_.unroutable++;
    } else {
        self->Move(dest, p, n);   // a device: nothing re-enters the stack
    }
    MBUF_Destroy(packet);
    return 0;
}

void UtcpTunDriver::Emit(int dest, const uint8_t* p, size_t n)
{
    if (dest == kStack) {
        MBUF* m = MBUF_CreateFromBuf(0, p, (uint32_t)n, 2);
        if (m) {
            stats_.to_stack++;
            if (in_tap_) {
                in_tap_(p, n);
            }
            UTCPCTX_Input(&ctx_, m, this);
        }
        return;
    }
    if (write(links_[dest].tun->fd(), p, n) < 0) {
        stats_.dropped++;   // the kernel's queue is full: a loss like any other
    }
}

void UtcpTunDriver::Move(int dest, const uint8_t* p, size_t n)
{
    const Impairment& im = options_.impair;
    size_t slot = dest == kStack ? links_.size() : (size_t)dest;
    if (im.loss > 0 && uni_(rng_) < im.loss) {
        stats_.dropped++;
        return;
    }
    int copies = 1;
    if (im.dup > 0 && uni_(rng_) < im.dup) {
        stats_.duplicated++;
        copies = 2;
    }
    if (im.reorder > 0 && held_[slot].empty() && uni_(rng_) < im.reorder) {
        stats_.reordered++;
        held_[slot].assign(p, p + n);
        return;
    }
    for (int i = 0; i < copies; i++) {
        Emit(dest, p, n);
    }
    if (!held_[slot].empty()) {
        std::vector<uint8_t> late;
        late.swap(held_[slot]);
        Emit(dest, late.data(), late.size());
    }
}

void UtcpTunDriver::ReleaseHeld()
{
    for (size_t slot = 0; slot < held_.size(); slot++) {
        if (!held_[slot].empty()) {
            std::vector<uint8_t> late;
            late.swap(held_[slot]);
            Emit(slot == links_.size() ? kStack : (int)slot, late.data(), late.size());
        }
    }
}

void UtcpTunDriver::RunTick()
{
    ReleaseHeld();
    if (options_.manual_clock) {
        g_manual_tsc.fetch_add(_utcp_tsc_per_tick(), std::memory_order_relaxed);
    }
    UTCPCTX_Tick(&ctx_);
}

void UtcpTunDriver::AdvanceClock(uint32_t n)
{
    for (uint32_t i = 0; i < n && options_.manual_clock; i++) {
        RunTick();
    }
}

void UtcpTunDriver::Tick()
{
    int64_t now = MonotonicMs();
    if (options_.manual_clock || now < next_tick_ms_) {
        return;
    }
    int n = 0;
    while (now >= next_tick_ms_ && n < kMaxCatchUp) {
        RunTick();
        next_tick_ms_ += kTickMs;
        n++;
    }
    if (now >= next_tick_ms_) {
        next_tick_ms_ = now + kTickMs;
    }
}

std::vector<int> UtcpTunDriver::Fds() const
{
    std::vector<int> fds;
    for (const Link& l : links_) {
        fds.push_back(l.tun->fd());
    }
    return fds;
}

int UtcpTunDriver::Pump(int timeout_ms)
{
    std::vector<struct pollfd> fds;
    for (const Link& l : links_) {
        fds.push_back({l.tun->fd(), POLLIN, 0});
    }
    int64_t until_tick = options_.manual_clock ? timeout_ms : next_tick_ms_ - MonotonicMs();
    int wait = (int)std::max<int64_t>(0, std::min<int64_t>(timeout_ms, until_tick));
    int moved = 0;
    const int ready = poll(fds.data(), fds.size(), wait);
    // The clock is brought up to date before the packets are taken: what
    // they open or answer is stamped with the tick it happens in, not with
    // one that a catch-up after a late round would move past at once.
    Tick();
    if (ready > 0) {
        std::vector<uint8_t> buf(65536);
        for (size_t i = 0; i < fds.size(); i++) {
            if (!(fds[i].revents & POLLIN)) {
                continue;
            }
            for (int k = 0; k < kReadBatch; k++) {
                ssize_t n = read(fds[i].fd, buf.data(), buf.size());
                if (n < 20) {
                    break;
                }
                moved++;
                if ((buf[0] >> 4) != 4) {
                    continue;   // only IPv4 is carried
                }
                uint32_t daddr = DaddrOf(buf.data());
                if (htonl(daddr) == addr_) {
                    Move(kStack, buf.data(), (size_t)n);
                    continue;
                }
                int dest = LinkFor(daddr);
                if (dest < 0 || dest == (int)i) {
                    stats_.unroutable++;
                    continue;
                }
                stats_.forwarded++;
                Move(dest, buf.data(), (size_t)n);
            }
        }
    }
    if (round_hook_) {
        round_hook_();
    }
    return moved;
}

bool UtcpTunDriver::RunUntil(const std::function<bool()>& done, int timeout_ms)
{
    int64_t deadline = MonotonicMs() + timeout_ms;
    while (!done()) {
        int64_t left = deadline - MonotonicMs();
        if (left <= 0) {
            return done();
        }
        Pump((int)std::min<int64_t>(left, kTickMs));
    }
    return true;
}

}  // namespace tarn_test
