/*
 * Checks how the stack renders records as text and when it reports events. Covered are the address
 * and role strings of a handle, state-change log lines gated by the instance's log flags, which
 * events _utcp_ev_poll reports per state and mask, and the tick's level-triggered ready-list walk.
 * Error events, notify's lock handling and segment dumps are tested too. Each test starts a
 * ScriptedClock and an Instance, takes records from Handle or Established, and ends each record
 * with Instance::CloseNow. Event tests point g_events at a local EventLog and reset it to null
 * before that log goes out of scope.
 */
#include "utcp_ev.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utcp_fixture.h"
#include "utcp_fsm.h"

using namespace utcp_test;

TEST(UtcpText, HandleAddressAndRole)
{
    ScriptedClock clock;
    Instance in;
    struct Case {
        const char* name;
        uint8_t child;
        uint32_t laddr;
        uint16_t lport;
        uint32_t raddr;
        uint16_t rport;
        const char* text;
    };
    // Each row allocates a child record when child is set, and a plain one otherwise. The text for
    // a child record names the remote end first. "initial" is expected when nothing is set, and
    // "None" stands in for the remote end in the partial rows.
    const Case kCases[] = {
        {"handle: local, then remote", 0, 0x0A000001, 1234, 0xC0A80102, 80, "10.0.0.1/1234 --> 192.168.1.2/80"},
        {"connection from a listener: peer first", 1, 0x0A000001, 80, 0xC0A80102, 5555,
         "192.168.1.2/5555 --> 10.0.0.1/80"},
        {"nothing set", 0, 0, 0, 0, 0, "initial"},
        {"bound only", 0, 0x0A000001, 1234, 0, 0, "10.0.0.1/1234 --> None"},
        {"port without address", 0, 0, 1234, 0xC0A80102, 80, "0.0.0.0/1234 --> None"},
        {"remote port without remote address", 0, 0x0A000001, 1234, 0, 80, "10.0.0.1/1234 --> None"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        UTCP_TCB* h = c.child ? _utcp_tcb_alloc_child(in.ctx()) : _utcp_tcb_alloc(in.ctx());
        // The first argument is the family: 2 gives the IPv4 forms and 10 the IPv6 forms, as the
        // expected strings below show.
        _utcp_tcb_init(2, c.child, h);
        Instance::SetKey(h, c.laddr, c.lport, c.raddr, c.rport);
        char buf[UTCP_TEXT_SIZE];
        EXPECT_STREQ(_utcp_tcb_to_string(h, buf, sizeof(buf)), c.text);
        Instance::CloseNow(h);
    }
    // The IPv6 key is written byte by byte (fe80::1 locally, ::2 remotely), with ports in network
    // order as the key holds them.
    UTCP_TCB* six = _utcp_tcb_alloc(in.ctx());
    _utcp_tcb_init(10, 0, six);
    six->key.laddr[0] = 0xfe;
    six->key.laddr[1] = 0x80;
    six->key.laddr[15] = 1;
    six->key.lport = htons(443);
    six->key.raddr[15] = 2;
    six->key.rport = htons(9);
    char buf[UTCP_TEXT_SIZE];
    EXPECT_STREQ(_utcp_tcb_to_string(six, buf, sizeof(buf)), "fe80::1/443 --> ::2/9");
    // _utcp_addr_to_string prefixes the family name and ends with a "/0" field for both families.
    EXPECT_STREQ(_utcp_addr_to_string(10, six->key.laddr, six->key.lport, buf, sizeof(buf)), "IPv6 fe80::1/443/0");
    uint32_t a = htonl(0x0A000001);
    EXPECT_STREQ(_utcp_addr_to_string(2, &a, htons(8080), buf, sizeof(buf)), "IPv4 10.0.0.1/8080/0");
    // A record whose role was never set reads as server, and the second argument only capitalises
    // the word.
    EXPECT_STREQ(_utcp_role(six, false), "server");
    EXPECT_STREQ(_utcp_role(six, true), "Server");
    six->role = UTCP_ROLE_CLIENT;
    EXPECT_STREQ(_utcp_role(six, false), "client");
    EXPECT_STREQ(_utcp_role(six, true), "Client");
    Instance::CloseNow(six);
}

TEST(UtcpText, LinesFollowTheLogFlags)
{
    ScriptedClock clock;
    Instance in;
    LogCapture log;
    UTCP_TCB* h = in.Established();
    struct Case {
        uint32_t flags;
        size_t lines;
    };
    // A migration to CLOSEWAIT writes one line under UTCP_LOG_APP or 0xF, and none under 0 or
    // UTCP_LOG_ERROR alone.
    for (const Case& c : {Case{0, 0}, Case{UTCP_LOG_ERROR, 0}, Case{UTCP_LOG_APP, 1}, Case{0xF, 1}}) {
        in.ctx()->log_flags = c.flags;
        log.lines.clear();
        _utcp_fsm_set_state(UTCP_STATE_CLOSEWAIT, h);
        EXPECT_EQ(log.lines.size(), c.lines) << c.flags;
        // The state is put back directly, so the next case's call is again a migration from
        // ESTABLISHED.
        h->state = UTCP_STATE_ESTABLISHED;
    }
    // log.lines is cleared per case, so it holds only the 0xF case's line. The local port comes
    // from Established's serial-based port and is read back from network order.
    char want[200];
    snprintf(want, sizeof(want), "Client [10.0.0.1/%hu --> 10.0.0.2/80] state migrated: ESTABLISHED -> CLOSEWAIT.\r\n",
             ntohs(h->key.lport));
    EXPECT_EQ(log.lines[0], want);
    Instance::CloseNow(h);
}

TEST(UtcpEvents, ReadinessByState)
{
    ScriptedClock clock;
    Instance in;
    struct Case {
        const char* name;
        uint8_t state;
        bool data;
        uint32_t queued;
        bool error;
        uint32_t ready;
    };
    // Established runs CC_Init, giving a congestion window of 10. A send-queue count of 10
    // therefore leaves no room, and EV_WRITE drops out.
    const Case kCases[] = {
        {"established, room to send", UTCP_STATE_ESTABLISHED, false, 0, false, EV_WRITE},
        {"established, data and room", UTCP_STATE_ESTABLISHED, true, 0, false, EV_READ | EV_WRITE},
        {"send queue at the congestion window", UTCP_STATE_ESTABLISHED, false, 10, false, 0},
        {"an error reported", UTCP_STATE_ESTABLISHED, false, 10, true, EV_ERROR},
        {"SYNSENT", UTCP_STATE_SYNSENT, false, 0, false, EV_WRITE},
        {"close-wait", UTCP_STATE_CLOSEWAIT, false, 10, false, EV_READ | EV_ERROR},
        {"time-wait", UTCP_STATE_TIMEWAIT, false, 0, false, EV_READ | EV_ERROR},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        UTCP_TCB* h = in.Established();
        h->state = c.state;
        h->sndq_count = c.queued;
        if (c.data) {
            h->rcvq.head = h->rcvq.tail = MbufOf(Pattern(5));
            h->rcvq_count = 1;
        }
        if (c.error) {
            h->status |= UTCP_ST_ERROR;
        }
        h->ev_mask = EV_READ | EV_WRITE | EV_ERROR | EV_ALWAYS;
        EXPECT_EQ(_utcp_ev_poll(h), c.ready);
        // With the mask narrowed to the error bit, only that bit of the ready set may come back,
        // so poll filters by ev_mask.
        h->ev_mask = EV_ERROR | EV_ALWAYS;
        EXPECT_EQ(_utcp_ev_poll(h), c.ready & EV_ERROR) << "within the mask";
        // The count was set with no packets behind it. It is zeroed so it matches the empty send
        // queue again before the close.
        h->sndq_count = 0;
        Instance::CloseNow(h);
    }
    // With a backlog of 4 and nothing queued to accept, the listener reports nothing. Enqueuing
    // one established child makes it readable.
    UTCP_TCB* l = in.Handle(0, 80);
    ASSERT_EQ(_utcp_listen_create(l, 4), 0);
    l->state = UTCP_STATE_LISTEN;
    l->ev_mask = EV_READ | EV_WRITE | EV_ERROR | EV_ALWAYS;
    EXPECT_EQ(_utcp_ev_poll(l), 0u);
    UTCP_TCB* c = in.Established(1460, 65535, true);
    _utcp_accept_enqueue(l, c);
    EXPECT_EQ(_utcp_ev_poll(l), EV_READ) << "a connection to accept";
    Instance::CloseNow(l);
}

// Level-triggered: the tick calls a handle back while its events stay ready.
TEST(UtcpEvents, ReadyListDelivery)
{
    ScriptedClock clock;
    Instance in;
    EventLog events;
    g_events = &events;
    UTCP_TCB* h = in.Established();
    h->ev_mask = EV_READ | EV_ALWAYS;
    // _utcp_ev_update links the handle onto the ready list only when it has a callback and an
    // event within its mask is ready.
    _utcp_ev_update(h);
    EXPECT_FALSE(_utcp_list_linked(&h->ready_link)) << "no callback, no ready list";
    h->ev_cb = RecordEvent;
    _utcp_ev_update(h);
    EXPECT_FALSE(_utcp_list_linked(&h->ready_link)) << "nothing ready within the mask";
    h->rcvq.head = h->rcvq.tail = MbufOf(Pattern(5));
    h->rcvq_count = 1;
    _utcp_ev_update(h);
    EXPECT_TRUE(_utcp_list_linked(&h->ready_link));
    // Level-triggered: the data stays queued, so each of the three ticks calls back with EV_READ.
    in.Tick(clock, 3);
    EXPECT_EQ(events.entries.size(), 3u);
    for (const auto& e : events.entries) {
        EXPECT_EQ(e.events, EV_READ);
        EXPECT_EQ(e.error, 0u);
    }
    MBUF_Destroy(h->rcvq.head);
    h->rcvq.head = h->rcvq.tail = nullptr;
    h->rcvq_count = 0;
    // After the receive queue is emptied, one more tick delivers nothing and unlinks the handle.
    in.Tick(clock, 1);
    EXPECT_EQ(events.entries.size(), 3u);
    EXPECT_FALSE(_utcp_list_linked(&h->ready_link)) << "left once nothing enabled is ready";
    g_events = nullptr;
    Instance::CloseNow(h);
}

// A callback that closes handles, its own or one still ahead in the walk,
// does not break the walk: the walk holds a reference on every handle.
TEST(UtcpEvents, CallbackClosingHandlesDuringTheWalk)
{
    ScriptedClock clock;
    // AllFreed wraps the instance's scope, so its count is checked after the Instance destructor
    // has run.
    AllFreed freed;
    {
        Instance in;
        EventLog events;
        g_events = &events;
        std::vector<UTCP_TCB*> hs;
        for (int i = 0; i < 6; i++) {
            UTCP_TCB* h = in.Established();
            h->ev_cb = RecordEvent;
            h->ev_mask = EV_WRITE | EV_ALWAYS;
            _utcp_ev_update(h);   // room to send: ready
            hs.push_back(h);
        }
        // The oldest is called first; it closes itself and the next two.
        events.hook = [&](UTCP_TCB* h, uint32_t) {
            if (h == hs[0]) {
                for (int i : {0, 1, 2}) {
                    Instance::CloseNow(hs[(size_t)i]);
                }
            }
        };
        in.Tick(clock, 1);
        std::vector<UTCP_TCB*> called;
        for (const auto& e : events.entries) {
            called.push_back(e.h);
        }
        // The walk goes in creation order. hs[1] and hs[2] are closed by hs[0]'s callback before
        // their turn and are skipped, while the walk continues to hs[3] through hs[5].
        EXPECT_EQ(called, (std::vector<UTCP_TCB*>{hs[0], hs[3], hs[4], hs[5]}));
        events.hook = nullptr;
        for (int i : {3, 4, 5}) {
            Instance::CloseNow(hs[(size_t)i]);
        }
        g_events = nullptr;
    }
}

TEST(UtcpEvents, ErrorEvent)
{
    ScriptedClock clock;
    Instance in;
    in.ctx()->log_flags = UTCP_LOG_APP;
    LogCapture log;
    EventLog events;
    g_events = &events;
    struct Case {
        uint32_t mask;
        uint32_t error;
        size_t delivered;
    };
    // Delivery depends only on EV_ERROR in the mask. The error code, including 0, is passed
    // through unchanged.
    for (const Case& c : {Case{EV_ERROR | EV_ALWAYS, 0, 1}, Case{EV_ERROR | EV_ALWAYS, 1, 1}, Case{EV_ALWAYS, 1, 0}}) {
        events.entries.clear();
        log.lines.clear();
        UTCP_TCB* h = in.Established();
        h->ev_cb = RecordEvent;
        h->ev_mask = c.mask;
        // The error event runs under the state lock inside a read section, as the input path and
        // the tick would run it.
        InSection(h, [&](UTCP_TCB* t) { _utcp_error_event(c.error, t); });
        ASSERT_EQ(events.entries.size(), c.delivered);
        if (c.delivered) {
            EXPECT_EQ(events.entries[0].events, EV_ERROR);
            EXPECT_EQ(events.entries[0].error, c.error);
        }
        // Detach, the error flag and the log line happen even when the callback is not called. The
        // one reference left is for the test's own close.
        EXPECT_TRUE(h->status & UTCP_ST_DETACHED);
        EXPECT_TRUE(h->status & UTCP_ST_ERROR);
        EXPECT_EQ(h->refcnt, 1) << "left for the application's close";
        char want[160];
        snprintf(want, sizeof(want), "Client [10.0.0.1/%hu --> 10.0.0.2/80] submitted an error event to application.\r\n",
                 ntohs(h->key.lport));
        EXPECT_EQ(log.lines, std::vector<std::string>{want});
        Instance::CloseNow(h);
    }
    g_events = nullptr;
}

TEST(UtcpEvents, NotifyReleasesTheStateLockAroundTheCallback)
{
    ScriptedClock clock;
    Instance in;
    EventLog events;
    g_events = &events;
    UTCP_TCB* h = in.Established();
    h->ev_cb = RecordEvent;
    h->ev_mask = EV_WRITE | EV_ALWAYS;
    int depth_in_callback = -1;
    // The hook records how deep the state lock is held at the moment the callback runs.
    events.hook = [&](UTCP_TCB* x, uint32_t) { depth_in_callback = MUTEX_GetDepth(&x->state_lock); };
    _utcp_tcb_lock(h);
    // EV_READ is outside the mask and nothing is delivered. The handle still joins the ready list
    // because it has room to send.
    _utcp_ev_notify(h, EV_READ);
    EXPECT_EQ(events.entries.size(), 0u) << "not within the mask";
    EXPECT_TRUE(_utcp_list_linked(&h->ready_link)) << "the ready list is updated all the same";
    _utcp_ev_notify(h, EV_WRITE);
    EXPECT_EQ(events.entries.size(), 1u);
    // Depth 0 inside the callback and 1 afterwards show that notify drops the caller's lock around
    // the callback and takes it again.
    EXPECT_EQ(depth_in_callback, 0);
    EXPECT_EQ(MUTEX_GetDepth(&h->state_lock), 1);
    _utcp_tcb_unlock(h);
    g_events = nullptr;
    Instance::CloseNow(h);
}

TEST(UtcpText, SegmentDumpOfBothFamilies)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> ip;   // the IP header (and IPv6 extension headers)
        const char* text;
    };
    std::vector<uint8_t> v6(40, 0);
    // 0x60 is version 6, and the two addresses fill bytes 8–23 and 24–39 of the 40-byte header.
    v6[0] = 0x60;
    v6[6] = 6;   // next header: TCP
    v6[8] = 0xfe;
    v6[9] = 0x80;
    v6[23] = 1;
    v6[24] = 0xfe;
    v6[25] = 0x80;
    v6[39] = 2;
    std::vector<uint8_t> v6hbh = v6;
    v6hbh[6] = 0;   // hop-by-hop, then TCP
    // An 8-byte hop-by-hop header: next header 6 and length 0 (one 8-byte unit), then a PadN
    // option with 4 bytes of padding.
    v6hbh.insert(v6hbh.end(), {6, 0, 1, 4, 0, 0, 0, 0});
    std::vector<uint8_t> v4(20, 0);
    // 0x45 is version 4 with a 20-byte header, and byte 9 is protocol 6 (TCP).
    v4[0] = 0x45;
    v4[9] = 6;
    v4[12] = 192, v4[13] = 168, v4[14] = 1, v4[15] = 9;
    v4[16] = 10, v4[19] = 7;
    // The IPv4 dump indents two spaces and the IPv6 dump one, and the continuation lines line up
    // under them.
    const Case kCases[] = {
        {"IPv4", v4,
         "  TCP: 192.168.1.9/1234 -> 10.0.0.7/80\r\n       seq=0x00000001, ack=0x00000002, flag=SA\r\n"
         "       win=100, checksum=0xbeef, headlen=20, datalen=5.\r\n"},
        {"IPv6", v6,
         " TCP: fe80::1/1234 -> fe80::2/80\r\n      seq=0x00000001, ack=0x00000002, flag=SA\r\n"
         "      win=100, checksum=0xbeef, headlen=20, datalen=5.\r\n"},
        {"IPv6 behind a hop-by-hop header", v6hbh,
         " TCP: fe80::1/1234 -> fe80::2/80\r\n      seq=0x00000001, ack=0x00000002, flag=SA\r\n"
         "      win=100, checksum=0xbeef, headlen=20, datalen=5.\r\n"},
    };
    // Ports 1234→80, seq 1, ack 2, data offset 5 (20 bytes), flags 0x12 (SYN+ACK, shown as SA),
    // window 100 and checksum 0xbeef.
    const std::vector<uint8_t> tcp = {0x04, 0xd2, 0, 80, 0, 0, 0, 1, 0, 0, 0, 2, 0x50, 0x12, 0, 100, 0xbe, 0xef, 0, 0};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p = c.ip;
        p.insert(p.end(), tcp.begin(), tcp.end());
        p.insert(p.end(), {'h', 'e', 'l', 'l', 'o'});
        MBUF* m = MbufOf(p);
        char text[256];
        EXPECT_STREQ(_utcp_format_segment(m, text, sizeof(text)), c.text);
        MBUF_Destroy(m);
    }
    // After the 20-byte IPv4 header only 10 bytes remain, less than a TCP header. The prefilled
    // "x" shows the buffer is overwritten with an empty string.
    std::vector<uint8_t> torn(30, 0);
    torn[0] = 0x45;
    MBUF* m = MbufOf(torn);
    char text[256] = "x";
    EXPECT_STREQ(_utcp_format_segment(m, text, sizeof(text)), "") << "a header cut short";
    MBUF_Destroy(m);
}
