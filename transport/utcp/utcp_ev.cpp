// Readiness events and log text of the user-space TCP stack.
#include "utcp_ev.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "ic_vorn.h"
#include "mem_utl.h"
#include "tcpip_pkt.h"
#include "utcp_budget.h"
#include "utcp_pkt.h"

static constexpr char kModule[] = "utcp_ev";

// ---- Readiness ----

static bool _utcp_queue_nonempty(UTCP_TCB* h)
{
    // The receive queue is read under its own lock only to see whether it holds anything.
    pthread_rwlock_rdlock(&h->rcvq_lock);
    bool any = h->rcvq.head != nullptr;
    pthread_rwlock_unlock(&h->rcvq_lock);
    return any;
}

static bool _utcp_accept_waiting(UTCP_TCB* h)
{
    // Only a handle with a listen block can have connections waiting to be accepted.
    UTCP_LISTEN* lb = h->listen;
    if (!lb) {
        return false;
    }
    MUTEX_GUARD hold(&lb->lock, kModule, __LINE__);
    return lb->accept_head != nullptr;
}

static bool _utcp_writable(UTCP_TCB* h, uint32_t at_least)
{
    // Both bounds must hold: fewer queued packets than the congestion window, and budget room of
    // at_least; with at_least 1 any room counts, since _utcp_send_room gives 0 at the bound.
    return h->sndq_count < h->cc.cwnd && _utcp_send_room(h) >= at_least;
}

static uint32_t _utcp_ready_events(UTCP_TCB* h)
{
    // The error bit is reported in every state, a listener's included.
    uint32_t err = (h->status & UTCP_ST_ERROR) ? (uint32_t)EV_ERROR : 0u;
    if (h->state == UTCP_STATE_LISTEN) {
        return (_utcp_accept_waiting(h) ? (uint32_t)EV_READ : 0u) | err;
    }
    // The states are ordered, so from CLOSEWAIT on every handle reports read and error together
    // whatever its queue holds, and never write.
    if (h->state >= UTCP_STATE_CLOSEWAIT) {
        return EV_READ | EV_ERROR;
    }
    uint32_t ev = err;
    if (_utcp_queue_nonempty(h)) {
        ev |= EV_READ;
    }
    if (_utcp_writable(h, 1)) {
        ev |= EV_WRITE;
    }
    return ev;
}

uint32_t _utcp_ev_poll(UTCP_TCB* h) { return _utcp_ready_events(h) & h->ev_mask; }

void _utcp_ev_ready(UTCP_TCB* h)
{
    // The linked check keeps a handle from joining the instance's ready list twice; the list is
    // touched only under ready_lock.
    UTCPCTX* ctx = h->ctx;
    MUTEX_GUARD hold(&ctx->ready_lock, kModule, __LINE__);
    if (!_utcp_list_linked(&h->ready_link)) {
        _utcp_list_push(&ctx->ready_list, &h->ready_link);
    }
}

void _utcp_ev_leave(UTCP_TCB* h)
{
    UTCPCTX* ctx = h->ctx;
    MUTEX_GUARD hold(&ctx->ready_lock, kModule, __LINE__);
    if (_utcp_list_linked(&h->ready_link)) {
        _utcp_list_unlink(&h->ready_link);
    }
}

void _utcp_ev_update(UTCP_TCB* h)
{
    if (!h->ev_cb) {
        return;
    }
    if (_utcp_ev_poll(h)) {
        _utcp_ev_ready(h);
    } else {
        _utcp_ev_leave(h);
    }
}

void _utcp_ev_notify(UTCP_TCB* h, uint32_t event)
{
    UTCP_EVENT_CB cb = h->ev_cb;
    if (!cb) {
        return;
    }
    // The state lock is dropped for the callback and taken back after it, so what the caller read
    // under the lock may have changed when this returns; ev_cb is read again because the callback
    // may have cleared it.
    _utcp_tcb_unlock(h);
    if (h->ev_mask & event) {
        cb(h, event, 0, h->user);
    }
    if (h->ev_cb) {
        _utcp_ev_update(h);
    }
    _utcp_tcb_lock(h);
}

void _utcp_ev_after_segment(UTCP_TCB* h)
{
    // Here rcv_buf 65536 gives a bound of 131072 when twice the buffer is the larger term, so
    // EV_WRITE comes early only once 65536 of room is free.
    if ((h->status & UTCP_ST_WRITE_WAITS) && h->ev_cb && (h->ev_mask & EV_WRITE) &&
        (h->state == UTCP_STATE_ESTABLISHED || h->state == UTCP_STATE_CLOSEWAIT) &&
        _utcp_writable(h, _utcp_pin_limit(h) / 2)) {
        // The flag is cleared before the callback, so one waiting send gets one early EV_WRITE.
        h->status &= (uint8_t)~UTCP_ST_WRITE_WAITS;
        _utcp_ev_notify(h, EV_WRITE);
    } else {
        _utcp_ev_update(h);
    }
}

void _utcp_error_event(uint32_t error, UTCP_TCB* h)
{
    // Set first, so every later readiness check of this handle carries EV_ERROR.
    h->status |= UTCP_ST_ERROR;
    UTCP_EVENT_CB cb = h->ev_cb;
    if (!cb) {
        // A handle with no callback is ended at once, and no event is delivered.
        _utcp_tcb_kill(h);
        return;
    }
    char text[UTCP_TEXT_SIZE];
    _utcp_log(h->ctx, UTCP_LOG_APP, "%s [%s] submitted an error event to application.\r\n", _utcp_role(h, true),
              _utcp_tcb_to_string(h, text, sizeof(text)));
    // The extra reference keeps the record allocated across the unlocked callback until it is
    // detached under the lock again and this reference is dropped.
    _utcp_tcb_hold(h);
    _utcp_tcb_unlock(h);
    if (h->ev_mask & EV_ERROR) {
        cb(h, EV_ERROR, error, h->user);
    }
    // With the error bit set and EV_ERROR in the mask, this puts the handle on the ready list.
    _utcp_ev_update(h);
    _utcp_tcb_lock(h);
    _utcp_tcb_detach(h);
    _utcp_tcb_release(h);
}

void _utcp_null_event_cb(UTCP_TCB*, uint32_t, uint32_t, void*[4]) {}

// ---- Log lines ----

bool _utcp_log_on(const UTCPCTX* ctx, uint32_t bit) { return ctx && (ctx->log_flags & bit); }

// Text past LOG_TEXT_SIZE is cut off, and the finished line goes in as a "%s" argument, so a '%'
// in it is printed as it stands.
void _utcp_log(const UTCPCTX* ctx, uint32_t bit, const char* format, ...)
{
    if (!_utcp_log_on(ctx, bit)) {
        return;
    }
    char line[LOG_TEXT_SIZE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    LOG_Print(LOG_LEVEL_DEBUG, "%s", line);
}

const char* _utcp_role(const UTCP_TCB* tcb, bool capital)
{
    static constexpr const char* kRoles[2][2] = {{"server", "client"}, {"Server", "Client"}};
    // Any role other than UTCP_ROLE_CLIENT is shown as server.
    return kRoles[capital ? 1 : 0][tcb->role == UTCP_ROLE_CLIENT ? 1 : 0];
}

static bool _utcp_addr_zero(uint8_t family, const uint8_t* addr)
{
    static constexpr uint8_t kZero[16] = {};
    // Family 2 compares 4 bytes; every other family compares 16.
    return memcmp(addr, kZero, family == 2 ? 4 : 16) == 0;
}

static const char* _utcp_ntop(uint8_t family, const void* addr, char* buf, size_t size)
{
    if (!inet_ntop(family == 2 ? AF_INET : AF_INET6, addr, buf, (socklen_t)size)) {
        snprintf(buf, size, "?");
    }
    return buf;
}

char* _utcp_tcb_to_string(const UTCP_TCB* tcb, char* buf, size_t size)
{
    const UTCP_KEY* k = &tcb->key;
    // An accepted child shows the remote end first, and any other handle its local end first.
    const uint8_t* first = tcb->child ? k->raddr : k->laddr;
    const uint8_t* second = tcb->child ? k->laddr : k->raddr;
    uint16_t first_port = ntohs(tcb->child ? k->rport : k->lport);
    uint16_t second_port = ntohs(tcb->child ? k->lport : k->rport);
    bool first_zero = _utcp_addr_zero(tcb->family, first);
    // A zero first address with port 0 prints "initial"; a zero second address, or a zero first
    // one with a port, prints "--> None".
    if (first_zero && first_port == 0) {
        snprintf(buf, size, "initial");
        return buf;
    }
    char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
    _utcp_ntop(tcb->family, first, a, sizeof(a));
    if (_utcp_addr_zero(tcb->family, second) || first_zero) {
        snprintf(buf, size, "%s/%hu --> None", a, first_port);
        return buf;
    }
    snprintf(buf, size, "%s/%hu --> %s/%hu", a, first_port, _utcp_ntop(tcb->family, second, b, sizeof(b)),
             second_port);
    return buf;
}

char* _utcp_addr_to_string(uint8_t family, const void* addr, uint16_t port, char* buf, size_t size)
{
    char a[INET6_ADDRSTRLEN];
    // The last field is always printed as 0.
    snprintf(buf, size, "%s %s/%hu/%hu", family == 2 ? "IPv4" : "IPv6", _utcp_ntop(family, addr, a, sizeof(a)),
             ntohs(port), (unsigned short)0);
    return buf;
}

// The addresses and the TCP header of a segment at the front of a packet:
// for IPv4 behind its header, for IPv6 where the extension-header walk
// ends. False when the segment cannot be read from the first block.
struct UtcpSegmentView {
    uint8_t family;
    const uint8_t* src;
    const uint8_t* dst;
    const uint8_t* tcp;
    uint32_t tcp_off;
};

static bool _utcp_segment_view(MBUF* packet, UtcpSegmentView* v)
{
    uint32_t first_len = 0;
    const uint8_t* ip = _utcp_mbuf_first(packet, &first_len);
    if (!ip || first_len < 1) {
        return false;
    }
    // A version nibble of 4 means IPv4, with the addresses at bytes 12 and 16 and TCP after IHL ×
    // 4 bytes (IHL 5 gives 20); any other nibble is walked as IPv6.
    if ((ip[0] >> 4) == 4) {
        *v = {2, ip + 12, ip + 16, nullptr, (ip[0] & 15) * 4u};
    } else {
        uint32_t off = 0;
        uint8_t proto = 0;
        // Only an upper layer of protocol 6 is read, at the offset where the walk ended.
        if (IP6_GetUpperLayer(packet, &off, &proto) != 0 || proto != 6) {
            return false;
        }
        // The first block is fetched again after the walk and must still hold the 40-byte fixed
        // header.
        ip = _utcp_mbuf_first(packet, &first_len);
        if (first_len < 40) {
            return false;
        }
        *v = {10, ip + 8, ip + 24, nullptr, off};
    }
    // Only the 20-byte fixed TCP header must sit in the first block; options and data may lie
    // beyond it.
    if (first_len < v->tcp_off + 20) {
        return false;
    }
    v->tcp = ip + v->tcp_off;
    return true;
}

char* _utcp_format_segment(MBUF* packet, char* buf, size_t size)
{
    buf[0] = 0;
    UtcpSegmentView v;
    if (!_utcp_segment_view(packet, &v)) {
        return buf;
    }
    // The two forms differ only in their indentation.
    bool v4 = v.family == 2;
    const char* pad1 = v4 ? "  " : " ";
    const char* pad2 = v4 ? "       " : "      ";
    const uint8_t* tcp = v.tcp;
    uint32_t thl = (tcp[12] >> 4) * 4u;
    uint32_t total = _utcp_mbuf_length(packet);
    // The data length counts the whole chain of blocks, and it is 0 when the header lengths claim
    // more than the packet holds.
    uint32_t datalen = total >= v.tcp_off + thl ? total - v.tcp_off - thl : 0;
    char s[INET6_ADDRSTRLEN], d[INET6_ADDRSTRLEN], flags[16];
    TCP_FlagsToString(tcp[13], flags);
    // Fields are read big-endian from the TCP header: ports at 0 and 2, seq at 4, ack at 8, flags
    // at 13, window at 14, checksum at 16.
    snprintf(buf, size,
             "%sTCP: %s/%hu -> %s/%hu\r\n%sseq=0x%08x, ack=0x%08x, flag=%s\r\n"
             "%swin=%hu, checksum=0x%04x, headlen=%hu, datalen=%u.\r\n",
             pad1, _utcp_ntop(v.family, v.src, s, sizeof(s)), MEM_GetBe16(tcp), _utcp_ntop(v.family, v.dst, d, sizeof(d)),
             MEM_GetBe16(tcp + 2), pad2, MEM_GetBe32(tcp + 4), MEM_GetBe32(tcp + 8), flags, pad2, MEM_GetBe16(tcp + 14),
             MEM_GetBe16(tcp + 16), (unsigned short)thl, datalen);
    return buf;
}
