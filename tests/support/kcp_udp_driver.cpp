#include "kcp_udp_driver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "lossy_link.h"
#include "socket_utl.h"
#include "vclock_utl.h"

namespace tarn_test {

namespace {

constexpr int kReadBatch = 1024;
constexpr size_t kDatagramMax = 65536;

// The engines' clock in milliseconds, as KCPCTX_UpdateAll reads it.
uint64_t EngineMs(uint64_t tsc) { return tsc / g_tsc_per_ms; }

// The driver reading the datagram being answered, for RST answers (they
// carry no block, so no context).
thread_local KcpUdpDriver* t_reading = nullptr;

}  // namespace

// The context with a way back to its driver.
struct KcpUdpDriver::Ctx {
    KCPCTX ctx;  // first: a KCPCTX pointer is a Ctx pointer
    KcpUdpDriver* self;
};

KcpUdpDriver::KcpUdpDriver(int fd, uint32_t addr, uint16_t port, uint32_t tick_ms) : fd_(fd), tick_ms_(tick_ms)
{
    if (fd_ < 0) {
        return;
    }
    int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
    if (Socket_Bind(fd_, addr, port) != 0 || Socket_GetLocalAddr(fd_, &addr_, &port_) != 0) {
        return;
    }
    ctx_ = new Ctx();  // zeroed, as KCPCTX_Init wants it
    ctx_->self = this;
    if (KCPCTX_Init(&ctx_->ctx) != 0) {
        return;
    }
    KCPCTX_SetOutput(&ctx_->ctx, Output);
    next_tick_ms_ = EngineMs(VCLOCK_ReadTsc()) + tick_ms_;
    ok_ = true;
}

KcpUdpDriver::KcpUdpDriver(uint32_t tick_ms)
    : KcpUdpDriver(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), htonl(INADDR_LOOPBACK), 0, tick_ms)
{
}

KcpUdpDriver::~KcpUdpDriver()
{
    if (ctx_) {
        KCPCTX_Fini(&ctx_->ctx);
        delete ctx_;
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

KCPCTX* KcpUdpDriver::ctx() { return ctx_ ? &ctx_->ctx : nullptr; }

void KcpUdpDriver::Aim(KCPCB* client, const KcpUdpDriver& to) const
{
    KCP_SetRemoteAddr(client, to.addr());
    KCP_SetRemotePort(client, to.port());
}

void KcpUdpDriver::Send(const char* buf, int len, uint32_t addr, uint16_t port)
{
    if (!addr || !port) {
        return;
    }
    if (Socket_SendTo(fd_, buf, len, addr, port) == 0) {
        counts_.out++;
    }
}

int KcpUdpDriver::Output(const char* buf, int len, KCPCB* kcp, void* user)
{
    if (!kcp) {
        // An answer to the datagram being read: an RST, or a listener's SYNACK.
        const KCP_RST_ADDR* to = static_cast<const KCP_RST_ADDR*>(user);
        if (t_reading && to) {
            t_reading->counts_.rst_out += (uint8_t)buf[offsetof(KCP_SEG_HDR, cmd)] == KCP_CMD_RST;
            t_reading->Send(buf, len, to->addr, to->port);
        }
        return 0;
    }
    KcpUdpDriver* d = reinterpret_cast<Ctx*>(kcp->ctx)->self;
    if (kcp->remote_port) {
        d->Send(buf, len, kcp->remote_addr, (uint16_t)kcp->remote_port);
    } else {
        d->Send(buf, len, KCP_GetSrcAddr(kcp), KCP_GetSrcPort(kcp));
    }
    return 0;
}

uint64_t KcpUdpDriver::NsToTick() const { return NsUntil(next_tick_ms_); }

uint64_t KcpUdpDriver::NsUntil(uint64_t ms)
{
    uint64_t due = ms * g_tsc_per_ms;
    uint64_t now = VCLOCK_ReadTsc();
    return due > now ? (uint64_t)(((unsigned __int128)(due - now) * 1000000 + g_tsc_per_ms - 1) / g_tsc_per_ms) : 0;
}

int KcpUdpDriver::MsToTick() const { return (int)((NsToTick() + 999999) / 1000000); }

void KcpUdpDriver::ShiftTick(uint32_t ms) { next_tick_ms_ += ms; }

void KcpUdpDriver::Tick()
{
    if (NsToTick() > 0) {
        return;
    }
    // The ticks keep their phase: a tick that is late still stands for the
    // one it was due as, and the next one is the first on the schedule
    // after now (missed ones are not run as a burst). A schedule restarted
    // from a late tick would move this driver's ticks against its peer's
    // and against its callers' own schedules for the rest of the run.
    uint64_t now = EngineMs(VCLOCK_ReadTsc());
    next_tick_ms_ += tick_ms_;
    if (next_tick_ms_ <= now) {
        next_tick_ms_ += (now - next_tick_ms_) / tick_ms_ * tick_ms_ + tick_ms_;
    }
    counts_.ticks++;
    KCPCTX_UpdateAll(&ctx_->ctx);
}

void KcpUdpDriver::Poll(int wait_ms)
{
    if (!ok_) {
        return;
    }
    pollfd p = {fd_, POLLIN, 0};
    timespec wait = NsTimespec(std::min((uint64_t)std::max(0, wait_ms) * 1000000, NsToTick()));
    ppoll(&p, 1, &wait, nullptr);
    static thread_local std::vector<char> buf(kDatagramMax);
    for (int i = 0; i < kReadBatch; i++) {
        sockaddr_in from;
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, (sockaddr*)&from, &len);
        if (n < 0) {
            break;
        }
        counts_.in++;
        KcpUdpDriver* outer = t_reading;
        t_reading = this;
        int rc = KCPCTX_Input(&ctx_->ctx, from.sin_addr.s_addr, from.sin_port, origin_addr_, origin_port_,
                              buf.data(), (uint32_t)n);
        t_reading = outer;
        counts_.unknown += rc == -2;
        counts_.refused += rc == -1;
    }
    Tick();
}

bool PumpUntil(const std::vector<KcpUdpDriver*>& drivers, const std::function<bool()>& done, int timeout_ms)
{
    uint64_t end = MonotonicNs() + (uint64_t)timeout_ms * 1000000;
    std::vector<pollfd> fds;
    for (KcpUdpDriver* d : drivers) {
        fds.push_back({d->fd(), POLLIN, 0});
    }
    while (!done()) {
        uint64_t now = MonotonicNs();
        if (now >= end) {
            return done();
        }
        uint64_t wait = std::min<uint64_t>(end - now, 1000000000ull);
        for (KcpUdpDriver* d : drivers) {
            wait = std::min(wait, d->NsToTick());
        }
        timespec ts = NsTimespec(wait);
        ppoll(fds.data(), fds.size(), &ts, nullptr);
        for (KcpUdpDriver* d : drivers) {
            d->Poll(0);
        }
    }
    return true;
}

}  // namespace tarn_test
