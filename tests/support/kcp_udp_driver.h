// The owner of a KCP context over a real UDP socket, for tests and
// benchmarks: it makes the context (zeroed, KCPCTX_Init, the output set),
// reads datagrams and hands each to KCPCTX_Input with its source address
// and port, sends what the output is given to the right address, calls
// KCPCTX_UpdateAll every tick and KCPCTX_Fini at the end.
//
// Where the output sends: a client conversation (KCP_OpenClient) to the
// remote address and port words its owner set (KCP_SetRemoteAddr /
// KCP_SetRemotePort, network order); a conversation accepted from a SYN to
// where the SYN came from (KCP_GetSrcAddr / KCP_GetSrcPort); an RST to the
// {address, port} record it is handed. The original client address and
// port given to KCPCTX_Input are 0.
//
// Single-threaded: the context and its conversations are used only on the
// thread that polls, between polls or from their callbacks.
//
//   KcpUdpDriver server, client;                  // 127.0.0.1, ports chosen
//   KCPCB* l = KCP_OpenListen(server.ctx(), 9000, nullptr);
//   KCPCB* c = KCP_OpenClient(client.ctx(), nullptr);
//   client.Aim(c, server);                        // remote words = server's socket
//   KCP_Connect(c, 9000);
//   PumpUntil({&server, &client}, [&] { return KCP_GetState(c) == KCP_STATE_ESTABLISHED; }, 2000);
#pragma once

#include <stdint.h>

#include <functional>
#include <initializer_list>
#include <vector>

#include "kcp_ctx_dorp.h"
#include "kcp_ext.h"

namespace tarn_test {

class KcpUdpDriver {
public:
    // Takes fd (an unbound UDP socket, for instance one made inside a
    // LossyLink namespace) and binds it to addr:port, network order (port 0:
    // the system chooses). tick_ms is the period of KCPCTX_UpdateAll, kept
    // on the engines' own clock (the time-stamp counter in milliseconds):
    // a tick runs once that clock has reached the millisecond it is due, so
    // an engine whose flush interval equals the tick finds its flush due at
    // every tick. (A tick timed on another clock reads, now and then, the
    // millisecond before the one it meant, and the flush waits a tick.)
    KcpUdpDriver(int fd, uint32_t addr, uint16_t port, uint32_t tick_ms = 10);
    // A socket of its own on 127.0.0.1.
    explicit KcpUdpDriver(uint32_t tick_ms = 10);
    ~KcpUdpDriver();
    KcpUdpDriver(const KcpUdpDriver&) = delete;
    KcpUdpDriver& operator=(const KcpUdpDriver&) = delete;

    bool ok() const { return ok_; }
    KCPCTX* ctx();
    int fd() const { return fd_; }
    uint32_t addr() const { return addr_; }  // network order
    uint16_t port() const { return port_; }  // network order

    // Points a client conversation at another driver's socket.
    void Aim(KCPCB* client, const KcpUdpDriver& to) const;

    // The client address and port, network order, that the context is given
    // with every datagram as its original sender's (as an encapsulating
    // header names them); 0: none named. Set while nothing polls.
    void SetOrigin(uint32_t addr, uint16_t port)
    {
        origin_addr_ = addr;
        origin_port_ = port;
    }

    // Takes every datagram that waits (waiting up to wait_ms for the first,
    // or less when a tick is due sooner) and runs the tick when it is due.
    void Poll(int wait_ms);
    // Time until the next tick (0 when due), in milliseconds rounded up and
    // in nanoseconds.
    int MsToTick() const;
    uint64_t NsToTick() const;
    // The millisecond of the engines' clock at which the next tick is due.
    uint64_t NextTickMs() const { return next_tick_ms_; }
    // Time until the engines' clock reaches millisecond ms (0 when it has),
    // in nanoseconds. A schedule that must keep its phase against the ticks
    // is kept on this clock: its rate, as the counter's measured frequency
    // gives it, may stray from the monotonic clock's by a millisecond or
    // more in a few seconds.
    static uint64_t NsUntil(uint64_t ms);
    // Moves the next tick, and so every later one, ms later. Two drivers
    // made one after the other tick in step, which two hosts seldom do.
    void ShiftTick(uint32_t ms);

    struct Counts {
        uint64_t in = 0;            // datagrams read
        uint64_t out = 0;           // datagrams sent
        uint64_t rst_out = 0;       // of which RST answers
        uint64_t unknown = 0;       // input results -2 (no conversation)
        uint64_t refused = 0;       // input results -1
        uint64_t ticks = 0;
    };
    const Counts& counts() const { return counts_; }

    // The context's output; sends through the driver that owns the context
    // (an RST through the driver that is reading the datagram it answers).
    static int Output(const char* buf, int len, KCPCB* kcp, void* user);

private:
    struct Ctx;
    void Send(const char* buf, int len, uint32_t addr, uint16_t port);
    void Tick();

    Ctx* ctx_ = nullptr;
    int fd_ = -1;
    uint32_t addr_ = 0;
    uint16_t port_ = 0;
    uint32_t origin_addr_ = 0;
    uint16_t origin_port_ = 0;
    uint32_t tick_ms_;
    uint64_t next_tick_ms_ = 0;  // on the engines' clock
    bool ok_ = false;
    Counts counts_;
};

// Polls the drivers on this thread until done() holds or timeout_ms pass;
// returns done().
bool PumpUntil(const std::vector<KcpUdpDriver*>& drivers, const std::function<bool()>& done, int timeout_ms);
inline bool PumpUntil(std::initializer_list<KcpUdpDriver*> drivers, const std::function<bool()>& done, int timeout_ms)
{
    return PumpUntil(std::vector<KcpUdpDriver*>(drivers), done, timeout_ms);
}

}  // namespace tarn_test
