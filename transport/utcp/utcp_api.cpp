// Application interface of the user-space TCP stack.
#include "utcp_api.h"

#include <string.h>

#include <algorithm>

#include "utcp_budget.h"
#include "utcp_ev.h"
#include "utcp_fsm.h"
#include "utcp_output.h"
#include "utcp_pkt.h"
#include "utcp_timer.h"

static constexpr char kModule[] = "utcp_api";

// The largest SYN payload: what an IPv4 packet holds beside the headers.
static constexpr uint32_t kMaxSynPayload = 65535 - 60;

// ---- Log lines ----

// "...%s..." with the handle text.
static void _utcp_api_log(UTCP_TCB* h, uint32_t bit, const char* format)
{
    // The handle text is built only when this log bit is on, so a quiet log costs one test per
    // call.
    if (_utcp_log_on(h->ctx, bit)) {
        char text[UTCP_TEXT_SIZE];
        _utcp_log(h->ctx, bit, format, _utcp_tcb_to_string(h, text, sizeof(text)));
    }
}

// "...%u...%s [%s]..." with a number, the role and the handle text.
static void _utcp_api_log_n(UTCP_TCB* h, const char* format, uint32_t n)
{
    // Logs under the UTCP_LOG_APP bit alone; the format takes the number, the role text and the
    // handle text, in that order.
    if (_utcp_log_on(h->ctx, UTCP_LOG_APP)) {
        char text[UTCP_TEXT_SIZE];
        _utcp_log(h->ctx, UTCP_LOG_APP, format, n, _utcp_role(h, false), _utcp_tcb_to_string(h, text, sizeof(text)));
    }
}

// "...%s...[%s]..." with an address text and the handle text.
// A line with the address text and the handle text, in the order the
// format takes them.
static void _utcp_api_log_addr(UTCP_TCB* h, uint32_t bit, const char* format, const void* addr, uint16_t port,
                               bool handle_first = false)
{
    if (_utcp_log_on(h->ctx, bit)) {
        char a[UTCP_TEXT_SIZE], text[UTCP_TEXT_SIZE];
        // Both texts are built before the call; handle_first only swaps which one fills the first
        // %s of the format.
        const char* at = _utcp_addr_to_string(h->family, addr, port, a, sizeof(a));
        const char* ht = _utcp_tcb_to_string(h, text, sizeof(text));
        _utcp_log(h->ctx, bit, format, handle_first ? ht : at, handle_first ? at : ht);
    }
}

// ---- Helpers ----

static uint32_t _utcp_addr_len(const UTCP_TCB* h) { return h->family == 2 ? 4 : 16; }

// True for n zero bytes, and also when n is 0.
static bool _utcp_zero(const uint8_t* p, uint32_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The shift to announce: the smallest that lets the window reach the
// receive buffer, at most 14.
static void _utcp_want_scale(UTCP_TCB* h)
{
    // Grows the shift until 0xFFFF shifted by it reaches the receive buffer. For a buffer of
    // 1000000: 65535, 131070, 262140 and 524280 are each smaller, 1048560 is not, so the shift
    // stops at 4.
    while (h->want_wscale < 14 && (0xFFFFu << h->want_wscale) < h->rcv_buf) {
        h->want_wscale++;
    }
}

// Appends a chain of n packets, which count `pinned` against the send bound
// (_utcp_pkt_charge), to the send queue.
static void _utcp_sndq_append(UTCP_TCB* h, MBUF* head, MBUF* tail, uint32_t n, uint32_t pinned)
{
    // The join, the packet count and the pinned charge change under one write lock, so readers of
    // the queue never see them out of step.
    pthread_rwlock_wrlock(&h->sndq_lock);
    _utcp_queue_join(&h->sndq, head, tail);
    h->sndq_count += n;
    h->sndq_pinned += pinned;
    pthread_rwlock_unlock(&h->sndq_lock);
}

// Copies what fits of bytes behind the last packet of the send queue while
// it is shorter than a segment and its cluster has room (a packet sent
// leaves the queue, so the last one is never on the wire yet): small
// writes then share a cluster and leave as full segments, rather than a
// cluster each. The count of bytes copied.
static uint32_t _utcp_sndq_fill_tail(UTCP_TCB* h, const uint8_t* bytes, uint32_t len, uint32_t seg)
{
    pthread_rwlock_wrlock(&h->sndq_lock);
    MBUF* t = h->sndq.tail;
    MBUF_BLOCK* last = t ? _mbuf_last(t) : nullptr;
    uint32_t n = 0;
    // Only a last packet shorter than a segment takes bytes; an empty queue or a full segment
    // leaves n at 0 and the caller makes new packets.
    if (last && t->length < seg) {
        // For seg 1460, a 500-byte tail, 2000 bytes of tail room and 3000 bytes to write:
        // min(3000, 960, 2000) copies 960 bytes.
        n = std::min({len, seg - t->length, _mbuf_tail_room(last)});
        // Only the growth of the packet's charge is added, so its earlier share of sndq_pinned is
        // not counted twice.
        const uint32_t before = _utcp_pkt_charge(t);
        if (n && MBUF_Append(t, bytes, n) == 0) {
            h->sndq_pinned += _utcp_pkt_charge(t) - before;
        } else {
            // A failed append copies nothing, so the caller starts at offset 0 and queues the
            // bytes in new packets.
            n = 0;
        }
    }
    pthread_rwlock_unlock(&h->sndq_lock);
    return n;
}

static void _utcp_chain_free(MBUF* m)
{
    while (m) {
        MBUF* next = m->next;
        MBUF_Destroy(m);
        m = next;
    }
}

// The chain without its empty packets, which are freed: a packet of no
// bytes takes no sequence number, and queued it would hold back everything
// behind it.
static MBUF* _utcp_chain_drop_empty(MBUF* m)
{
    MBUF* head = nullptr;
    // at always points to the link the next kept packet goes into: first head, then the next field
    // of the last packet kept.
    MBUF** at = &head;
    while (m) {
        MBUF* next = m->next;
        if (m->length == 0) {
            MBUF_Destroy(m);
        } else {
            *at = m;
            at = &m->next;
        }
        m = next;
    }
    *at = nullptr;
    // Null when every packet was empty; the last kept packet's next has been cleared.
    return head;
}

// A connection that has a peer to send a window update or a RST to.
static bool _utcp_synced(const UTCP_TCB* h)
{
    // Relies on the state order: every state from ESTABLISHED on counts, while a detached handle
    // has no peer left to answer.
    return h->state >= UTCP_STATE_ESTABLISHED && !(h->status & UTCP_ST_DETACHED);
}

// Bytes read after which the receive window reopens: the MSS, or the whole
// receive buffer when that is smaller, so that a buffer below the MSS
// still reopens once it has been read.
static uint32_t _utcp_reopen_at(const UTCP_TCB* h) { return std::min<uint32_t>(h->mss, h->rcv_buf); }

// ---- Handles ----

UTCP_TCB* UTCP_Create(UTCPCTX* ctx, int family)
{
    // Only families 2 and 10 are taken; _utcp_tcb_init receives the family as its first argument.
    if (!ctx || (family != 2 && family != 10)) {
        return nullptr;
    }
    UTCP_TCB* h = _utcp_tcb_alloc(ctx);
    if (!h) {
        return nullptr;
    }
    _utcp_log(ctx, UTCP_LOG_APP, "Application has created a new handle.\r\n");
    _utcp_tcb_init((uint8_t)family, 0, h);
    return h;
}

void UTCPCTX_EndAll(UTCPCTX* ctx)
{
    // Each table links its handles through a field inside UTCP_TCB; the offset of that field turns
    // a bucket link back into its handle.
    const struct {
        HASH2* table;
        size_t link;
    } tables[] = {{ctx->conn_table, offsetof(UTCP_TCB, table_link)},
                  {ctx->listen_table, offsetof(UTCP_TCB, table_link)},
                  {ctx->port_table, offsetof(UTCP_TCB, port_link)}};
    // The section spans all three tables, so work deferred by the detaches below runs as it
    // closes.
    DEFER_SECTION section(&ctx->defer);
    for (const auto& t : tables) {
        for (uint32_t i = 0; t.table && i < t.table->size; i++) {
            // The bucket is read again on each pass and the loop moves on only when it is empty,
            // so each detach must take the handle out of it.
            while (void* link = t.table->buckets[i]) {
                auto* r = reinterpret_cast<UTCP_TCB*>(static_cast<char*>(link) - t.link);
                // The hold keeps the handle alive through the locked block below, even when the
                // releases that follow free it.
                _utcp_tcb_hold(r);
                bool live;
                {
                    MUTEX_GUARD hold(&r->state_lock, kModule, __LINE__);
                    // With ownership given up and the callback cleared, no event reaches the
                    // application while the handle is torn down.
                    _utcp_tcb_disown(r);
                    r->ev_cb = nullptr;
                    live = !(r->status & UTCP_ST_DETACHED);
                    _utcp_tcb_detach(r);
                }
                // A handle that was not yet detached gives up one more reference than the hold
                // taken above.
                if (live) {
                    _utcp_tcb_release(r);
                }
                _utcp_tcb_release(r);
            }
        }
    }
}

static void _utcp_bind_failed(UTCP_TCB* h, const UTCP_ADDR* addr, uint16_t port)
{
    _utcp_api_log_addr(h, UTCP_LOG_ERROR, "Failed to bind to %s on handle [%s].\r\n", addr->addr, port);
}

int UTCP_Bind(UTCP_TCB* h, const UTCP_ADDR* addr, uint16_t port)
{
    // A mismatched family or a child handle is refused before the state is looked at.
    if (!h || !addr || addr->family != h->family || h->child) {
        return -13;
    }
    if (h->state != UTCP_STATE_CLOSED) {
        return UTCP_EINVAL;   // a listener or a connection keeps its ends
    }
    UTCPCTX* ctx = h->ctx;
    DEFER_SECTION section(&ctx->defer);
    // Port 0 asks for a free port; such a port comes from _utcp_port_alloc and is not passed to
    // _utcp_port_reserve below.
    bool allocated = port == 0;
    if (allocated) {
        port = _utcp_port_alloc(ctx, h->family);
        if (!port) {
            _utcp_bind_failed(h, addr, 0);
            return UTCP_EINVAL;
        }
    }
    // A bound handle that binds again gives up its old port and its port-table entry first.
    if (h->key.lport) {
        _utcp_port_hash_del(h);
        _utcp_port_free(h, h->key.lport);
    }
    h->key.lport = port;
    memcpy(h->key.laddr, addr->addr, _utcp_addr_len(h));
    _utcp_port_hash_add(h);
    // A caller-chosen port is reserved only after the handle is in the port table; on failure the
    // entry is removed and the whole key zeroed, which leaves the handle unbound.
    if (!allocated && _utcp_port_reserve(ctx, h->family, port) != 0) {
        _utcp_port_hash_del(h);
        memset(&h->key, 0, sizeof(h->key));
        _utcp_bind_failed(h, addr, port);
        return -3;
    }
    _utcp_api_log_addr(h, UTCP_LOG_APP, "Application is binding handle [%s] to %s.\r\n", addr->addr, port, true);
    return 0;
}

int UTCP_Listen(UTCP_TCB* h, uint32_t backlog)
{
    // A listener needs a bound port, and it must be neither a child, nor out of CLOSED, nor
    // already listening.
    if (!h || !h->key.lport || h->child || h->state != UTCP_STATE_CLOSED || h->listen) {
        return UTCP_EINVAL;
    }
    DEFER_SECTION section(&h->ctx->defer);
    // Any failure here is reported as UTCP_ENOMEM, and the handle stays in CLOSED.
    if (_utcp_listen_create(h, backlog) != 0) {
        return UTCP_ENOMEM;
    }
    // The handle is in LISTEN, with its shift chosen, before it joins the listen table.
    _utcp_fsm_set_state(UTCP_STATE_LISTEN, h);
    _utcp_api_log(h, UTCP_LOG_APP, "Application set handle [%s] to listening state.\r\n");
    _utcp_want_scale(h);
    _utcp_listen_hash_add(h);
    return 0;
}

UTCP_TCB* UTCP_Accept(UTCP_TCB* listener)
{
    if (!listener) {
        return nullptr;
    }
    DEFER_SECTION section(&listener->ctx->defer);
    _utcp_api_log(listener, UTCP_LOG_APP, "Application accepted a new connection on handle [%s].\r\n");
    if (listener->state != UTCP_STATE_LISTEN || !listener->listen) {
        return nullptr;
    }
    // Returns what _utcp_accept_dequeue gives, for the listener that passed the checks above.
    return _utcp_accept_dequeue(listener);
}

int UTCP_Connect(UTCP_TCB* h, const UTCP_ADDR* addr, uint16_t port)
{
    // Refuses port 0, an address whose first four bytes are zero, a child handle, a family other
    // than the handle's, and any handle not in CLOSED.
    if (!h || !addr || port == 0 || _utcp_zero(addr->addr, 4) || h->child || addr->family != h->family ||
        h->state != UTCP_STATE_CLOSED) {
        return UTCP_EINVAL;
    }
    UTCPCTX* ctx = h->ctx;
    DEFER_SECTION section(&ctx->defer);
    MUTEX_GUARD hold(&h->state_lock, kModule, __LINE__);
    // An unbound local address takes the context's source address for IPv4; an IPv6 handle must be
    // bound first.
    if (_utcp_zero(h->key.laddr, _utcp_addr_len(h))) {
        if (h->family != 2) {
            return UTCP_ENOADDR;
        }
        memcpy(h->key.laddr, &ctx->src_addr, 4);
    }
    // A handle with no local port gets one from the allocator and enters the port table.
    if (!h->key.lport) {
        uint16_t p = _utcp_port_alloc(ctx, h->family);
        if (!p) {
            return UTCP_ENOADDR;
        }
        h->key.lport = p;
        _utcp_port_hash_add(h);
    }
    _utcp_api_log_addr(h, UTCP_LOG_APP, "Application is connecting to %s on handle [%s].\r\n", addr->addr, port);
    h->key.rport = port;
    memcpy(h->key.raddr, addr->addr, _utcp_addr_len(h));
    // The MSS 0xFFFF means not set (see _utcp_opt_mss), so the family's default is used.
    _utcp_ts_offset_set(h);
    if (h->mss == 0xFFFF) {
        h->mss = _utcp_default_mss(ctx, h->family);
    }
    // The initial sequence number comes from the four-tuple; snd_una equal to snd_nxt means
    // nothing is in flight before the SYN.
    h->snd_nxt = h->family == 2 ? _utcp_isn4(h->key.laddr, h->key.raddr, h->key.lport, h->key.rport)
                                : _utcp_isn6(h->key.laddr, h->key.raddr, h->key.lport, h->key.rport);
    h->snd_una = h->snd_nxt;
    h->role = UTCP_ROLE_CLIENT;
    _utcp_want_scale(h);
    // In the table before the SYN leaves, so that its answer finds it.
    _utcp_fsm_set_state(UTCP_STATE_SYNSENT, h);
    _utcp_conn_hash_add(h);
    // On a failed SYN the handle leaves the connection table and returns to CLOSED, so the SYN's
    // answer can no longer find it.
    if (_utcp_send_syn(h) < 0) {
        _utcp_api_log_addr(h, UTCP_LOG_ERROR, "Failed to connect to %s on handle [%s].", addr->addr, port);
        _utcp_conn_hash_del(h);
        h->state = UTCP_STATE_CLOSED;
        return UTCP_ECONNFAIL;
    }
    // The retransmission and establishment timers start only after the SYN is out.
    _utcp_rtx_timer_arm(h);
    _utcp_estab_timer_add(h);
    return 0;
}

// ---- Data ----

static constexpr char kSendingBytes[] = "Application is sending %u bytes on %s [%s].\r\n";

int UTCP_Send(UTCP_TCB* h, const void* bytes, uint32_t len)
{
    // Sending is allowed from SYNSENT through CLOSEWAIT, by the state order; len is capped so the
    // count fits the int result.
    if (!h || !bytes || h->state < UTCP_STATE_SYNSENT || h->state > UTCP_STATE_CLOSEWAIT || len > INT32_MAX) {
        return -UTCP_EINVAL;
    }
    if (len == 0) {
        // Nothing to queue: an empty packet would hold back all behind it.
        _utcp_api_log_n(h, kSendingBytes, 0);
        return 0;
    }
    DEFER_SECTION section(&h->ctx->defer);
    // Bounded by what the send queue and the bytes in flight count: a call
    // takes the bytes up to the bound (at least one packet) and returns
    // their count.
    const uint32_t room = _utcp_send_room(h);
    // No room: the write is refused and flagged, and that flag is what lets freed room be reported
    // back.
    if (room == 0) {
        MUTEX_GUARD hold(&h->state_lock, kModule, __LINE__);
        h->status |= UTCP_ST_WRITE_WAITS;   // the acknowledgements that free room call back
        return -UTCP_EAGAIN;
    }
    const uint32_t seg = _utcp_send_seg(h);
    const auto* p = static_cast<const uint8_t*>(bytes);
    // Bytes that go into the tail packet are counted in off before any new packet is made.
    uint32_t off = _utcp_sndq_fill_tail(h, p, len, seg);
    MBUF* head = nullptr;
    MBUF* tail = nullptr;
    uint32_t n = 0;
    uint32_t pinned = 0;
    // Each new packet is charged its own charge plus the size of a UTCP_SEG. With pinned and n
    // both 0 the test is 0 < room, so at least one packet is made whenever there is room.
    while (off < len && pinned + n * sizeof(UTCP_SEG) < room) {
        uint32_t chunk = std::min(seg, len - off);
        // Each packet holds at most one segment and keeps UTCP_HEADROOM in front for the headers.
        MBUF* m = MBUF_CreateFromBuf(UTCP_HEADROOM, p + off, chunk, 2);
        if (!m) {
            _utcp_log(h->ctx, UTCP_LOG_ERROR,
                      "Failed to create new packet for data of %hu bytes due to insufficient memory.",
                      (unsigned short)chunk);
            // On a failed allocation the packets built so far are freed and none are queued. Bytes
            // already copied into the tail packet stay queued.
            _utcp_chain_free(head);
            return -UTCP_ENOMEM;
        }
        m->next = nullptr;
        (tail ? tail->next : head) = m;
        tail = m;
        n++;
        pinned += _utcp_pkt_charge(m);
        off += chunk;
    }
    if (head) {
        _utcp_sndq_append(h, head, tail, n, pinned);
    }
    _utcp_api_log_n(h, kSendingBytes, off);
    MUTEX_GUARD hold(&h->state_lock, kModule, __LINE__);
    // A partial write leaves the flag set, so the application hears when room returns.
    if (off < len) {
        h->status |= UTCP_ST_WRITE_WAITS;   // the bound took what it could
    }
    // Sending is tried under the state lock, and the persist check runs only after that try.
    _utcp_try_send(h);
    _utcp_persist_check(h);   // a window that holds the data back is probed
    return (int)off;
}

// After the application took n bytes: the window reopens once the bytes
// read reach the threshold, and a window that had been too small for a
// segment is announced at once.
static void _utcp_window_read(UTCP_TCB* h, uint32_t n, bool all)
{
    MUTEX_GUARD hold(&h->state_lock, kModule, __LINE__);
    // The threshold is the smaller of the MSS and the buffer. For an MSS of 1460 and a 1000-byte
    // buffer it is 1000, so the buffer still reopens after 1000 bytes read.
    uint32_t at = _utcp_reopen_at(h);
    uint32_t old;
    uint32_t now;
    {
        MUTEX_GUARD wnd(&h->wnd_lock, kModule, __LINE__);
        old = h->rcv_wnd;
        // Taking the whole queue reopens the window fully and clears the read count.
        if (all) {
            h->rcv_wnd = h->rcv_buf;
            h->bytes_read = 0;
        } else {
            h->bytes_read += n;
            if (h->bytes_read >= at) {
                // The read bytes are added back to the window, capped at the buffer, in 64 bits so
                // the sum cannot wrap: a 200-byte window plus 1460 read with a 1000-byte buffer
                // gives 1000.
                h->rcv_wnd = (uint32_t)std::min<uint64_t>((uint64_t)h->rcv_wnd + h->bytes_read, h->rcv_buf);
                h->bytes_read = 0;
            }
        }
        now = h->rcv_wnd;
    }
    // An ACK goes out only when the window crosses the threshold upward and a peer can hear it.
    if (old < at && now >= at && _utcp_synced(h)) {
        _utcp_send_ack(h);
    }
}

int UTCP_Recv(UTCP_TCB* h, void* buf, uint32_t size)
{
    if (!h || !buf || size > INT32_MAX) {
        return -UTCP_EINVAL;
    }
    DEFER_SECTION section(&h->ctx->defer);
    auto* out = static_cast<uint8_t*>(buf);
    uint32_t n = 0;
    pthread_rwlock_wrlock(&h->rcvq_lock);
    // Whole packets are copied and destroyed until the buffer is full or the queue runs out.
    while (h->rcvq.head && n < size) {
        MBUF* m = h->rcvq.head;
        uint32_t room = size - n;
        // A packet longer than the space left gives the leading bytes and keeps the rest at the
        // head of the queue.
        if (m->length > room) {
            MBUF_CopyFromMbufToBuf(m, 0, room, out + n);
            MBUF_CutHead(m, room);
            n += room;
            break;
        }
        // An empty packet is still unlinked and destroyed, without a copy.
        if (m->length) {
            MBUF_CopyFromMbufToBuf(m, 0, m->length, out + n);
        }
        n += m->length;
        h->rcvq.head = m->next;
        if (!h->rcvq.head) {
            h->rcvq.tail = nullptr;
        }
        h->rcvq_count--;
        MBUF_Destroy(m);
    }
    pthread_rwlock_unlock(&h->rcvq_lock);
    if (_utcp_log_on(h->ctx, UTCP_LOG_APP)) {
        char text[UTCP_TEXT_SIZE];
        _utcp_log(h->ctx, UTCP_LOG_APP,
                  "Application wanted %u bytes of data, actually received %u bytes on %s [%s].\r\n", size, n,
                  _utcp_role(h, false), _utcp_tcb_to_string(h, text, sizeof(text)));
    }
    _utcp_window_read(h, n, false);
    // No bytes, whether from an empty queue or a size of 0, gives -UTCP_EAGAIN instead of 0. The
    // window is updated either way.
    return n ? (int)n : -UTCP_EAGAIN;
}

int UTCP_RecvPackets(UTCP_TCB* h, UTCP_PKT_LIST* list)
{
    if (!h || !list) {
        return -UTCP_EINVAL;
    }
    DEFER_SECTION section(&h->ctx->defer);
    pthread_rwlock_wrlock(&h->rcvq_lock);
    uint32_t n = h->rcvq_count;
    if (h->rcvq.head) {
        (list->tail ? list->tail->next : list->head) = h->rcvq.head;
        list->tail = h->rcvq.tail;
        list->count += n;
    }
    // The queue is emptied even when it had no head, so its count restarts at 0.
    h->rcvq.head = h->rcvq.tail = nullptr;
    h->rcvq_count = 0;
    pthread_rwlock_unlock(&h->rcvq_lock);
    _utcp_api_log_n(h, "Application received %u packets on %s [%s].\r\n", n);
    // Taking every packet resets the window to the full receive buffer.
    _utcp_window_read(h, 0, true);
    return (int)n;
}

int UTCP_SendPackets(UTCP_TCB* h, UTCP_PKT_LIST* list)
{
    if (!h || !list) {
        return UTCP_EINVAL;
    }
    DEFER_SECTION section(&h->ctx->defer);
    _utcp_api_log_n(h, "Application is sending %u packets on %s [%s].\r\n", list->count);
    MUTEX_GUARD hold(&h->state_lock, kModule, __LINE__);
    // The caller's list is emptied before any check, and the chain belongs to this call from here
    // on: it is either queued or freed.
    MBUF* head = list->head;
    *list = UTCP_PKT_LIST{};
    // The same state range as UTCP_Send; the chain is freed on refusal.
    if (h->state < UTCP_STATE_SYNSENT || h->state > UTCP_STATE_CLOSEWAIT) {
        _utcp_chain_free(head);
        return UTCP_EINVAL;
    }
    // Empty packets are dropped, so a list of only empty packets queues nothing.
    head = _utcp_chain_drop_empty(head);
    if (head) {
        // Counts the packets and adds up their charges in one walk, ending at the tail.
        uint32_t n = 1;
        uint32_t pinned = _utcp_pkt_charge(head);
        MBUF* tail = head;
        for (; tail->next; tail = tail->next) {
            n++;
            pinned += _utcp_pkt_charge(tail->next);
        }
        _utcp_sndq_append(h, head, tail, n, pinned);
    }
    _utcp_try_send(h);
    _utcp_persist_check(h);
    // After the send attempt, a queue still holding at least cwnd packets gives UTCP_EAGAIN, even
    // though all the packets stay queued.
    if (h->sndq_count >= h->cc.cwnd) {
        if (_utcp_log_on(h->ctx, UTCP_LOG_APP)) {
            char text[UTCP_TEXT_SIZE];
            _utcp_log(h->ctx, UTCP_LOG_APP, "Foreign window on %s [%s] is not enough, declined to send %u packets.\r\n",
                      _utcp_role(h, false), _utcp_tcb_to_string(h, text, sizeof(text)), 0u);
        }
        return UTCP_EAGAIN;
    }
    return 0;
}

// ---- Close ----

// The orderly close of ESTABLISHED and CLOSEWAIT: the FIN now, or owed
// until the send queue drains.
static void _utcp_close_orderly(UTCP_TCB* h, uint8_t next, const char* failure)
{
    // With data still queued, the FIN is only marked as owed and the state does not change here.
    if (!_utcp_sndq_empty(h)) {
        h->status |= UTCP_ST_FIN_OWED;
        return;
    }
    // The retransmission timer is armed here only when nothing is in flight.
    if (h->snd_una == h->snd_nxt) {
        _utcp_rtx_timer_arm(h);
    }
    _utcp_keepalive_stop(h);
    if (_utcp_send_fin(h) < 0) {
        _utcp_log(h->ctx, UTCP_LOG_ERROR, "%s", failure);
    }
    // The state moves on whether or not the FIN could be sent; a failure is only logged.
    _utcp_fsm_set_state(next, h);
}

void UTCP_Close(UTCP_TCB* h)
{
    if (!h) {
        return;
    }
    DEFER_SECTION section(&h->ctx->defer);
    MUTEX_GUARD hold(&h->state_lock, kModule, __LINE__);
    if (_utcp_log_on(h->ctx, UTCP_LOG_APP)) {
        char text[UTCP_TEXT_SIZE];
        _utcp_log(h->ctx, UTCP_LOG_APP, "Application is closing %s [%s].\r\n", _utcp_role(h, false),
                  _utcp_tcb_to_string(h, text, sizeof(text)));
    }
    _utcp_tcb_disown(h);
    h->ev_cb = h->state == UTCP_STATE_LISTEN ? _utcp_null_event_cb : nullptr;
    _utcp_ev_leave(h);
    h->ev_mask = 0;
    // A listener or a handle in error is ended at once, with no FIN.
    bool now = h->state == UTCP_STATE_LISTEN || (h->status & UTCP_ST_ERROR);
    // Unread data or the RST_CLOSE option make the close abortive. A RST goes out only from
    // SYNSENT on, where there can be a peer.
    if (!now && (!_utcp_rcvq_empty(h) || (h->opt & UTCP_OPT_RST_CLOSE))) {
        if (h->state >= UTCP_STATE_SYNSENT) {
            _utcp_send_rst(h);
        }
        now = true;
    }
    // Only ESTABLISHED and CLOSEWAIT close orderly; CLOSED and SYNSENT fall through to the detach
    // below.
    if (!now) {
        switch (h->state) {
        case UTCP_STATE_ESTABLISHED:
            _utcp_close_orderly(h, UTCP_STATE_FINWAIT1, "Failed to send FIN packet when Established state close.");
            return;
        case UTCP_STATE_CLOSEWAIT:
            _utcp_close_orderly(h, UTCP_STATE_LASTACK, "Failed to send FIN packet when CloseWait state close.");
            return;
        case UTCP_STATE_CLOSED:
        case UTCP_STATE_SYNSENT:
            break;
        default:
            return;   // the state machine and the timers end it
        }
    }
    // Detaching and dropping the reference end the handle right away.
    _utcp_tcb_detach(h);
    _utcp_tcb_release(h);
}

// ---- Options ----

static uint32_t _utcp_u32(const void* p)
{
    // Read through memcpy, so the pointer needs no alignment; the bytes keep their own order.
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static uint16_t _utcp_u16(const void* p, int i = 0)
{
    uint16_t v;
    memcpy(&v, static_cast<const uint8_t*>(p) + 2 * i, 2);
    return v;
}

static int _utcp_opt_syn_payload(UTCP_TCB* h, uint32_t size, const void* value)
{
    // A null value only frees the stored payload, whatever size is given.
    if (!value) {
        _utcp_blob_free(h->syn_payload);
        h->syn_payload = nullptr;
        return 0;
    }
    // The record gives its own length in its second word: it must lie
    // within the bytes the caller handed over.
    if (h->child || size < 8 || h->syn_payload) {
        return -1;
    }
    // The record's own length is its second 32-bit word, read in host order.
    uint32_t len = _utcp_u32(static_cast<const uint8_t*>(value) + 4);
    // The length must be at least 8, within size and at most 65475. With size 20, a length of 16
    // is taken and a length of 24 is refused.
    if (len < 8 || len > size || len > kMaxSynPayload) {
        return -1;
    }
    h->syn_payload = _utcp_blob_new(h, value);
    return h->syn_payload ? 0 : -1;
}

static int _utcp_opt_mss(UTCP_TCB* h, uint32_t size, const void* value)
{
    // Size 0 with no value unsets the MSS, which UTCP_Connect then fills with the family default.
    if (size == 0 && !value) {
        h->mss = 0xFFFF;
        return 0;
    }
    if (size != 2 || !value) {
        return -1;
    }
    // The MSS is read as a host-order 16-bit value and passed through _utcp_mss_floor.
    h->mss = _utcp_mss_floor(_utcp_u16(value));
    return 0;
}

static int _utcp_opt_tos(UTCP_TCB* h, uint8_t family, uint32_t size, const void* value)
{
    if (h->family != family) {
        return -1;
    }
    // No size or no value turns the option off and zeroes the stored value.
    if (size == 0 || !value) {
        h->opt &= ~UTCP_OPT_TOS;
        h->tos = 0;
        return 0;
    }
    if (size != 4) {
        return -1;
    }
    h->opt |= UTCP_OPT_TOS;
    h->tos = _utcp_u32(value);
    return 0;
}

static int _utcp_opt_buffer(UTCP_TCB* h, uint32_t size, const void* value)
{
    if (size != 4 || !value) {
        return -1;
    }
    // Capped at 0x3FFFC000, which is 0xFFFF shifted by 14, so the shift never needs more than 14.
    // For 100000 the shift is 1, since 131070 is enough.
    uint32_t n = std::min<uint32_t>(_utcp_u32(value), 0x3FFFC000);
    uint8_t s = 0;
    while (s < 14 && n > (0xFFFFu << s)) {
        s++;
    }
    // The buffer, the window and the shift change together; only the window is set under wnd_lock.
    h->want_wscale = s;
    h->rcv_buf = n;
    MUTEX_GUARD wnd(&h->wnd_lock, kModule, __LINE__);
    h->rcv_wnd = n;
    return 0;
}

static bool _utcp_keepalive_state(const UTCP_TCB* h)
{
    return h->state == UTCP_STATE_ESTABLISHED || h->state == UTCP_STATE_CLOSEWAIT;
}

static int _utcp_opt_keepalive(UTCP_TCB* h, uint32_t size, const void* value)
{
    if (size != 1 || !value) {
        return -1;
    }
    // The timer starts or stops only on a real change of the option bit, and only ESTABLISHED and
    // CLOSEWAIT start it.
    MUTEX_GUARD hold(&h->state_lock, kModule, __LINE__);
    bool on = *static_cast<const uint8_t*>(value) == 1;
    if (on && !(h->opt & UTCP_OPT_KEEPALIVE)) {
        h->opt |= UTCP_OPT_KEEPALIVE;
        if (_utcp_keepalive_state(h)) {
            _utcp_keepalive_start((uint32_t)h->ka_idle * 100, h);
        }
    } else if (!on && (h->opt & UTCP_OPT_KEEPALIVE)) {
        h->opt &= ~UTCP_OPT_KEEPALIVE;
        _utcp_keepalive_stop(h);
    }
    return 0;
}

static int _utcp_opt_keepalive_params(UTCP_TCB* h, uint32_t size, const void* value)
{
    // Size 0 restores 7200, 75 and 9; size 6 gives three 16-bit words, in host order, for idle,
    // interval and probe count.
    if (!value || (size != 0 && size != 6)) {
        return -1;
    }
    MUTEX_GUARD hold(&h->state_lock, kModule, __LINE__);
    if (size == 0) {
        h->ka_idle = 7200;
        h->ka_intvl = 75;
        h->ka_probes = 9;
    } else {
        h->ka_idle = _utcp_u16(value, 0);
        h->ka_intvl = _utcp_u16(value, 1);
        h->ka_probes = _utcp_u16(value, 2);
    }
    // New parameters restart a running keepalive at once, with the new idle time.
    if ((h->opt & UTCP_OPT_KEEPALIVE) && _utcp_keepalive_state(h)) {
        _utcp_keepalive_start((uint32_t)h->ka_idle * 100, h);
    }
    return 0;
}

// A one-byte switch: 1 sets the option bit, any other byte clears it.
static int _utcp_opt_byte_flag(UTCP_TCB* h, uint32_t bit, uint32_t size, const void* value)
{
    if (size != 1 || !value) {
        return -1;
    }
    if (*static_cast<const uint8_t*>(value) == 1) {
        h->opt |= bit;
    } else {
        h->opt &= ~bit;
    }
    return 0;
}

static int _utcp_opt_rst_close(UTCP_TCB* h, uint32_t size, const void* value)
{
    if (size != 4 || !value) {
        return -1;
    }
    // 0 clears the option and 1 sets it; any other value leaves it as it is, and the call still
    // returns 0.
    uint32_t v = _utcp_u32(value);
    if (v == 0) {
        h->opt &= ~UTCP_OPT_RST_CLOSE;
    } else if (v == 1) {
        h->opt |= UTCP_OPT_RST_CLOSE;
    }
    return 0;
}

// Every known option goes to its own helper inside the defer section; an unknown option gives -1.
int UTCP_SetOpt(UTCP_TCB* h, int option, uint32_t size, const void* value)
{
    if (!h) {
        return -1;
    }
    DEFER_SECTION section(&h->ctx->defer);
    switch (option) {
    case UTCP_OPTION_SYN_PAYLOAD:
        return _utcp_opt_syn_payload(h, size, value);
    case UTCP_OPTION_MSS:
        return _utcp_opt_mss(h, size, value);
    case UTCP_OPTION_TOS:
        return _utcp_opt_tos(h, 2, size, value);
    case UTCP_OPTION_TCLASS:
        return _utcp_opt_tos(h, 10, size, value);
    case UTCP_OPTION_BUFFER:
        return _utcp_opt_buffer(h, size, value);
    case UTCP_OPTION_RST_CLOSE:
        return _utcp_opt_rst_close(h, size, value);
    case UTCP_OPTION_KEEPALIVE:
        return _utcp_opt_keepalive(h, size, value);
    case UTCP_OPTION_KEEPALIVE_PARAMS:
        return _utcp_opt_keepalive_params(h, size, value);
    case UTCP_OPTION_FLAG18:
        return _utcp_opt_byte_flag(h, UTCP_OPT_FLAG18, size, value);
    default:
        return -1;
    }
}

static int _utcp_get_u32(uint32_t v, uint32_t* size, void* value)
{
    // size is in and out: it must hold at least 4 bytes, and it comes back as 4.
    if (*size < 4) {
        return -1;
    }
    *size = 4;
    memcpy(value, &v, 4);
    return 0;
}

int UTCP_GetOpt(UTCP_TCB* h, int option, uint32_t* size, void* value)
{
    if (!h || !size || !value) {
        return -1;
    }
    switch (option) {
    case UTCP_OPTION_MSS: {
        // An unset MSS is reported as -1. With timestamps on, the reported MSS is smaller by the
        // timestamp option's length.
        if (*size < 2 || h->mss == 0xFFFF) {
            return -1;
        }
        uint16_t mss = (uint16_t)((h->opt & UTCP_OPT_TS) ? h->mss - UTCP_TS_OPT_LEN : h->mss);
        *size = 2;
        memcpy(value, &mss, 2);
        return 0;
    }
    case UTCP_OPTION_TOS:
        return h->family == 2 ? _utcp_get_u32(h->tos, size, value) : -1;
    case UTCP_OPTION_TCLASS:
        return h->family == 10 ? _utcp_get_u32(h->tos, size, value) : -1;
    case UTCP_OPTION_RST_CLOSE:
        return _utcp_get_u32((h->opt & UTCP_OPT_RST_CLOSE) ? 1 : 0, size, value);
    default:
        return -1;
    }
}

// ---- Names ----

static int _utcp_name(UTCP_TCB* h, UTCP_ADDR* addr, uint16_t* port, bool local)
{
    if (!h || !addr || !port) {
        return UTCP_EINVAL;
    }
    *addr = UTCP_ADDR{};
    addr->family = h->family;
    memcpy(addr->addr, local ? h->key.laddr : h->key.raddr, _utcp_addr_len(h));
    *port = local ? h->key.lport : h->key.rport;
    return 0;
}

int UTCP_GetSockName(UTCP_TCB* h, UTCP_ADDR* addr, uint16_t* port) { return _utcp_name(h, addr, port, true); }

int UTCP_GetPeerName(UTCP_TCB* h, UTCP_ADDR* addr, uint16_t* port) { return _utcp_name(h, addr, port, false); }

// ---- Callback, user data, events ----

void UTCP_SetEventCallback(UTCP_TCB* h, UTCP_EVENT_CB cb)
{
    if (h && cb) {
        h->ev_cb = cb;
    }
}

void UTCP_SetUserData(UTCP_TCB* h, int i, void* value)
{
    // Only slots 0 to 3 exist; any other index is ignored.
    if (h && i >= 0 && i <= 3) {
        h->user[i] = value;
    }
}

void* UTCP_GetUserData(UTCP_TCB* h, int i) { return h && i >= 0 && i <= 3 ? h->user[i] : nullptr; }

void* UTCP_GetOutputArg(UTCP_TCB* h) { return h ? h->out_arg : nullptr; }

// Under the state lock: a handle whose ready events meet its new mask
// joins the ready list, so that the tick reports them.
static void _utcp_events_changed(UTCP_TCB* h)
{
    MUTEX_GUARD hold(&h->state_lock, kModule, __LINE__);
    if (_utcp_ev_poll(h)) {
        _utcp_ev_ready(h);
    }
}

static constexpr uint32_t kKeptEvents = EV_ERROR | EV_ALWAYS;

void UTCP_SetEvents(UTCP_TCB* h, uint32_t bits)
{
    if (!h) {
        return;
    }
    // EV_ERROR and EV_ALWAYS are always part of a mask set or added here.
    h->ev_mask = bits | kKeptEvents;
    _utcp_events_changed(h);
}

void UTCP_AddEvents(UTCP_TCB* h, uint32_t bits)
{
    if (!h) {
        return;
    }
    h->ev_mask |= bits | kKeptEvents;
    _utcp_events_changed(h);
}

void UTCP_DelEvents(UTCP_TCB* h, uint32_t bits)
{
    if (h) {
        // The kept events stay only when EV_ALWAYS was in the old mask, even if bits names them.
        // The ready list is not checked again here.
        h->ev_mask = (h->ev_mask & ~bits) | (h->ev_mask & EV_ALWAYS ? kKeptEvents : 0);
    }
}

void UTCP_SetTimeoutTime(UTCP_TCB* h, uint32_t seconds)
{
    if (h) {
        h->user_timeout = seconds;
    }
}

void UTCP_SetEventResetTime(UTCP_TCB* h, int on)
{
    if (h) {
        h->ev_reset = on ? 1 : 0;
    }
}
