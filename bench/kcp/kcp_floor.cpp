// The latency that the engine's own timing rules allow on the bench's link,
// with no machine in the way: the bench's latency part replayed on a
// simulated clock. Two engines with the relay's settings (window 1024,
// stream mode, nodelay 1, interval 10, fast resend 2, no congestion
// window); the sender updates every TICK ms, the receiver PHASE ms later,
// and a 100-byte record is sent every 10 ms, PHASE ms after the sender's
// update. The link delays every datagram RTT/2 ms each way and loses LOSS %
// of them, drawing from the same generator, seeded the same way, as the
// test support's lossy link (three draws per datagram in its direction).
// An acknowledgement is read, and its round trip measured, in the
// millisecond it arrives. The handshake of the real run takes the link's
// first draws as it mostly goes there (two SYNs, the one sent at connect
// and the one of the first tick, two SYNACKs and two HS_ACKs), so that the
// bench's seed meets the same losses here. The floor of the settings is the
// p99 of the records of many seeds pooled (a million records or more). The
// p99 of one run of COUNT records moves about it with the run's losses: at
// 1,000 records it is the tenth-worst record, and it falls on either side of
// a 10 ms step of the timing from seed to seed.
//
// Usage: kcp_floor [seed] [loss %] [RTT ms] [tick ms] [phase ms] [count] [seeds]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "kcp_ext.h"
#include "kcp_lib.h"

namespace {

constexpr int kRecord = 100;
constexpr uint32_t kPeriodMs = 10;
constexpr int kHandshake[2] = {4, 2};  // datagrams by direction: 0 sender to receiver

struct Datagram {
    uint32_t due_ms;
    int to;  // 0 the sender, 1 the receiver
    std::vector<char> bytes;
};

struct Sim {
    double loss;
    uint32_t delay_ms;
    std::mt19937_64 rng[2];  // by direction: 0 sender to receiver
    std::deque<Datagram> wire;  // in order of due time: the delay is fixed
    uint32_t now = 0;
    KCPCB* side[2] = {};

    static double Draw(std::mt19937_64& g) { return (double)(g() >> 11) * 0x1.0p-53; }

    // The link's three draws for a datagram (loss, reorder, duplicate);
    // whether it is lost.
    bool Draws(int from)
    {
        double lose = Draw(rng[from]);
        Draw(rng[from]);
        Draw(rng[from]);
        return lose < loss;
    }

    void Send(int from, const char* buf, int len)
    {
        if (!Draws(from)) {
            wire.push_back({now + delay_ms, 1 - from, std::vector<char>(buf, buf + len)});
        }
    }
};

Sim* g_sim;

int Output(const char* buf, int len, KCPCB* kcp, void*)
{
    g_sim->Send(kcp == g_sim->side[0] ? 0 : 1, buf, len);
    return 0;
}

KCPCB* Engine(uint64_t conv, uint64_t peer)
{
    KCPCB* k = ikcp_create(conv, nullptr);
    k->peer_conv = peer;
    k->state = KCP_STATE_ESTABLISHED;
    ikcp_setoutput(k, Output);
    ikcp_wndsize(k, 1024, 1024);
    k->stream = 1;
    ikcp_nodelay(k, 1, 10, 2, 1);
    return k;
}

// The latencies of the records, in ms, for one seed.
std::vector<double> Replay(uint64_t seed, double loss, uint32_t rtt_ms, uint32_t tick_ms, uint32_t phase_ms,
                           int count)
{
    Sim sim;
    g_sim = &sim;
    sim.loss = loss;
    sim.delay_ms = rtt_ms / 2;
    sim.rng[0].seed(seed * 2 + 1);
    sim.rng[1].seed(seed * 2 + 2);
    for (int i = 0; i < kHandshake[0] + kHandshake[1]; i++) {
        sim.Draws(i < kHandshake[0] ? 0 : 1);
    }
    sim.side[0] = Engine(1, 2);
    sim.side[1] = Engine(2, 1);
    std::vector<uint32_t> sent_at;
    std::vector<double> latency;
    std::vector<char> got;
    char buf[4096];
    uint32_t limit_ms = (uint32_t)count * kPeriodMs + 600000;
    for (sim.now = 0; latency.size() < (size_t)count && sim.now < limit_ms; sim.now++) {
        while (!sim.wire.empty() && sim.wire.front().due_ms == sim.now) {
            Datagram d = std::move(sim.wire.front());
            sim.wire.pop_front();
            KCPCB* k = sim.side[d.to];
            if ((int32_t)(sim.now - k->current) > 0) {
                k->current = sim.now;  // read now: the round trip ends here
            }
            ikcp_input(k, d.bytes.data(), (long)d.bytes.size());
            for (int n; (n = ikcp_recv(sim.side[1], buf, sizeof(buf))) > 0;) {
                got.insert(got.end(), buf, buf + n);
            }
            for (; got.size() >= (latency.size() + 1) * kRecord;) {
                latency.push_back(sim.now - sent_at[latency.size()]);
            }
        }
        if (sim.now % tick_ms == 0) {
            ikcp_update(sim.side[0], sim.now);
        }
        if (sim.now % tick_ms == phase_ms % tick_ms) {
            ikcp_update(sim.side[1], sim.now);
        }
        if (sim.now >= tick_ms && sim.now % kPeriodMs == phase_ms % kPeriodMs && sent_at.size() < (size_t)count) {
            char r[kRecord] = {};
            ikcp_send(sim.side[0], r, kRecord);
            sent_at.push_back(sim.now);
        }
    }
    ikcp_release(sim.side[0]);
    ikcp_release(sim.side[1]);
    return latency;
}

double Quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(q * (double)v.size() + 0.999999) - 1)];
}

}  // namespace

int main(int argc, char** argv)
{
    uint64_t seed = argc > 1 ? strtoull(argv[1], nullptr, 10) : 2024;
    double loss = (argc > 2 ? atof(argv[2]) : 10) / 100;
    uint32_t rtt_ms = argc > 3 ? (uint32_t)atoi(argv[3]) : 20;
    uint32_t tick_ms = argc > 4 ? (uint32_t)std::max(1, atoi(argv[4])) : 10;
    uint32_t phase_ms = argc > 5 ? (uint32_t)std::max(0, atoi(argv[5])) : tick_ms / 2;
    int count = argc > 6 ? std::max(1, atoi(argv[6])) : 10000;
    int seeds = argc > 7 ? std::max(1, atoi(argv[7])) : std::max(100, (1000000 + count - 1) / count);

    std::vector<double> one = Replay(seed, loss, rtt_ms, tick_ms, phase_ms, count);
    printf("simulated: %d records every 10 ms, %.0f%% loss each way, +%u ms RTT, tick %u ms, phase %u ms\n", count,
           loss * 100, rtt_ms, tick_ms, phase_ms);
    printf("seed %llu: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", (unsigned long long)seed, Quantile(one, 0.5),
           Quantile(one, 0.99), Quantile(one, 1));
    std::vector<double> p99, pooled;
    for (int s = 1; s <= seeds; s++) {
        std::vector<double> run = Replay((uint64_t)s, loss, rtt_ms, tick_ms, phase_ms, count);
        p99.push_back(Quantile(run, 0.99));
        pooled.insert(pooled.end(), run.begin(), run.end());
    }
    printf("p99 of one run over seeds 1..%d: min %.0f ms, median %.0f ms, 90th percentile %.0f ms, max %.0f ms\n",
           seeds, Quantile(p99, 0.01), Quantile(p99, 0.5), Quantile(p99, 0.9), Quantile(p99, 1));
    printf("floor: p99 %.0f ms (p50 %.0f ms) over the %zu records of seeds 1..%d pooled\n", Quantile(pooled, 0.99),
           Quantile(pooled, 0.5), pooled.size(), seeds);
    return 0;
}
