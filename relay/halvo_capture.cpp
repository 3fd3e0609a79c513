// The Host capture: the head check, the rule written when the server side's
// socket exists, and the rule removed when the connection is freed.
#include "halvo_capture.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "http_head_parse.h"
#include "http_head_raw.h"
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

// The client's buffered bytes.
static const char* _halvo_client_bytes(NERELAY_CONN* conn, int* len)
{
    const VBUF* in = &conn->client.rbuf;
    *len = (int)in->length;
    return in->data ? reinterpret_cast<const char*>(in->data + in->offset) : nullptr;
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

// A head that servers could read otherwise than the capture is refused:
// the relay closes the client, and nothing is connected or recorded.
static int _halvo_on_front_data(NERELAY_CONN* conn)
{
    if (conn->user_flags & kHeadComplete) {
        return 0;
    }
    int len;
    const char* bytes = _halvo_client_bytes(conn, &len);
    int head_len = HTTP_GetHeadLen(bytes, len);
    if (head_len == 0) {
        return 1;
    }
    HTTP_RAW_REQUEST req;
    if (HTTP_RawCheckRequest(bytes, head_len, &req) != 0) {
        return -1;
    }
    conn->user_flags |= kHeadComplete;
    return 0;
}

// A server side without a socket has no descriptor to record under.
static int _halvo_on_back_created(NERELAY_CONN* conn)
{
    const int fd = NETEND_GetSocket(&conn->server);
    if (g_halvo_rules_fd < 0 || fd < 0) {
        return 0;
    }
    int len;
    const char* bytes = _halvo_client_bytes(conn, &len);
    HTTP_RAW_REQUEST req;
    if (HTTP_RawCheckRequest(bytes, HTTP_GetHeadLen(bytes, len), &req) != 0) {
        return -1;
    }
    const uint32_t key = (uint32_t)fd;
    _halvo_write_rule(key, req.host.data ? &req.host : nullptr);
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
    nullptr, _halvo_on_front_data, _halvo_on_back_created, nullptr, nullptr, nullptr, _halvo_on_closing,
};

int HALVO_CaptureEvent(NERELAY_CONN* conn, int event, void*)
{
    if (event < 0 || event >= (int)kHalvoOnEvent.size() || !kHalvoOnEvent[(size_t)event]) {
        return 0;
    }
    return kHalvoOnEvent[(size_t)event](conn);
}
