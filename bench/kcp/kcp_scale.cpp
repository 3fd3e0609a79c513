// The KCP context's costs as it grows, in one process with no network and
// the engines on a simulated clock (every tick is 10 ms later, so that each
// engine flushes at each tick):
//
// Tick: KCPCTX_UpdateAll over 1,000 to 60,000 established, idle
// conversations, each accepted from a SYN (1,000 from each peer address and
// port) and given the relay's settings; its time per conversation, with
// the caches emptied before it (so that every conversation's block comes
// from memory at every size, as it does in a service whose conversations
// do not fit the caches), the least of ROUNDS ticks. Beside it, for
// comparison, a tick that finds each conversation by its pool index (a
// lookup in the pool's table of fixed size), on a warm cache. Goal: the
// tick per conversation at 60,000 at most twice what it is at 1,000 (one
// that grew with the square of the conversations would take 60 times as
// long).
//
// Ended cookies: a SYN and then an HS_ACK that names the cookie of the
// newest conversation that ended (an RST answers it), with 1 and with
// 300,000 conversations ended; the time of the pair. Goal: at 300,000 at
// most twice what it is at 1 (finding an ended cookie takes the same time
// however many there are).
//
// Repeats: a datagram of 45 repeats of the oldest segment held ahead of a
// gap, with 1 and with 1023 segments held there (the relay's window), and
// the tick that sends their acknowledgements; the time of the pair. Goal:
// with 1023 held at most twice what it is with 1 (a repeat is found without
// walking what is held).
//
// Keepalives: 60,000 conversations made in one burst (a crowd's
// handshakes, all in one tick), idle, their datagrams sent to a UDP socket
// on loopback (a system call each, as a service's are) and each keepalive
// answered; the time of each of 600 ticks, as the CPU time of the thread
// that runs it (so that another process that takes the core meanwhile
// does not count), and the keepalives each sends. Goal: the worst tick at
// most 3x the median, in keepalives sent and in time (keepalives that all
// fell into one tick would make it many times longer). The time is the
// walk's more than the keepalives': on a busy machine, whose other work
// slows the walk through memory now and then, it may miss the goal where
// the keepalives meet it.
//
// Keepalives aligned by their peer: the same 60,000 conversations, whose
// peer knows when each one's keepalive falls due (the wait is drawn from
// the id, which is the cookie it was sent) and sends each one datagram
// (256 - its wait) ticks into every 256 ticks, so that all fall due in one
// tick; 600 ticks, timed the same way. Goal: the worst tick at most 3x the
// median of the burst's ticks, in keepalives sent and in time.
//
// The context's budgets are raised for these figures: they are of the
// tick's cost and of its keepalives, not of what one address may hold.
//
// Usage: kcp_scale [rounds (5)] [ended (300000)] [keepalive conversations (60000)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dorp_utl.h"
#include "kcp_wire.h"
#include "lossy_link.h"

using namespace tarn_test;

namespace {

constexpr uint64_t kService = 9000;
constexpr uint32_t kAddr = 0x0100000a;
constexpr uint32_t kPerPort = 1000;

uint32_t g_now;
uint32_t Clock() { return g_now; }

void RelaySettings(KCPCB* k)
{
    KCP_SetWndSize(k, 1024, 1024);
    KCP_SetStreamMode(k);
    KCP_SetNodelay(k, 1, 10, 2, 1);
}

[[noreturn]] void Die(const char* what)
{
    fprintf(stderr, "kcp_scale: %s\n", what);
    exit(1);
}

// A context with a listener and n conversations accepted from it (the
// i-th from peer id i + 1); the last one's cookie in *last.
struct Accepted {
    KcpRecordingCtx rec;
    uint64_t last = 0;

    explicit Accepted(uint32_t n)
    {
        KCPCTX_SetClock(rec.ctx(), Clock);
        const KCPCTX_LIMITS unbounded = {UINT32_MAX, UINT32_MAX, UINT64_MAX / 4, UINT64_MAX / 4};
        for (int scope : {KCPCTX_PEER, KCPCTX_HOST, KCPCTX_ALL}) {
            KCPCTX_SetLimits(rec.ctx(), scope, &unbounded);
        }
        if (!KCP_OpenListen(rec.ctx(), kService, nullptr)) {
            Die("listener");
        }
        for (uint32_t i = 0; i < n; i++) {
            KCPCB* k = rec.Handshake(kService, i + 1, kAddr, (uint16_t)(1 + i / kPerPort));
            if (!k) {
                Die("handshake");
            }
            RelaySettings(k);
            last = KCP_GetConv(k);
            rec.sent.clear();
        }
    }
};

// Writes more memory than the caches hold.
void EmptyCaches()
{
    static std::vector<char> junk(256u << 20);
    for (size_t i = 0; i < junk.size(); i += 64) {
        junk[i]++;
    }
}

// Nanoseconds per conversation of a tick over n conversations: the walk of
// KCPCTX_UpdateAll on empty caches, and the walk by pool index.
struct TickFigures {
    double walk;
    double by_index;
};

TickFigures TickNs(uint32_t n, int rounds)
{
    Accepted a(n);
    KCPCTX* ctx = a.rec.ctx();
    KCPCTX_UpdateAll(ctx);  // the first flush of each engine
    TickFigures f = {1e18, 1e18};
    for (int i = 0; i < rounds; i++) {
        EmptyCaches();
        g_now += 10;
        const uint64_t start = MonotonicNs();
        KCPCTX_UpdateAll(ctx);
        f.walk = std::min(f.walk, (double)(MonotonicNs() - start) / n);
    }
    for (int i = 0; i < 2; i++) {
        g_now += 10;
        const uint64_t start = MonotonicNs();
        for (int at = KCPCTX_NextIndex(ctx, -1); at >= 0; at = KCPCTX_NextIndex(ctx, at)) {
            KCP_Update(KCPCTX_KcpAtIndex(ctx, at), KCPCTX_Now(ctx));
        }
        f.by_index = std::min(f.by_index, (double)(MonotonicNs() - start) / n);
    }
    a.rec.sent.clear();
    return f;
}

// Nanoseconds of a SYN and an HS_ACK naming the newest ended cookie, with
// ended conversations ended.
double EndedNs(uint32_t ended)
{
    Accepted a(0);
    for (uint32_t i = 0; i < ended; i++) {
        KCPCB* k = a.rec.Handshake(kService, i + 1, kAddr, (uint16_t)(1 + i / kPerPort));
        if (!k) {
            Die("handshake");
        }
        a.last = KCP_GetConv(k);
        KCP_Close(k);
        a.rec.sent.clear();
    }
    const std::string syn = KcpHdr(kService, ended, KCP_CMD_SYN);
    const std::string hs_ack = KcpHdr(a.last, ended, KCP_CMD_HS_ACK);
    const uint16_t port = (uint16_t)(1 + (ended - 1) / kPerPort);
    constexpr int kPairs = 10000;
    const uint64_t start = MonotonicNs();
    for (int i = 0; i < kPairs; i++) {
        a.rec.In(syn, kAddr, port);
        if (a.rec.In(hs_ack, kAddr, port) != -2) {
            Die("an ended cookie made a conversation");
        }
        if (a.rec.sent.size() > 1024) {
            a.rec.sent.clear();
        }
    }
    return (double)(MonotonicNs() - start) / kPairs;
}

// Nanoseconds of a datagram of 45 repeats of the oldest segment held ahead
// of a gap (1360 bytes each, a datagram of 61 KB), with held segments held
// (1 to 1023 of the relay's window).
double RepeatsNs(uint32_t held)
{
    Accepted a(1);
    KCPCB* k = KCPCTX_FindKcp(a.rec.ctx(), a.last);
    const std::string data(1360, 'r');
    auto unit = [&](uint32_t sn) {
        return KcpUnit({.dst = KCP_GetConv(k), .src = KCP_GetPeerConv(k), .cmd = KCP_CMD_PUSH, .sn = sn,
                        .wnd = 1024, .data = data});
    };
    for (uint32_t sn = held; sn >= 1; sn--) {
        a.rec.In(unit(sn), KCP_GetSrcAddr(k), KCP_GetSrcPort(k));
    }
    if (k->nrcv_buf != held) {
        Die("the held segments");
    }
    std::string d;
    for (int i = 0; i < 45; i++) {
        d += unit(1);
    }
    constexpr int kDatagrams = 2000;
    double best = 1e18;
    for (int round = 0; round < 5; round++) {
        const uint64_t start = MonotonicNs();
        for (int i = 0; i < kDatagrams; i++) {
            a.rec.In(d, KCP_GetSrcAddr(k), KCP_GetSrcPort(k));
            g_now += 10;
            KCPCTX_UpdateAll(a.rec.ctx());  // the acknowledgements owed go, as at each tick
            a.rec.sent.clear();
        }
        best = std::min(best, (double)(MonotonicNs() - start) / kDatagrams);
    }
    return best;
}

uint64_t ThreadCpuNs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// The keepalive part's datagrams go to a socket of loopback that nobody
// reads; the conversations that sent a keepalive are noted for the answer.
int g_sink = -1;
sockaddr_in g_sink_at;
std::vector<KCPCB*> g_kept_alive;

int SinkOutput(const char* buf, int len, KCPCB* kcp, void*)
{
    sendto(g_sink, buf, (size_t)len, MSG_DONTWAIT, (const sockaddr*)&g_sink_at, sizeof(g_sink_at));
    if (kcp && (uint8_t)buf[offsetof(KCP_SEG_HDR, cmd)] == KCP_CMD_KEEPALIVE) {
        g_kept_alive.push_back(kcp);
    }
    return 0;
}

struct TickTimes {
    double median_ms, worst_ms;
    size_t median_keepalives, most_keepalives;
};

// n conversations made in one burst, then (after the tick of their first
// flush) 600 ticks, 10 ms apart on the simulated clock, each keepalive
// answered by an HS_ACK from its peer; then, when aligned, 600 ticks more
// in which their peer times a datagram to each so that every keepalive
// falls due in the same tick (and answers none).
struct KeepaliveRuns {
    TickTimes burst, aligned;
};

TickTimes Summary(std::vector<double> ms, std::vector<size_t> keepalives)
{
    std::sort(ms.begin(), ms.end());
    std::sort(keepalives.begin(), keepalives.end());
    return {ms[ms.size() / 2], ms.back(), keepalives[keepalives.size() / 2], keepalives.back()};
}

KeepaliveRuns KeepaliveTicks(uint32_t n)
{
    Accepted a(n);
    KCPCTX* ctx = a.rec.ctx();
    g_sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    g_sink_at = {};
    g_sink_at.sin_family = AF_INET;
    g_sink_at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(g_sink_at);
    if (g_sink < 0 || bind(g_sink, (const sockaddr*)&g_sink_at, len) != 0
        || getsockname(g_sink, (sockaddr*)&g_sink_at, &len) != 0) {
        Die("sink socket");
    }
    // The conversations their peer makes due at each tick of a period.
    std::vector<std::vector<KCPCB*>> by_offset(KCP_KEEPALIVE_TICKS);
    for (int i = KCPCTX_NextIndex(ctx, -1); i >= 0; i = KCPCTX_NextIndex(ctx, i)) {
        KCPCB* k = KCPCTX_KcpAtIndex(ctx, i);
        if (k && KCP_GetState(k) == KCP_STATE_ESTABLISHED) {
            KCP_SetOutput(k, SinkOutput);
            by_offset[KCP_KEEPALIVE_TICKS - KCP_KeepaliveTicks(k)].push_back(k);
        }
    }
    auto hs_ack = [&](KCPCB* k) {
        a.rec.In(KcpHdr(KCP_GetConv(k), KCP_GetPeerConv(k), KCP_CMD_HS_ACK), KCP_GetSrcAddr(k), KCP_GetSrcPort(k));
    };
    g_now += 10;
    KCPCTX_UpdateAll(ctx);  // the first flush of each engine, which is not a keepalive's
    KeepaliveRuns runs;
    for (const bool aligned : {false, true}) {
        std::vector<double> ms;
        std::vector<size_t> keepalives;
        for (int t = 0; t < 600; t++) {
            if (aligned) {
                for (KCPCB* k : by_offset[t % KCP_KEEPALIVE_TICKS]) {
                    hs_ack(k);
                }
            }
            g_now += 10;
            g_kept_alive.clear();
            const uint64_t start = ThreadCpuNs();
            KCPCTX_UpdateAll(ctx);
            ms.push_back((double)(ThreadCpuNs() - start) / 1e6);
            keepalives.push_back(g_kept_alive.size());
            if (!aligned) {
                for (KCPCB* k : g_kept_alive) {
                    hs_ack(k);
                }
            }
            a.rec.sent.clear();
        }
        (aligned ? runs.aligned : runs.burst) = Summary(ms, keepalives);
    }
    close(g_sink);
    return runs;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const uint32_t ended = argc > 2 ? (uint32_t)std::max(1, atoi(argv[2])) : 300000;
    constexpr uint32_t kSizes[] = {1000, 10000, 20000, 40000, 60000};
    std::vector<TickFigures> per;
    printf("tick over idle established conversations (ns per conversation; the least of %d ticks)\n", rounds);
    printf("%14s%14s%14s%18s\n", "conversations", "walk", "ms a tick", "by pool index");
    for (uint32_t n : kSizes) {
        per.push_back(TickNs(n, rounds));
        printf("%14u%14.1f%14.2f%18.1f\n", n, per.back().walk, per.back().walk * n / 1e6, per.back().by_index);
    }
    const double growth = per.back().walk / per.front().walk;
    printf("goal tick per conversation at 60,000 at most 2x that at 1,000: %s (%.2fx)\n",
           growth <= 2 ? "met" : "NOT met", growth);
    const double one = EndedNs(1), many = EndedNs(ended);
    printf("ended cookies: a SYN and an HS_ACK naming the newest ended one: %.2f us with 1 ended, %.2f us with %u\n",
           one / 1e3, many / 1e3, ended);
    printf("goal at %u ended at most 2x that at 1: %s (%.2fx)\n", ended, many <= 2 * one ? "met" : "NOT met",
           many / one);
    const double few = RepeatsNs(1), all = RepeatsNs(1023);
    printf("repeats: a datagram of 45 repeats of the oldest segment held ahead of a gap, and a tick: %.2f us with 1 "
           "held, %.2f us with 1023\n",
           few / 1e3, all / 1e3);
    printf("goal with 1023 held at most 2x that with 1: %s (%.2fx)\n", all <= 2 * few ? "met" : "NOT met", all / few);
    const uint32_t crowd = argc > 3 ? (uint32_t)std::max(1, atoi(argv[3])) : 60000;
    const KeepaliveRuns runs = KeepaliveTicks(crowd);
    const TickTimes& k = runs.burst;
    const size_t median = std::max<size_t>(k.median_keepalives, 1);
    for (const TickTimes* run : {&runs.burst, &runs.aligned}) {
        printf("keepalives: %u conversations %s, 600 ticks: median %.2f ms (%zu keepalives), worst %.2f ms "
               "(%zu keepalives)\n",
               crowd, run == &k ? "made in one burst" : "whose peer aligns their keepalives", run->median_ms,
               run->median_keepalives, run->worst_ms, run->most_keepalives);
        const bool spread = run->most_keepalives <= 3 * median;
        printf("goal the worst tick at most 3x the burst's median: in keepalives %s (%.2fx), in time %s (%.2fx)\n",
               spread ? "met" : "NOT met", (double)run->most_keepalives / (double)median,
               run->worst_ms <= 3 * k.median_ms ? "met" : "NOT met", run->worst_ms / k.median_ms);
    }
    return 0;
}
