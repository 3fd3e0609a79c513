// What the user-space TCP stack's tests share: a scripted time-stamp
// counter that advances one 10-ms tick per instance tick, an instance with
// its own clock whose output callback keeps a copy of every segment, and
// records set up in a state as the state machine would leave them. Every
// test program that includes it counts its live blocks (failing_alloc.h).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "ic_vorn.h"
#include "utcp_budget.h"
#include "utcp_ev.h"
#include "utcp_output.h"
#include "utcp_pkt.h"
#include "utcp_tcb.h"
#include "utcp_timer.h"

namespace utcp_test {

// Checks at the end of its scope that every block taken since its start was
// given back.
class AllFreed {
public:
    AllFreed() : base_(g_live_allocs) {}
    ~AllFreed() { EXPECT_EQ(g_live_allocs, base_) << "blocks left allocated"; }
    AllFreed(const AllFreed&) = delete;
    AllFreed& operator=(const AllFreed&) = delete;

private:
    long base_;
};

// ---- Scripted clock ----

inline uint64_t g_scripted_tsc = 0;

inline uint64_t ScriptedTsc() { return g_scripted_tsc; }

// While alive, the stack reads this counter; it starts at `start_tick`.
class ScriptedClock {
public:
    explicit ScriptedClock(uint64_t start_tick = 100000)
    {
        g_scripted_tsc = start_tick * _utcp_tsc_per_tick();
        _utcp_set_tsc_source(ScriptedTsc);
    }
    ~ScriptedClock() { _utcp_set_tsc_source(nullptr); }
    ScriptedClock(const ScriptedClock&) = delete;
    ScriptedClock& operator=(const ScriptedClock&) = delete;

    uint64_t now() const { return _utcp_now(); }
    void AdvanceTicks(uint64_t n) { g_scripted_tsc += n * _utcp_tsc_per_tick(); }
    void AdvanceSeconds(uint64_t s) { g_scripted_tsc += s * _utcp_tsc_per_sec(); }
};

// ---- A segment the stack handed to its output callback ----

struct Segment {
    std::vector<uint8_t> bytes;
    uint64_t tick;
    UTCP_TCB* tcb;

    const uint8_t* ip() const { return bytes.data(); }
    const uint8_t* tcp() const { return bytes.data() + (bytes[0] & 15) * 4; }
    uint8_t flags() const { return tcp()[13]; }
    uint32_t seq() const { return Get32(tcp() + 4); }
    uint32_t ack() const { return Get32(tcp() + 8); }
    uint16_t window() const { return (uint16_t)(tcp()[14] << 8 | tcp()[15]); }
    uint32_t tcp_header_len() const { return (tcp()[12] >> 4) * 4u; }
    uint32_t data_len() const { return (uint32_t)bytes.size() - (bytes[0] & 15) * 4u - tcp_header_len(); }
    std::vector<uint8_t> options() const
    {
        return std::vector<uint8_t>(tcp() + 20, tcp() + tcp_header_len());
    }
    static uint32_t Get32(const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
};

inline std::vector<uint8_t> MbufBytes(MBUF* m)
{
    std::vector<uint8_t> out(m->length);
    if (m->length) {
        MBUF_CopyFromMbufToBuf(m, 0, m->length, out.data());
    }
    return out;
}

// An MBUF holding bytes, its first block starting at `pos` of its cluster.
inline MBUF* MbufOf(const std::vector<uint8_t>& bytes, uint32_t pos = 0)
{
    return MBUF_CreateFromBuf(pos, bytes.data(), (uint32_t)bytes.size(), 2);
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = (uint8_t)(seed + i * 7);
    }
    return v;
}

// ---- An instance with its own clock ----

class Instance {
public:
    Instance()
    {
        memset(&ctx_, 0, sizeof(ctx_));
        VCLOCK_Init(&clock_, 0);
        ok_ = UTCPCTX_Init(&ctx_) == 0;
        ctx_.clock = &clock_;
        ctx_.output = Output;
        Registry().push_back(this);
    }
    ~Instance()
    {
        if (ok_) {
            UTCPCTX_Fini(&ctx_);
        }
        VCLOCK_Fini(&clock_);
        std::erase(Registry(), this);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool ok() const { return ok_; }
    UTCPCTX* ctx() { return &ctx_; }
    std::vector<Segment>& sent() { return sent_; }

    // Runs n ticks of the instance, the scripted clock one tick ahead each.
    void Tick(ScriptedClock& clock, uint64_t n = 1)
    {
        for (uint64_t i = 0; i < n; i++) {
            clock.AdvanceTicks(1);
            UTCPCTX_Tick(&ctx_);
        }
    }

    // An application handle with a local and remote IPv4 end (host order).
    UTCP_TCB* Handle(uint32_t laddr = 0x0A000001, uint16_t lport = 0, uint32_t raddr = 0, uint16_t rport = 0)
    {
        UTCP_TCB* h = _utcp_tcb_alloc(&ctx_);
        _utcp_tcb_init(2, 0, h);
        SetKey(h, laddr, lport, raddr, rport);
        return h;
    }

    // A connection in ESTABLISHED as the handshake leaves it: congestion
    // state initialised, MSS, peer window, nothing in flight.
    UTCP_TCB* Established(uint16_t mss = 1460, uint32_t peer_wnd = 65535, bool child = false)
    {
        UTCP_TCB* h = child ? _utcp_tcb_alloc_child(&ctx_) : _utcp_tcb_alloc(&ctx_);
        _utcp_tcb_init(2, child ? 1 : 0, h);
        SetKey(h, 0x0A000001, 40000 + (uint16_t)(++serial_), 0x0A000002, 80);
        h->state = UTCP_STATE_ESTABLISHED;
        h->role = UTCP_ROLE_CLIENT;
        h->mss = mss;
        h->peer_wnd = peer_wnd;
        h->snd_una = h->snd_nxt = 1000;
        h->rcv_nxt = h->last_ack_sent = 5000;
        h->last_rcv = _utcp_now();
        CC_Init(h->cc_ops, &h->cc);
        return h;
    }

    static void SetKey(UTCP_TCB* h, uint32_t laddr, uint16_t lport, uint32_t raddr, uint16_t rport)
    {
        uint32_t la = htonl(laddr), ra = htonl(raddr);
        memcpy(h->key.laddr, &la, 4);
        memcpy(h->key.raddr, &ra, 4);
        h->key.lport = htons(lport);
        h->key.rport = htons(rport);
    }

    // Queues bytes on the send queue as packets of at most `chunk` bytes.
    static void Queue(UTCP_TCB* h, const std::vector<uint8_t>& bytes)
    {
        MBUF* m = MbufOf(bytes, UTCP_HEADROOM);
        m->next = nullptr;
        if (h->sndq.tail) {
            h->sndq.tail->next = m;
        } else {
            h->sndq.head = m;
        }
        h->sndq.tail = m;
        h->sndq_count++;
        h->sndq_pinned += _utcp_pkt_charge(m);
    }

    // What UTCP_Close does to a handle that it ends at once.
    static void CloseNow(UTCP_TCB* h)
    {
        _utcp_tcb_lock(h);
        _utcp_tcb_disown(h);
        h->ev_cb = nullptr;
        _utcp_ev_leave(h);
        h->ev_mask = 0;
        _utcp_tcb_detach(h);
        _utcp_tcb_unlock(h);
        _utcp_tcb_release(h);
    }

    // Counts segments whose flags equal `flags`.
    size_t Count(uint8_t flags) const
    {
        size_t n = 0;
        for (const auto& s : sent_) {
            n += s.flags() == flags;
        }
        return n;
    }

    static Instance* Of(UTCPCTX* ctx)
    {
        for (Instance* i : Registry()) {
            if (&i->ctx_ == ctx) {
                return i;
            }
        }
        return nullptr;
    }

private:
    static std::vector<Instance*>& Registry()
    {
        static std::vector<Instance*> all;
        return all;
    }

    static int Output(UTCPCTX* ctx, MBUF* packet, UTCP_TCB* tcb, void*)
    {
        Instance* self = Of(ctx);
        self->sent_.push_back({MbufBytes(packet), _utcp_now(), tcb});
        MBUF_Destroy(packet);
        return 0;
    }

    UTCPCTX ctx_;
    VCLOCK clock_;
    bool ok_ = false;
    int serial_ = 0;
    std::vector<Segment> sent_;
};

// What a queue of packets holds in memory, walked here: each buffer
// record, and each block with the whole of its cluster.
inline size_t Held(const MBUF* head)
{
    size_t n = 0;
    for (const MBUF* m = head; m; m = m->next) {
        n += sizeof(MBUF);
        for (MBUF_BLOCK* b = _mbuf_first(m); b; b = _mbuf_next(m, b)) {
            n += sizeof(MBUF_BLOCK) + sizeof(MBUF_CLUSTER) + b->cluster->size;
        }
    }
    return n;
}

inline size_t OooHeld(const UTCP_TCB* h) { return Held(h->ooo.head); }

// What the retransmission list holds: each record with its buffer.
inline size_t RtxHeld(const UTCP_TCB* h)
{
    size_t n = 0;
    for (const UTCP_LIST* l = h->rtx_list.next; l != &h->rtx_list; l = l->next) {
        const UTCP_SEG* s = UTCP_CONTAINER(const_cast<UTCP_LIST*>(l), UTCP_SEG, link);
        n += sizeof(UTCP_SEG);
        if (s->mbuf) {
            MBUF* alone = s->mbuf->next;   // a record's buffer is one packet
            EXPECT_EQ(alone, nullptr);
            n += Held(s->mbuf);
        }
    }
    return n;
}

// What a chain of packets counts against the send bound, and what the
// retransmission list counts (its records and their buffers' charge).
inline size_t Charged(const MBUF* head)
{
    size_t n = 0;
    for (const MBUF* m = head; m; m = m->next) {
        n += _utcp_pkt_charge(m);
    }
    return n;
}

inline size_t RtxCharged(const UTCP_TCB* h)
{
    size_t n = 0;
    for (const UTCP_LIST* l = h->rtx_list.next; l != &h->rtx_list; l = l->next) {
        n += _utcp_seg_pinned(UTCP_CONTAINER(const_cast<UTCP_LIST*>(l), UTCP_SEG, link));
    }
    return n;
}

// What one full packet of the stack holds: its buffer record and a cluster.
inline constexpr size_t kPacketHeld = sizeof(MBUF) + sizeof(MBUF_BLOCK) + sizeof(MBUF_CLUSTER) + MBUF_CLUSTER_SIZE;

// Runs fn(h) under h's state lock inside a read section of its instance,
// as the segment-input path and the tick do, so that a record that fn ends
// stays readable until the section closes.
template <typename Fn>
void InSection(UTCP_TCB* h, Fn fn)
{
    UTCPCTX* ctx = h->ctx;
    int phase = DEFER_Enter(&ctx->defer);
    _utcp_tcb_lock(h);
    fn(h);
    _utcp_tcb_unlock(h);
    DEFER_Leave(&ctx->defer, phase);
}

// Events delivered to a handle's callback.
struct EventLog {
    struct Entry {
        UTCP_TCB* h;
        uint32_t events;
        uint32_t error;
    };
    std::vector<Entry> entries;
    std::function<void(UTCP_TCB*, uint32_t)> hook;
};

inline EventLog* g_events = nullptr;

inline void RecordEvent(UTCP_TCB* h, uint32_t events, uint32_t error, void*[4])
{
    if (g_events) {
        g_events->entries.push_back({h, events, error});
        if (g_events->hook) {
            g_events->hook(h, events);
        }
    }
}

// Records a handle's events (within mask) in log while alive.
class Watch {
public:
    Watch(EventLog* log, UTCP_TCB* h, uint32_t mask = EV_ERROR)
    {
        g_events = log;
        h->ev_cb = RecordEvent;
        h->ev_mask = mask | EV_ALWAYS;
    }
    ~Watch() { g_events = nullptr; }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
};

// Lines the stack logs (level 32) while alive.
class LogCapture {
public:
    LogCapture()
    {
        uint8_t user[LOG_SINK_USER_SIZE] = {};
        LogCapture* self = this;
        memcpy(user, &self, sizeof(self));
        sink_ = LOG_AddSink(Collect, user, LOG_LEVEL_DEBUG);
    }
    ~LogCapture() { LOG_DelSink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines;

private:
    static void Collect(const char* text, void* user, uint32_t)
    {
        LogCapture* self;
        memcpy(&self, user, sizeof(self));
        self->lines.push_back(text);
    }
    LOG_SINK* sink_;
};

}  // namespace utcp_test
