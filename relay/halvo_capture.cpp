// The Host capture: the head check, the rule written when the server side's
// socket exists, and the rule removed when the connection is freed.
#include "halvo_capture.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "http_req_frame.h"
#include "lstr_utl.h"
#include "mem_alloc.h"
#include "tarntool_func.h"
#include "tool_frame.h"

namespace {

// Connection user flags: bit 0 the request head is complete; bits 1 and up
// the descriptor (plus one) under which the connection wrote or cleared its
// rule, 0 for none.
constexpr uint32_t kHeadComplete = 1;
constexpr int kRuleKeyShift = 1;

constexpr TOOL_MAP kRulesMap = {"g_tarn_halvo_rules", sizeof(uint32_t), sizeof(HALVO_RULE), TOOL_KINDS_ENTRIES};

}  // namespace

static int g_halvo_rules_fd = -1;

// By server socket descriptor: the connection whose rule is under it. A
// server side that ends before its connection (the client still draining)
// frees its number, which a later connection's server socket may take and
// write its own rule under; the first connection must then leave that rule
// alone when it is freed.
static NERELAY_CONN** g_halvo_rule_owners;
static uint32_t g_halvo_rule_owner_count;

int HALVO_CaptureOpenRules(const char* instance)
{
    g_halvo_rules_fd = TOOL_OpenMap(instance, kRulesMap);
    return g_halvo_rules_fd;
}

// The bytes an endpoint buffered.
static const char* _halvo_buffered(const NETEND* endpoint, uint32_t* len)
{
    const VBUF* in = &endpoint->rbuf;
    *len = (uint32_t)in->length;
    return in->data ? reinterpret_cast<const char*>(in->data + in->offset) : "";
}

// Writes the request's Host under the server socket's descriptor. Without
// a Host to write, an entry under that number is a former connection's,
// which the data plane must not take for this one's: it is deleted.
static void _halvo_write_rule(uint32_t key, const LSTR* host)
{
    int rc;
    if (host && host->len <= sizeof(HALVO_RULE)) {
        HALVO_RULE rule = {};
        if (host->len) {
            memcpy(rule.host, host->data, host->len);
        }
        rc = BPF_MapUpdate(g_halvo_rules_fd, &key, &rule, 0);
    } else {
        rc = BPF_MapDelete(g_halvo_rules_fd, &key);
        rc = rc == -ENOENT ? 0 : rc;
    }
    if (rc < 0) {
        fputs("Can't update rule\n", stderr);
    }
}

// Remembers that conn's rule is under key. Without room to remember it the
// rule is still removed with its connection when the socket is still open.
static void _halvo_hold_rule(NERELAY_CONN* conn, uint32_t key)
{
    conn->user_flags = (conn->user_flags & kHeadComplete) | ((key + 1) << kRuleKeyShift);
    if (key >= g_halvo_rule_owner_count) {
        uint32_t count = key + 1 > 2 * g_halvo_rule_owner_count ? key + 1 : 2 * g_halvo_rule_owner_count;
        void* grown = MEM_Realloc(g_halvo_rule_owners, "halvo_capture", (size_t)count * sizeof(NERELAY_CONN*));
        if (!grown) {
            return;
        }
        g_halvo_rule_owners = static_cast<NERELAY_CONN**>(grown);
        memset(g_halvo_rule_owners + g_halvo_rule_owner_count, 0,
               (size_t)(count - g_halvo_rule_owner_count) * sizeof(NERELAY_CONN*));
        g_halvo_rule_owner_count = count;
    }
    g_halvo_rule_owners[key] = conn;
}

// Whether the rule under key is still conn's, forgetting it.
static bool _halvo_release_rule(NERELAY_CONN* conn, uint32_t key)
{
    NERELAY_CONN* owner = key < g_halvo_rule_owner_count ? g_halvo_rule_owners[key] : nullptr;
    if (owner) {
        if (owner != conn) {
            return false;
        }
        g_halvo_rule_owners[key] = nullptr;
        return true;
    }
    const int fd = NETEND_GetSocket(&conn->server);
    return fd >= 0 && (uint32_t)fd == key;
}

// ---- The client's requests ----
//
// The capture follows the framing of the client's requests over the bytes
// the client endpoint holds: those at the front that were cleared may pass
// to the server, the rest is held. Every request head is checked as the
// first one is, and must name the first one's Host, whole in a rule. A
// later head that is refused ends the client's stream before it; so does a
// head that cannot complete in the buffer. The answers to the requests
// before it still reach the client: the server side stays, and the end of
// the client's stream is not passed on to it, until it has answered them
// all (or closes, or idles out); it is closed then. A first request that
// asks to switch protocols holds what follows it until the server's
// answer to it is read.

// Nothing more of the client's is taken. The server side is closed as
// soon as it has answered what it was sent.
static void _halvo_cut_client(NERELAY_CONN* conn)
{
    NETEND_EndInput(&conn->client);
    NETEND_HoldEnd(&conn->server, true);
}

// A server side that was held for its answers goes once they all came.
static void _halvo_close_answered(NERELAY_CONN* conn)
{
    NETEND* server = &conn->server;
    if ((server->flags & NETEND_F_END_HELD) && HTTP_FrameAnswered(&conn->http) && NETEND_IsOpen(server)) {
        NETEND_HoldEnd(server, false);
        NETEND_EndInput(server);
    }
}

// Reads the client's bytes that are not cleared yet. 1 while the rest
// waits for more of them, else 0; -1 when the first head is refused (the
// client goes, nothing is relayed).
static int _halvo_track(NERELAY_CONN* conn)
{
    NETEND* client = &conn->client;
    HTTP_REQ_FRAME* f = &conn->http;
    if (f->state == HTTP_FRAME_TUNNEL) {
        NETEND_SetPass(client, NETEND_PASS_ALL, false);
        return 0;
    }
    uint32_t len;
    const char* bytes = _halvo_buffered(client, &len);
    const uint32_t cleared = f->heads == 0 ? 0 : (uint32_t)NETEND_GetPassLen(client);
    uint32_t pass = 0;
    const int rc = HTTP_FrameScan(f, bytes + cleared, len - cleared, &pass);
    pass += cleared;
    if (rc < 0 && f->heads == 0) {
        return -1;
    }
    const bool waits = rc == 1;
    NETEND_SetPass(client, pass, waits);
    const bool stuck = waits && pass == 0 && len >= client->rbuf_high;
    if (rc < 0 || (f->heads > 0 && (stuck || (waits && (client->flags & NETEND_F_INPUT_ENDED))))) {
        _halvo_cut_client(conn);
        _halvo_close_answered(conn);
        return 0;
    }
    return waits ? 1 : 0;
}

// Every head may name a Host that its rule holds whole, and no longer one.
static int _halvo_on_accepted(NERELAY_CONN* conn)
{
    conn->http.host_max = sizeof(HALVO_RULE);
    return 0;
}

// Until the first head is complete the relay waits; it then chooses the
// real server. Afterwards every arrival is followed.
static int _halvo_on_front_data(NERELAY_CONN* conn)
{
    const bool first = !(conn->user_flags & kHeadComplete);
    const int rc = _halvo_track(conn);
    if (!first) {
        return rc;
    }
    if (rc < 0) {
        return -1;
    }
    if (conn->http.heads == 0) {
        return 1;
    }
    conn->user_flags |= kHeadComplete;
    return 0;
}

// The server's bytes are read as they arrive, from its first on (those
// before rbuf_pass were read before); none is held. Once it answered a
// first request that asks to switch, the client's held bytes go on as a
// tunnel, or are read as requests again, and the server side is asked to
// take them. A server side held for its answers goes once they came.
static int _halvo_on_back_data(NERELAY_CONN* conn)
{
    HTTP_REQ_FRAME* f = &conn->http;
    NETEND* server = &conn->server;
    if (!HTTP_FrameReadsAnswers(f)) {
        return 0;
    }
    uint32_t len;
    const char* bytes = _halvo_buffered(server, &len);
    const uint32_t read = server->rbuf_pass == NETEND_PASS_ALL ? 0 : (uint32_t)NETEND_GetPassLen(server);
    const int before = f->state;
    HTTP_FrameAnswer(f, bytes + read, len - read);
    NETEND_SetPass(server, HTTP_FrameReadsAnswers(f) ? len : NETEND_PASS_ALL, false);
    if (before == HTTP_FRAME_ANSWER && f->state != HTTP_FRAME_ANSWER) {
        _halvo_track(conn);
        NETEND_AddPollerEvent(server, EV_WRITE);
    }
    _halvo_close_answered(conn);
    return 0;
}

// A server side without a socket has no descriptor to record under.
static int _halvo_on_back_created(NERELAY_CONN* conn)
{
    const int fd = NETEND_GetSocket(&conn->server);
    if (g_halvo_rules_fd < 0 || fd < 0) {
        return 0;
    }
    const uint32_t key = (uint32_t)fd;
    const LSTR& host = conn->http.host;
    _halvo_write_rule(key, host.data ? &host : nullptr);
    _halvo_hold_rule(conn, key);
    return 0;
}

// The connection is freed: its rule goes with it, unless its descriptor
// number already serves another connection. A rule that is missing (the
// data plane removed it) is fine.
static int _halvo_on_closing(NERELAY_CONN* conn)
{
    const uint32_t held = conn->user_flags >> kRuleKeyShift;
    if (held == 0) {
        return 0;
    }
    const uint32_t key = held - 1;
    conn->user_flags &= kHeadComplete;
    if (!_halvo_release_rule(conn, key)) {
        return 0;
    }
    int rc = BPF_MapDelete(g_halvo_rules_fd, &key);
    if (rc < 0 && rc != -ENOENT) {
        fputs("Can't update rule\n", stderr);
    }
    return 0;
}

typedef int (*HALVO_EVENT_FN)(NERELAY_CONN* conn);

// By event; the others need nothing.
static constexpr std::array<HALVO_EVENT_FN, VS_EV_CLOSING + 1> kHalvoOnEvent = {
    _halvo_on_accepted, _halvo_on_front_data, _halvo_on_back_created, nullptr, _halvo_on_back_data, nullptr,
    _halvo_on_closing,
};

int HALVO_CaptureEvent(NERELAY_CONN* conn, int event, void*)
{
    if (event < 0 || event >= (int)kHalvoOnEvent.size() || !kHalvoOnEvent[(size_t)event]) {
        return 0;
    }
    return kHalvoOnEvent[(size_t)event](conn);
}
