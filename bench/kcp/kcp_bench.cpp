// KCP against the kernel's TCP on the same impaired link between two
// network namespaces, in one run with one seed.
//
// Latency: COUNT records of 100 bytes, one every 10 ms, from side A to
// side B, each carrying its send time; the delivery latency of every record
// (send call to the moment the receiver holds it whole), p50 and p99. KCP
// runs with the relay's settings (window 1024, stream mode, nodelay 1,
// interval 10, fast resend 2, no congestion window) and a driver tick of
// 10 ms unless told otherwise; TCP with TCP_NODELAY. Each writer keeps its
// own schedule; the receiver takes what arrives at once.
//
// A KCP engine sends only at its driver's tick, and acknowledges only
// there: a record waits for the sender's next tick, and its acknowledgement
// for the receiver's. Between two hosts, and for records that come at
// random moments, those waits are half a tick on average. Two drivers made
// one after the other in one process tick in step instead, and records sent
// from the driver's own loop leave right after a tick: every wait would be
// a whole tick. So the receiver's ticks fall PHASE ms after the sender's,
// and the records PHASE ms after the sender's ticks (default: half a tick;
// 0 gives the lock-step case).
// Goodput: BULK bytes from A to B as fast as each goes, at two loss rates;
// at 0% loss also the share of KCP's data datagrams that carried a segment
// sent before (a resend: at 0% loss every one is spurious).
// Integrity: INTEGRITY MiB of a known pattern from A to B at 0, 5, 20 and
// 30% loss each way, checked byte for byte at B: KCP, and TCP for at most
// TCP_CAP seconds per run (it may not finish under heavy loss).
//
// Crowd: CROWD MiB from A to B over one KCP conversation, alone and beside
// a socket of side A that asked the same service for more conversations
// than one peer address and port may hold (its default budget); the
// service's tick walks every one it holds. Filler: the same beside a socket
// of side A whose conversations hold what one address and port may make
// the service hold received (segments out of order that never come in
// order) and to send (the service wrote to them what they took; they never
// acknowledge).
//
// Usage: kcp_bench [seed] [latency loss %] [added RTT ms] [bulk MiB] [KCP tick ms] [phase ms]
//                  [integrity MiB] [TCP cap s] [parts: latency,goodput,crowd,integrity] [count]
//                  [floor ms: the settings' p99 from kcp_floor, for the latency goal] [crowd MiB]
#include <arpa/inet.h>
#include <endian.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kcp_udp_driver.h"
#include "kcp_wire.h"
#include "lossy_link.h"
#include "socket_utl.h"

using namespace tarn_test;

namespace {

constexpr size_t kRecord = 100;
constexpr uint64_t kPeriodMs = 10;
constexpr uint64_t kPeriodNs = kPeriodMs * 1000000;
constexpr uint16_t kPort = 9000;
constexpr uint64_t kService = 9000;

void SleepUntil(uint64_t ns)
{
    timespec ts = NsTimespec(ns);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

[[noreturn]] void Die(const char* what)
{
    fprintf(stderr, "kcp_bench: %s\n", what);
    exit(1);
}

// A record: its number and send time, then padding.
void MakeRecord(char* r, uint32_t seq, uint64_t sent_ns)
{
    memset(r, 'r', kRecord);
    memcpy(r, &seq, sizeof(seq));
    memcpy(r + 4, &sent_ns, sizeof(sent_ns));
}

// Cuts received bytes into records and notes each one's latency.
struct RecordSink {
    std::string pending;
    std::vector<double> latency_ms;
    uint32_t next = 0;
    bool in_order = true;

    void Take(const char* d, size_t n)
    {
        uint64_t now = MonotonicNs();
        pending.append(d, n);
        size_t at = 0;
        for (; pending.size() - at >= kRecord; at += kRecord) {
            uint32_t seq;
            uint64_t sent;
            memcpy(&seq, pending.data() + at, sizeof(seq));
            memcpy(&sent, pending.data() + at + 4, sizeof(sent));
            in_order = in_order && seq == next;
            next++;
            latency_ms.push_back((double)(now - sent) / 1e6);
        }
        pending.erase(0, at);
    }
};

struct Figures {
    double p50, p99, max;
};

Figures Percentiles(std::vector<double> v)
{
    if (v.empty()) {
        return {0, 0, 0};
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, (size_t)(q * (double)v.size() + 0.999999) - 1)]; };
    return {at(0.50), at(0.99), v.back()};
}

// ---- KCP ----

KCPCB* g_accepted;
int g_count = 10000;  // latency records
uint32_t g_tick_ms = 10;
uint32_t g_phase_ms = 5;

// What the sending side's engine put on the wire: datagrams that carried
// data, and data segments sent before (by number).
struct SendCount {
    uint64_t data_datagrams = 0;
    uint64_t resent = 0;
    std::vector<bool> seen;
};
SendCount g_send;

int CountingOutput(const char* buf, int len, KCPCB* kcp, void* user)
{
    bool data = false;
    for (int at = 0; at + KCP_OVERHEAD <= len;) {
        KCP_SEG_HDR h;
        memcpy(&h, buf + at, sizeof(h));
        if (h.cmd == KCP_CMD_PUSH) {
            uint32_t sn = be32toh(h.sn);
            if (sn >= g_send.seen.size()) {
                g_send.seen.resize((size_t)sn * 2 + 1024);
            }
            g_send.resent += g_send.seen[sn];
            g_send.seen[sn] = true;
            data = true;
        }
        at += KCP_OVERHEAD + (int)be32toh(h.len);
    }
    g_send.data_datagrams += data;
    return KcpUdpDriver::Output(buf, len, kcp, user);
}

// The byte at offset i of the integrity pattern.
uint8_t PatternByte(uint64_t i) { return (uint8_t)((i * 2654435761u) >> 13 ^ i >> 20); }

void RelaySettings(KCPCB* k)
{
    KCP_SetWndSize(k, 1024, 1024);
    KCP_SetStreamMode(k);
    KCP_SetNodelay(k, 1, 10, 2, 1);
}

int Accept(KCPCB* k, int what, KCP_HANDSHAKE_INFO*)
{
    if (what == 0) {
        RelaySettings(k);
        g_accepted = k;
    }
    return 0;
}

// A connected KCP pair across the link, each end on port: the client on side A.
struct KcpPair {
    KcpUdpDriver srv;
    KcpUdpDriver cli;
    KCPCB* client = nullptr;
    KCPCB* server = nullptr;

    explicit KcpPair(const LossyLink& link, uint16_t port = kPort)
        : srv(link.Socket(LinkSide::kB, SOCK_DGRAM), link.Addr(LinkSide::kB), htons(port), g_tick_ms),
          cli(link.Socket(LinkSide::kA, SOCK_DGRAM), link.Addr(LinkSide::kA), htons(port), g_tick_ms)
    {
        if (!srv.ok() || !cli.ok()) {
            Die("KCP driver");
        }
        KCPCB* l = KCP_OpenListen(srv.ctx(), kService, nullptr);
        KCP_SetStateCallback(l, Accept);
        client = KCP_OpenClient(cli.ctx(), nullptr);
        RelaySettings(client);
        cli.Aim(client, srv);
        g_accepted = nullptr;
        KCP_Connect(client, kService);
        if (!PumpUntil({&srv, &cli}, [&] { return g_accepted && KCP_GetState(client) == KCP_STATE_ESTABLISHED; },
                       20000)) {
            Die("KCP handshake");
        }
        server = g_accepted;
        srv.ShiftTick(g_phase_ms);
        g_send = SendCount();
        KCP_SetOutput(client, CountingOutput);
    }
};

// The records go out on their own schedule, g_phase_ms after the sender's
// ticks; the loop wakes for a record, a datagram or a tick.
RecordSink KcpLatency(const LossyLink& link)
{
    KcpPair p(link);
    RecordSink sink;
    int sent = 0;
    // On the engines' clock, as the ticks are: kept on another clock, the
    // records would slide through the ticks' phase within a run.
    uint64_t next_ms = p.cli.NextTickMs() + g_phase_ms;
    uint64_t end = MonotonicNs() + ((uint64_t)g_count * kPeriodMs + 60000) * 1000000ull;
    pollfd fds[2] = {{p.srv.fd(), POLLIN, 0}, {p.cli.fd(), POLLIN, 0}};
    char buf[4096];
    while (sink.latency_ms.size() < (size_t)g_count) {
        uint64_t now = MonotonicNs();
        if (now >= end) {
            Die("KCP latency run did not finish");
        }
        if (sent < g_count && KcpUdpDriver::NsUntil(next_ms) == 0) {
            char r[kRecord];
            MakeRecord(r, (uint32_t)sent, MonotonicNs());
            if (KCP_Send(p.client, r, (int)kRecord) != (int)kRecord) {
                Die("KCP send");
            }
            sent++;
            next_ms += kPeriodMs;
        }
        uint64_t wait = std::min({p.srv.NsToTick(), p.cli.NsToTick(), end - now});
        if (sent < g_count) {
            wait = std::min(wait, KcpUdpDriver::NsUntil(next_ms));
        }
        timespec ts = {(time_t)(wait / 1000000000ull), (long)(wait % 1000000000ull)};
        ppoll(fds, 2, &ts, nullptr);
        p.srv.Poll(0);
        for (int n; (n = KCP_Recv(p.server, buf, sizeof(buf))) > 0;) {
            sink.Take(buf, (size_t)n);
        }
        p.cli.Poll(0);
    }
    return sink;
}

// One one-way transfer: its goodput, and whether every byte was the pattern's.
struct Transfer {
    double mbps = 0;
    bool intact = true;
    bool finished = false;
    uint64_t got = 0;

    // n bytes received; checked when check is set.
    void Took(const char* p, size_t n, bool check)
    {
        for (size_t i = 0; check && i < n; i++) {
            intact = intact && (uint8_t)p[i] == PatternByte(got + i);
        }
        got += n;
    }
    void Timed(uint64_t start_ns) { mbps = (double)got / ((double)(MonotonicNs() - start_ns) / 1e9) / 1e6; }
};

// The pattern's bytes from offset at, when check is set.
void FillPattern(char* p, uint64_t at, size_t n, bool check)
{
    for (size_t i = 0; check && i < n; i++) {
        p[i] = (char)PatternByte(at + i);
    }
}

// A transfer's goodput; the program ends when it did not finish.
double GoodputOf(const Transfer& t, const char* what)
{
    if (!t.finished) {
        Die(what);
    }
    return t.mbps;
}

// bytes from A to B over the pair as fast as its conversation goes; the
// pattern is checked byte for byte when check is set.
Transfer KcpMove(KcpPair& p, uint64_t bytes, bool check, int limit_ms)
{
    std::vector<char> chunk(16384);
    uint64_t sent = 0;
    Transfer t;
    std::vector<char> buf(65536);
    uint64_t start = MonotonicNs();
    t.finished = PumpUntil(
        {&p.srv, &p.cli},
        [&] {
            while (sent < bytes && ikcp_waitsnd(p.client) < 2048) {
                int n = (int)std::min<uint64_t>(chunk.size(), bytes - sent);
                FillPattern(chunk.data(), sent, (size_t)n, check);
                int r = KCP_Send(p.client, chunk.data(), n);
                if (r <= 0) {
                    break;
                }
                sent += (uint64_t)r;
            }
            for (int n; (n = KCP_Recv(p.server, buf.data(), (int)buf.size())) > 0;) {
                t.Took(buf.data(), (size_t)n, check);
            }
            return t.got == bytes;
        },
        limit_ms);
    t.Timed(start);
    return t;
}

Transfer KcpTransfer(const LossyLink& link, uint64_t bytes, bool check, int limit_ms)
{
    KcpPair p(link);
    return KcpMove(p, bytes, check, limit_ms);
}

double KcpGoodput(const LossyLink& link, uint64_t bytes)
{
    return GoodputOf(KcpTransfer(link, bytes, false, 300000), "KCP bulk run did not finish");
}

// ---- TCP ----

struct TcpPair {
    int client = -1;
    int server = -1;

    explicit TcpPair(const LossyLink& link)
    {
        int lst = link.Socket(LinkSide::kB, SOCK_STREAM);
        int one = 1;
        setsockopt(lst, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa = link.SockAddr(LinkSide::kB, kPort);
        if (lst < 0 || bind(lst, (sockaddr*)&sa, sizeof(sa)) != 0 || listen(lst, 1) != 0) {
            Die("TCP listener");
        }
        client = link.Socket(LinkSide::kA, SOCK_STREAM);
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (connect(client, (sockaddr*)&sa, sizeof(sa)) != 0) {
            Die("TCP connect");
        }
        server = accept(lst, nullptr, nullptr);
        close(lst);
        if (server < 0) {
            Die("TCP accept");
        }
    }
    ~TcpPair()
    {
        close(client);
        close(server);
    }
};

RecordSink TcpLatency(const LossyLink& link)
{
    TcpPair p(link);
    RecordSink sink;
    std::thread writer([&] {
        uint64_t next = MonotonicNs();
        for (int i = 0; i < g_count; i++) {
            SleepUntil(next);
            char r[kRecord];
            MakeRecord(r, (uint32_t)i, MonotonicNs());
            if (write(p.client, r, kRecord) != (ssize_t)kRecord) {
                Die("TCP write");
            }
            next += kPeriodNs;
        }
    });
    char buf[4096];
    while (sink.latency_ms.size() < (size_t)g_count) {
        ssize_t n = read(p.server, buf, sizeof(buf));
        if (n <= 0) {
            Die("TCP read");
        }
        sink.Take(buf, (size_t)n);
    }
    writer.join();
    return sink;
}

// As KcpTransfer; the reader stops after limit_ms.
Transfer TcpTransfer(const LossyLink& link, uint64_t bytes, bool check, int limit_ms)
{
    TcpPair p(link);
    uint64_t start = MonotonicNs();
    uint64_t end = start + (uint64_t)limit_ms * 1000000;
    std::thread writer([&] {
        std::vector<char> chunk(65536);
        for (uint64_t sent = 0; sent < bytes;) {
            size_t n = (size_t)std::min<uint64_t>(chunk.size(), bytes - sent);
            FillPattern(chunk.data(), sent, n, check);
            ssize_t w = write(p.client, chunk.data(), n);
            if (w <= 0) {
                return;  // the reader gave up and the pair is going
            }
            sent += (uint64_t)w;
        }
    });
    Transfer t;
    std::vector<char> buf(1 << 16);
    timeval step = {0, 100000};
    setsockopt(p.server, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof(step));
    while (t.got < bytes && MonotonicNs() < end) {
        ssize_t n = read(p.server, buf.data(), buf.size());
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            Die("TCP read");
        }
        t.Took(buf.data(), n > 0 ? (size_t)n : 0, check);
    }
    t.finished = t.got == bytes;
    t.Timed(start);
    shutdown(p.client, SHUT_RDWR);
    shutdown(p.server, SHUT_RDWR);
    writer.join();
    return t;
}

double TcpGoodput(const LossyLink& link, uint64_t bytes)
{
    return GoodputOf(TcpTransfer(link, bytes, false, 300000), "TCP bulk run did not finish");
}

// The run's settings and its link.
struct Run {
    uint64_t seed;
    double loss;  // of the latency part
    uint32_t rtt_ms;
    uint64_t bulk;
    uint64_t integrity_bytes;
    uint64_t crowd_bytes;
    int tcp_cap_s;
    double floor_ms;  // 0: not given
    LossyLink* link;

    void Impair(double l) const
    {
        link->Reseed(seed);
        link->SetImpairment(LinkDir::kBoth, {.loss = l, .delay_us = rtt_ms * 1000 / 2});
    }
};

// What the link did in a latency run, each way: packets and the share lost.
template <class F>
RecordSink Watched(const Run& r, F run, std::string* seen)
{
    r.Impair(r.loss);
    LinkStats a0 = r.link->Stats(LinkDir::kAtoB), b0 = r.link->Stats(LinkDir::kBtoA);
    RecordSink sink = run(*r.link);
    LinkStats a = r.link->Stats(LinkDir::kAtoB), b = r.link->Stats(LinkDir::kBtoA);
    uint64_t as = a.seen - a0.seen, bs = b.seen - b0.seen;
    char text[160];
    snprintf(text, sizeof(text), "A->B %llu packets, %.1f%% lost; B->A %llu packets, %.1f%% lost",
             (unsigned long long)as, as ? 100.0 * (double)(a.dropped - a0.dropped) / (double)as : 0.0,
             (unsigned long long)bs, bs ? 100.0 * (double)(b.dropped - b0.dropped) / (double)bs : 0.0);
    *seen = text;
    return sink;
}

void LatencyPart(const Run& r)
{
    std::string seen[2];
    RecordSink k = Watched(r, KcpLatency, &seen[0]);
    RecordSink t = Watched(r, TcpLatency, &seen[1]);
    Figures kf = Percentiles(k.latency_ms), tf = Percentiles(t.latency_ms);
    if (!k.in_order || !t.in_order) {
        Die("records out of order");
    }
    printf(
        "latency: %d records of %zu bytes every 10 ms, %.0f%% loss each way, +%u ms RTT, seed %llu, "
        "KCP tick %u ms, phase %u ms\n",
        g_count, kRecord, r.loss * 100, r.rtt_ms, (unsigned long long)r.seed, g_tick_ms, g_phase_ms);
    printf("%-10s%10s%10s%10s\n", "", "p50 ms", "p99 ms", "max ms");
    printf("%-10s%10.1f%10.1f%10.1f\n", "KCP", kf.p50, kf.p99, kf.max);
    printf("%-10s%10.1f%10.1f%10.1f\n", "TCP", tf.p50, tf.p99, tf.max);
    printf("%-10s%9.2fx%9.2fx%9.2fx\n", "KCP/TCP", kf.p50 / tf.p50, kf.p99 / tf.p99, kf.max / tf.max);
    printf("link, KCP run: %s\nlink, TCP run: %s\n", seen[0].c_str(), seen[1].c_str());
    if (r.floor_ms > 0) {
        printf("goal KCP p99 at %.0f%% loss within 10%% of the settings' floor (%.0f ms): %s (%.1f ms, %.2fx)\n",
               r.loss * 100, r.floor_ms, kf.p99 <= r.floor_ms * 1.1 ? "met" : "NOT met", kf.p99, kf.p99 / r.floor_ms);
    }
}

void GoodputPart(const Run& r)
{
    double goodput[2][2];
    SendCount clean;  // of the KCP run at 0% loss
    const double kBulkLoss[2] = {0, 0.01};
    for (int i = 0; i < 2; i++) {
        r.Impair(kBulkLoss[i]);
        goodput[0][i] = KcpGoodput(*r.link, r.bulk);
        if (i == 0) {
            clean = g_send;
        }
        r.Impair(kBulkLoss[i]);
        goodput[1][i] = TcpGoodput(*r.link, r.bulk);
    }
    printf("goodput: %llu MiB one way, +%u ms RTT (MB/s, 10^6 bytes)\n", (unsigned long long)(r.bulk >> 20),
           r.rtt_ms);
    printf("%-10s%12s%12s\n", "", "0% loss", "1% loss");
    printf("%-10s%12.1f%12.1f\n", "KCP", goodput[0][0], goodput[0][1]);
    printf("%-10s%12.1f%12.1f\n", "TCP", goodput[1][0], goodput[1][1]);
    printf("%-10s%11.2fx%11.2fx\n", "KCP/TCP", goodput[0][0] / goodput[1][0], goodput[0][1] / goodput[1][1]);
    const double resend_share = clean.data_datagrams ? (double)clean.resent / (double)clean.data_datagrams : 0;
    printf("KCP resends at 0%% loss: %llu of %llu data datagrams (%.2f%%)\n", (unsigned long long)clean.resent,
           (unsigned long long)clean.data_datagrams, resend_share * 100);
    printf("goal KCP resends at 0%% loss < 2%% of data datagrams: %s (%.2f%%)\n",
           resend_share < 0.02 ? "met" : "NOT met", resend_share * 100);
    printf("goal KCP goodput at 0%% loss at least 0.45x TCP: %s (%.2fx)\n",
           goodput[0][0] >= 0.45 * goodput[1][0] ? "met" : "NOT met", goodput[0][0] / goodput[1][0]);
}

// Returns whether KCP's transfers all finished intact.
bool IntegrityPart(const Run& r)
{
    const double kIntegrityLoss[4] = {0, 0.05, 0.20, 0.30};
    Transfer integrity[2][4];
    for (int i = 0; i < 4; i++) {
        r.Impair(kIntegrityLoss[i]);
        integrity[0][i] = KcpTransfer(*r.link, r.integrity_bytes, true, r.tcp_cap_s * 1000);
        r.Impair(kIntegrityLoss[i]);
        integrity[1][i] = TcpTransfer(*r.link, r.integrity_bytes, true, r.tcp_cap_s * 1000);
    }
    printf("integrity: %llu MiB one way, +%u ms RTT, checked byte for byte (MB/s; TCP stops after %d s)\n",
           (unsigned long long)(r.integrity_bytes >> 20), r.rtt_ms, r.tcp_cap_s);
    printf("%-10s", "loss");
    for (double l : kIntegrityLoss) {
        printf("%18.0f%%", l * 100);
    }
    printf("\n");
    for (int k = 0; k < 2; k++) {
        printf("%-10s", k == 0 ? "KCP" : "TCP");
        for (const Transfer& t : integrity[k]) {
            char cell[64];
            if (t.finished) {
                snprintf(cell, sizeof(cell), "%.1f %s", t.mbps, t.intact ? "intact" : "CORRUPT");
            } else {
                snprintf(cell, sizeof(cell), "%.1f MB %s", (double)t.got / 1e6, t.intact ? "unfinished" : "CORRUPT");
            }
            printf("%19s", cell);
        }
        printf("\n");
    }
    bool intact = true;
    for (const Transfer& t : integrity[0]) {
        intact = intact && t.finished && t.intact;
    }
    printf("goal KCP %llu MiB intact at 0, 5, 20 and 30%% loss: %s\n",
           (unsigned long long)(r.integrity_bytes >> 20), intact ? "met" : "NOT met");
    return intact;
}

// Conversations of one socket of side A with the service of pair `to`,
// each made by a full handshake; those the service took.
std::vector<KCPCB*> OpenFrom(KcpUdpDriver& from, KcpPair& to, uint32_t n)
{
    std::vector<KCPCB*> convs;
    for (uint32_t i = 0; i < n; i++) {
        convs.push_back(KCP_OpenClient(from.ctx(), nullptr));
        RelaySettings(convs.back());
        from.Aim(convs.back(), to.srv);
        KCP_Connect(convs.back(), kService);
    }
    return convs;
}

// The service's conversations with the socket at port (network order).
std::vector<KCPCB*> HeldFrom(KcpPair& p, uint16_t port)
{
    std::vector<KCPCB*> out;
    KCPCTX* ctx = p.srv.ctx();
    for (int i = KCPCTX_NextIndex(ctx, -1); i >= 0; i = KCPCTX_NextIndex(ctx, i)) {
        KCPCB* k = KCPCTX_KcpAtIndex(ctx, i);
        if (k && KCP_GetSrcPort(k) == port && KCP_GetState(k) == KCP_STATE_ESTABLISHED) {
            out.push_back(k);
        }
    }
    return out;
}

// A socket of side A that makes the service of pair `to` hold what one
// address and port may: its conversations are sent 8000-byte segments
// ahead of a gap until the service takes no more, and the service writes
// to them until they take no more (they never acknowledge: the filler's
// driver is not read again). What the service then holds of the filler's,
// received and to send.
struct Filler {
    KcpUdpDriver drv;
    uint64_t received = 0, sending = 0;

    Filler(const LossyLink& link, KcpPair& to)
        : drv(link.Socket(LinkSide::kA, SOCK_DGRAM), link.Addr(LinkSide::kA), 0, g_tick_ms)
    {
        constexpr uint32_t kConvs = 16, kSegments = 200;
        std::vector<KCPCB*> convs = OpenFrom(drv, to, kConvs);
        if (!PumpUntil({&to.srv, &drv}, [&] { return HeldFrom(to, drv.port()).size() == kConvs; }, 60000)) {
            Die("the filler's handshakes did not end");
        }
        const std::string data(8000, 'f');
        for (uint32_t sn = 1; sn <= kSegments; sn++) {
            const uint64_t in = to.srv.counts().in;
            for (KCPCB* c : convs) {
                const std::string d = KcpUnit({.dst = KCP_GetPeerConv(c), .src = KCP_GetConv(c), .cmd = KCP_CMD_PUSH,
                                               .sn = sn, .wnd = 1024, .data = data});
                Socket_SendTo(drv.fd(), d.data(), (int)d.size(), to.srv.addr(), to.srv.port());
            }
            if (!PumpUntil({&to.srv}, [&] { return to.srv.counts().in >= in + kConvs; }, 60000)) {
                Die("the filler's segments did not arrive");
            }
        }
        const std::string junk(16384, 'j');
        for (KCPCB* k : HeldFrom(to, drv.port())) {
            while (KCP_Send(k, junk.data(), (int)junk.size()) > 0) {
            }
            received += ikcp_held(k, KCP_HOLD_RCV);
            sending += ikcp_held(k, KCP_HOLD_SND);
        }
    }
};

// The time of CROWD MiB from A to B over a conversation whose service is
// alone, over one whose service holds as many conversations with one other
// socket of side A as one peer address and port may (more are asked for:
// the service refuses them), and over one whose service holds what one
// peer may make it hold received and to send; the three take turns, 7
// rounds each, and each figure is the median of its rounds.
void CrowdPart(const Run& r)
{
    constexpr int kRounds = 7;
    const uint32_t bound = (uint32_t)kKcpCtxDefaults[KCPCTX_PEER].conversations, asked = bound + 64;
    r.Impair(0);
    KcpPair calm(*r.link), crowded(*r.link, kPort + 1), filled(*r.link, kPort + 2);
    KcpUdpDriver crowd(r.link->Socket(LinkSide::kA, SOCK_DGRAM), r.link->Addr(LinkSide::kA), 0, g_tick_ms);
    if (!crowd.ok()) {
        Die("crowd driver");
    }
    std::vector<KCPCB*> convs = OpenFrom(crowd, crowded, asked);
    // Until the service holds, or has refused, each of them.
    auto held = [&] { return (uint32_t)HeldFrom(crowded, crowd.port()).size(); };
    auto refused = [&] {
        return (uint32_t)std::count_if(convs.begin(), convs.end(),
                                       [](KCPCB* k) { return KCP_GetState(k) == KCP_STATE_IDLE; });
    };
    if (!PumpUntil(
            {&crowded.srv, &crowded.cli, &crowd}, [&] { return held() + refused() == asked; }, 60000)) {
        Die("the crowd's handshakes did not end");
    }
    Filler filler(*r.link, filled);
    KcpPair* pairs[] = {&calm, &crowded, &filled};
    std::vector<double> ms[3];
    for (int i = 0; i < 3 * kRounds; i++) {
        KcpPair& p = *pairs[i % 3];
        const uint64_t start = MonotonicNs();
        GoodputOf(KcpMove(p, r.crowd_bytes, true, 60000), "KCP transfer of the crowd part did not finish");
        ms[i % 3].push_back((double)(MonotonicNs() - start) / 1e6);
    }
    for (std::vector<double>& v : ms) {
        std::sort(v.begin(), v.end());
    }
    const double alone = ms[0][kRounds / 2], beside = ms[1][kRounds / 2], filled_ms = ms[2][kRounds / 2];
    const KCPCTX_LIMITS& peer = kKcpCtxDefaults[KCPCTX_PEER];
    printf("crowd: %llu MiB one way, +%u ms RTT, beside one address and port that asked for %u conversations,\n"
           "and beside one that holds what it may make the service hold\n",
           (unsigned long long)(r.crowd_bytes >> 20), r.rtt_ms, asked);
    printf("the service holds %u of them and refused %u (its bound: %u)\n", held(), refused(), bound);
    printf("the filler holds %.2f MiB received and %.2f MiB to send (its budgets: %.0f MiB each, and a segment for "
           "each of its conversations)\n",
           (double)filler.received / (1 << 20), (double)filler.sending / (1 << 20), (double)peer.received / (1 << 20));
    printf("%-10s%12s%12s%12s\n", "", "alone", "beside", "filled");
    printf("%-10s%10.1fms%10.1fms%10.1fms\n", "KCP", alone, beside, filled_ms);
    printf("goal the service holds no more than its bound: %s\n", held() <= bound ? "met" : "NOT met");
    const uint64_t slack = 16 * (1360 + sizeof(KCP_SEG));
    printf("goal the filler holds no more than its budgets: %s\n",
           filler.received <= peer.received && filler.sending <= peer.sending + slack ? "met" : "NOT met");
    printf("goal beside the crowd at most 1.2x the time alone: %s (%.2fx)\n", beside <= 1.2 * alone ? "met" : "NOT met",
           beside / alone);
    printf("goal beside the filler at most 1.2x the time alone: %s (%.2fx)\n",
           filled_ms <= 1.2 * alone ? "met" : "NOT met", filled_ms / alone);
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);  // a TCP writer whose reader gave up
    Run r;
    r.seed = argc > 1 ? strtoull(argv[1], nullptr, 10) : 2024;
    r.loss = (argc > 2 ? atof(argv[2]) : 10) / 100;
    r.rtt_ms = argc > 3 ? (uint32_t)atoi(argv[3]) : 20;
    r.bulk = (argc > 4 ? strtoull(argv[4], nullptr, 10) : 32) << 20;
    g_tick_ms = argc > 5 ? (uint32_t)std::max(1, atoi(argv[5])) : 10;
    g_phase_ms = argc > 6 ? (uint32_t)std::max(0, atoi(argv[6])) % g_tick_ms : g_tick_ms / 2;
    r.integrity_bytes = (argc > 7 ? strtoull(argv[7], nullptr, 10) : 64) << 20;
    r.tcp_cap_s = argc > 8 ? std::max(1, atoi(argv[8])) : 60;
    std::string parts = argc > 9 ? argv[9] : "latency,goodput,integrity";
    g_count = argc > 10 ? std::max(1, atoi(argv[10])) : 10000;
    r.floor_ms = argc > 11 ? atof(argv[11]) : 0;
    r.crowd_bytes = (argc > 12 ? strtoull(argv[12], nullptr, 10) : 1) << 20;
    std::string why = LossyLinkUnavailableReason();
    if (!why.empty()) {
        Die(why.c_str());
    }
    LossyLink link(r.seed);
    if (!link.ok()) {
        Die(link.error().c_str());
    }
    r.link = &link;
    auto wanted = [&](const char* part) { return parts.find(part) != std::string::npos; };
    if (wanted("latency")) {
        LatencyPart(r);
    }
    if (wanted("goodput")) {
        GoodputPart(r);
    }
    if (wanted("crowd")) {
        CrowdPart(r);
    }
    bool intact = !wanted("integrity") || IntegrityPart(r);
    return intact ? 0 : 1;
}
