// Bulk transfer through the user-space TCP stack's TUN path, against the
// kernel's own TCP over the same forwarding path, in one run: two network
// namespaces a (10.0.1.0/24, where the stack lives at 10.0.1.2) and b
// (10.0.2.0/24), joined by the driver, which forwards between them with the
// same seeded impairment that it applies to the stack's packets.
//
//   kernel->kernel   a sends to b through the driver (the peer's figure)
//   kernel->utcp     a sends to a sink on the stack
//   utcp->kernel     the stack sends to a sink in a
//
// Usage: bench_utcp_bulk MEGABYTES LOSS [SEED]   (LOSS as a share, 0.01)
// Prints one line per path: "<path> <MB/s>" (10^6 bytes per second), or
// "<path> failed" when a transfer did not finish in time. With BENCH_PATHS=f
// it runs a one-byte out-of-order flood instead and prints the driver
// thread's CPU share forwarding it to the kernel and feeding it to the
// stack, and what the stack pinned and the process grew per receive buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "socket_utl.h"
#include "tcpip_pkt.h"
#include "tun_netns.h"
#include "utcp_apps.h"
#include "utcp_tun_driver.h"

using namespace tarn_test;

namespace {

constexpr uint32_t kStack = 0x0A000102;
constexpr uint32_t kKernelA = 0x0A000101;
constexpr uint32_t kKernelB = 0x0A000201;
constexpr uint16_t kMss = 1460;
constexpr uint32_t kBuffer = 16u << 20;
constexpr int kTimeoutMs = 300000;

double NowSec()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

int Listen(const Netns& ns, uint32_t host, uint16_t port)
{
    int fd = ns.Socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || Socket_Listen(fd, htonl(host), htons(port), 4) != 0) {
        return -1;
    }
    return fd;
}

// Accepts one connection and reads it to its end; the byte count.
void KernelSink(int lfd, std::atomic<uint64_t>* got, std::atomic<bool>* done)
{
    int fd = accept(lfd, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    while (fd >= 0) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            break;
        }
        *got += (uint64_t)n;
    }
    if (fd >= 0) {
        close(fd);
    }
    *done = true;
}

// Connects (a socket made in its namespace) and sends bytes, then closes.
void KernelSource(int fd, uint32_t host, uint16_t port, uint64_t bytes)
{
    if (Socket_Connect(fd, host, port) != 0) {
        close(fd);
        return;
    }
    std::vector<char> buf(1 << 20, 'x');
    while (bytes) {
        ssize_t n = send(fd, buf.data(), (size_t)std::min<uint64_t>(bytes, buf.size()), MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        bytes -= (uint64_t)n;
    }
    close(fd);
}

double Rate(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

UtcpTunDriver* g_drv = nullptr;

void Report(const char* path, bool ok, uint64_t bytes, double seconds)
{
    if (getenv("BENCH_VERBOSE") && g_drv) {
        const auto& s = g_drv->stats();
        const UTCP_STATS& u = g_drv->ctx()->stats;
        fprintf(stderr, "  %s: to_stack %lu from_stack %lu forwarded %lu dropped %lu; data sent %d rto %d\n", path,
                (unsigned long)s.to_stack, (unsigned long)s.from_stack, (unsigned long)s.forwarded,
                (unsigned long)s.dropped, u.tx_data, u.timeouts[0]);
    }
    if (ok) {
        printf("%s %.1f\n", path, Rate(bytes, seconds));
    } else {
        printf("%s failed\n", path);
    }
    fflush(stdout);
}

void KernelToKernel(UtcpTunDriver& drv, const Netns& a, const Netns& b, uint64_t bytes)
{
    int lfd = Listen(b, kKernelB, 5001);
    std::atomic<uint64_t> got{0};
    std::atomic<bool> done{false};
    std::thread sink(KernelSink, lfd, &got, &done);
    double t0 = NowSec();
    std::thread source(KernelSource, a.Socket(AF_INET, SOCK_STREAM, 0), kKernelB, 5001, bytes);
    bool ok = drv.RunUntil([&] { return done.load(); }, kTimeoutMs);
    double t = NowSec() - t0;
    if (!ok) {
        shutdown(lfd, SHUT_RDWR);
    }
    source.join();
    sink.join();
    close(lfd);
    Report("kernel->kernel", ok && got == bytes, bytes, t);
}

void KernelToUtcp(UtcpTunDriver& drv, const Netns& a, uint64_t bytes)
{
    UtcpListener listener(drv.ctx(), kStack, 5002, 16, kMss, kBuffer);
    listener.on_accept = [](UtcpConn& c) {
        c.set_keep(false);
        c.set_close_on_eof(true);
    };
    double t0 = NowSec();
    std::thread source(KernelSource, a.Socket(AF_INET, SOCK_STREAM, 0), kStack, 5002, bytes);
    bool ok = drv.RunUntil([&] { return !listener.conns().empty() && listener.conns()[0]->closed(); }, kTimeoutMs);
    double t = NowSec() - t0;
    source.join();
    if (getenv("BENCH_NSTAT")) {
        RunResult r = a.Exec({"nstat", "-az"});
        fprintf(stderr, "%s\n", r.out.c_str());
    }
    Report("kernel->utcp", ok && listener.conns()[0]->received_bytes() == bytes, bytes, t);
}

void UtcpToKernel(UtcpTunDriver& drv, const Netns& a, uint64_t bytes)
{
    int lfd = Listen(a, kKernelA, 5003);
    std::atomic<uint64_t> got{0};
    std::atomic<bool> done{false};
    std::thread sink(KernelSink, lfd, &got, &done);
    double t0 = NowSec();
    auto conn = UtcpConnectTo(drv.ctx(), kKernelA, 5003, kMss, kBuffer);
    if (conn) {
        conn->WriteStream(bytes, 1);
        conn->CloseWhenSent();
        drv.SetRoundHook([&] { conn->Flush(); });
    }
    bool ok = conn && drv.RunUntil([&] { return done.load(); }, kTimeoutMs);
    double t = NowSec() - t0;
    drv.SetRoundHook(nullptr);
    if (getenv("BENCH_NSTAT")) {
        RunResult r = a.Exec({"nstat", "-az"});
        fprintf(stderr, "%s\n", r.out.c_str());
    }
    if (!ok) {
        shutdown(lfd, SHUT_RDWR);
    }
    sink.join();
    close(lfd);
    Report("utcp->kernel", ok && got == bytes, bytes, t);
}

// ---- One-byte flood ----

double ThreadCpuSec()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

long RssKb()
{
    FILE* f = fopen("/proc/self/status", "r");
    long kb = 0;
    char line[256];
    while (f && fgets(line, sizeof(line), f)) {
        if (sscanf(line, "VmRSS: %ld", &kb) == 1) {
            break;
        }
    }
    if (f) {
        fclose(f);
    }
    return kb;
}

// Writes one-byte TCP segments from src:sport to dst:dport, the sequence
// number stepping by two from seq, at pps a second for seconds, from a raw
// socket of the namespace.
void RawFlood(int fd, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq, uint32_t ack, int pps,
              double seconds)
{
    uint8_t p[41] = {0x45, 0, 0, 41, 0, 0, 0, 0, 64, 6};
    uint32_t s = htonl(src), d = htonl(dst);
    memcpy(p + 12, &s, 4);
    memcpy(p + 16, &d, 4);
    uint8_t* t = p + 20;
    t[0] = (uint8_t)(sport >> 8);
    t[1] = (uint8_t)sport;
    t[2] = (uint8_t)(dport >> 8);
    t[3] = (uint8_t)dport;
    t[12] = 5 << 4;
    t[13] = 0x10;
    t[14] = t[15] = 0xFF;
    t[20] = 'x';
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = d;
    double t0 = NowSec();
    for (uint64_t k = 0;; k++) {
        double due = t0 + (double)k / pps;
        if (due - t0 >= seconds) {
            break;
        }
        while (NowSec() < due) {
        }
        uint32_t q = seq + 2 * (uint32_t)k;
        for (int i = 0; i < 4; i++) {
            t[4 + i] = (uint8_t)(q >> (24 - 8 * i));
            t[8 + i] = (uint8_t)(ack >> (24 - 8 * i));
        }
        t[16] = t[17] = 0;
        uint16_t sum = TCP_Checksum(t, 21, s, d);
        memcpy(t + 16, &sum, 2);
        sendto(fd, p, sizeof(p), 0, (sockaddr*)&to, sizeof(to));
    }
}

// The driver thread's share of one CPU while a flood of pps one-byte
// segments runs for seconds, with fn running the flood.
double FloodCpu(UtcpTunDriver& drv, double seconds, const std::function<void()>& flood)
{
    std::atomic<bool> done{false};
    double c0 = ThreadCpuSec(), t0 = NowSec();
    std::thread sender([&] {
        flood();
        done = true;
    });
    drv.RunUntil([&] { return done.load(); }, (int)(seconds * 1000) + 10000);
    drv.RunUntil([] { return false; }, 200);   // what is still queued
    double cpu = ThreadCpuSec() - c0, wall = NowSec() - t0;
    sender.join();
    return wall > 0 ? 100 * cpu / wall : 0;
}

// A one-byte flood with gaps into a connection of the stack with a 4 MB
// buffer, against the same flood forwarded by the driver to the kernel of
// namespace b: the driver thread's CPU share for each, and what the
// stack's out-of-order queue pinned and the process's resident memory grew,
// both as multiples of the receive buffer.
void OneByteFlood(UtcpTunDriver& drv, const Netns& a, int pps, double seconds)
{
    constexpr uint32_t kFloodBuffer = 4u << 20;
    int raw = a.Socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    double fwd = FloodCpu(drv, seconds, [&] { RawFlood(raw, kKernelA, 40000, kKernelB, 5999, 1, 1, pps, seconds); });
    printf("flood-forward-cpu %.1f\n", fwd);

    UtcpListener listener(drv.ctx(), kStack, 5004, 16, kMss, kFloodBuffer);
    int fd = a.Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5004);
    to.sin_addr.s_addr = htonl(kStack);
    connect(fd, (sockaddr*)&to, sizeof(to));
    if (!drv.RunUntil([&] { return !listener.conns().empty(); }, 5000)) {
        printf("flood-utcp-cpu failed\n");
        return;
    }
    sockaddr_in me{};
    socklen_t len = sizeof(me);
    getsockname(fd, (sockaddr*)&me, &len);
    UTCP_TCB* c = listener.conns()[0]->handle();
    size_t pinned = 0;
    drv.SetRoundHook([&] { pinned = std::max<size_t>(pinned, c->ooo_pinned); });
    const uint32_t seq = c->rcv_nxt + 1000, ack = c->snd_nxt;
    long rss0 = RssKb();
    double cpu = FloodCpu(drv, seconds,
                          [&] { RawFlood(raw, kKernelA, ntohs(me.sin_port), kStack, 5004, seq, ack, pps, seconds); });
    long rss = RssKb() - rss0;
    drv.SetRoundHook(nullptr);
    printf("flood-utcp-cpu %.1f\n", cpu);
    printf("flood-pinned-per-buffer %.2f\n", (double)pinned / kFloodBuffer);
    printf("flood-rss-per-buffer %.2f\n", rss * 1024.0 / kFloodBuffer);
    close(fd);
    close(raw);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s MEGABYTES LOSS [SEED]\n", argv[0]);
        return 2;
    }
    uint64_t bytes = strtoull(argv[1], nullptr, 10) * 1000000ull;
    double loss = atof(argv[2]);
    UtcpTunDriver::Options o;
    o.seed = argc > 3 ? (uint32_t)atoi(argv[3]) : 1;
    o.impair.loss = loss;
    o.log_flags = getenv("BENCH_LOG") ? (uint32_t)atoi(getenv("BENCH_LOG")) : 0;
    std::string why = NetnsUnavailableReason();
    if (!why.empty()) {
        fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    Netns a("ba"), b("bb");
    UtcpTunDriver drv("10.0.1.2", o);
    if (!drv.AddLink(a, "10.0.1.1/24") || !drv.AddLink(b, "10.0.2.1/24")) {
        fprintf(stderr, "%s\n", drv.error().c_str());
        return 1;
    }
    g_drv = &drv;
    // BENCH_PATHS picks paths by letter: k kernel->kernel, i kernel->utcp,
    // o utcp->kernel (all three by default).
    const char* paths = getenv("BENCH_PATHS") ? getenv("BENCH_PATHS") : "kio";
    if (strchr(paths, 'k')) {
        KernelToKernel(drv, a, b, bytes);
    }
    if (strchr(paths, 'i')) {
        KernelToUtcp(drv, a, bytes);
    }
    if (strchr(paths, 'o')) {
        UtcpToKernel(drv, a, bytes);
    }
    // f: the one-byte flood, BENCH_FLOOD_PPS segments a second for
    // BENCH_FLOOD_SECONDS (not among the defaults).
    if (strchr(paths, 'f')) {
        int pps = getenv("BENCH_FLOOD_PPS") ? atoi(getenv("BENCH_FLOOD_PPS")) : 10000;
        double seconds = getenv("BENCH_FLOOD_SECONDS") ? atof(getenv("BENCH_FLOOD_SECONDS")) : 5;
        OneByteFlood(drv, a, pps, seconds);
    }
    return 0;
}
