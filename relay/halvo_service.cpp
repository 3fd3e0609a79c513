// tarn_halvo: the host-capture module's configuration, and the relay that
// feeds it. "run" accepts TCP clients, waits for each client's complete
// HTTP request head, records the request's Host in g_tarn_halvo_rules under
// the descriptor of the socket towards the target, connects and relays.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "getopt2_utl.h"
#include "http_head_parse.h"
#include "http_head_raw.h"
#include "lstr_utl.h"
#include "mem_alloc.h"
#include "mypoll_utl.h"
#include "netend_relay.h"
#include "tarntool_func.h"
#include "tool_frame.h"
#include "vclock_utl.h"
#include "vs_utl.h"

namespace {

constexpr uint32_t kChecksumOffload = 1;   // halvo_cfg bit 0
// Connection user flags: bit 0 the request head is complete; bits 1 and up
// the descriptor (plus one) under which the connection wrote or cleared its
// rule, 0 for none.
constexpr uint32_t kHeadComplete = 1;
constexpr int kRuleKeyShift = 1;
constexpr int kTickMs = 1000;

// The value of g_tarn_halvo_rules: the Host, zero-padded; a 256-byte Host
// has no terminating zero.
struct HALVO_RULE {
    char host[256];
};
static_assert(sizeof(HALVO_RULE) == 256);

constexpr TOOL_MAP kCfgMap = {"g_tarn_halvo_cfg", sizeof(uint32_t), sizeof(uint32_t), TOOL_MAP_ARRAY};
constexpr TOOL_MAP kRulesMap = {"g_tarn_halvo_rules", sizeof(uint32_t), sizeof(HALVO_RULE), TOOL_MAP_HASH};

}  // namespace

static int g_halvo_rules_fd = -1;
static VS_LIST g_halvo_vs_list;
static NERELAY g_halvo_relay;

// By server socket descriptor: the connection whose rule is under it. A
// server side that ends before its connection (the client still draining)
// frees its number, which a later connection's server socket may take and
// write its own rule under; the first connection must then leave that rule
// alone when it is freed.
static NERELAY_CONN** g_halvo_rule_owners;
static uint32_t g_halvo_rule_owner_count;

// ---- The virtual server's event callback ----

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
        void* grown = MEM_Realloc(g_halvo_rule_owners, "halvo_service", (size_t)count * sizeof(NERELAY_CONN*));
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
    return conn->server.fd >= 0 && (uint32_t)conn->server.fd == key;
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
    LSTR host;
    if (HTTP_RawGetHost(bytes, head_len, &host) != 0) {
        return -1;
    }
    conn->user_flags |= kHeadComplete;
    return 0;
}

static int _halvo_on_back_created(NERELAY_CONN* conn)
{
    int len;
    const char* bytes = _halvo_client_bytes(conn, &len);
    LSTR host;
    if (HTTP_RawGetHost(bytes, HTTP_GetHeadLen(bytes, len), &host) != 0) {
        return -1;
    }
    const uint32_t key = (uint32_t)conn->server.fd;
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
constexpr std::array<HALVO_EVENT_FN, VS_EV_CLOSING + 1> kHalvoOnEvent = {
    nullptr, _halvo_on_front_data, _halvo_on_back_created, nullptr, nullptr, nullptr, _halvo_on_closing,
};

static int _tarn_halvo_http_cb(NERELAY_CONN* conn, int event, void*)
{
    if (event < 0 || event >= (int)kHalvoOnEvent.size() || !kHalvoOnEvent[(size_t)event]) {
        return 0;
    }
    return kHalvoOnEvent[(size_t)event](conn);
}

// ---- run ----

static int _halvo_fail(const char* message)
{
    fputs(message, stderr);
    return -1;
}

// local and target in host order. Returns only on a failure.
static int _tarn_halvo_open_http_service(const char* instance, const IP_PORT* local, const IP_PORT* target)
{
    g_halvo_rules_fd = TOOL_OpenMap(instance, kRulesMap);
    if (g_halvo_rules_fd < 0) {
        return g_halvo_rules_fd;
    }
    VS_InitList(&g_halvo_vs_list, 1);
    VS* vs = _vs_add_default_rs_group(&g_halvo_vs_list, "halvo", VS_TYPE_TCP);
    if (!vs) {
        return _halvo_fail("Can't add vs \n");
    }
    VS_SetAddr(vs, htonl(local->addr), htons(local->port));
    RS* rs = VS_AddRs(vs, nullptr, RS_KIND_TCP, htonl(target->addr), htons(target->port));
    if (!rs) {
        return _halvo_fail("Can't add rs \n");
    }
    VS_SetEventCallback(vs, _tarn_halvo_http_cb);
    RS_SetEnable(rs, 1);
    MYPOLL* poller = MyPoll_Create();
    if (!poller) {
        return _halvo_fail("Can't create poller \n");
    }
    MyPoll_SetTimeout(poller, kTickMs);
    NERELAY_Init(&g_halvo_relay, poller, "halvo");
    if (NERELAY_OpenService(&g_halvo_relay, vs) != 0) {
        g_halvo_relay.main = nullptr;
        MyPoll_Destroy(poller);
        return _halvo_fail("Can't open service \n");
    }
    for (;;) {
        MyPoll_Run(poller);
    }
}

static int _halvo_cmd_run(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    IP_PORT local = {};
    IP_PORT target = {};
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance, "instance instance"),
        {'O', 'l', "local", GETOPT2_V_IP_PORT, &local, "local address, eg: :80 or 10.1.1.2:80", 0},
        {'O', 't', "target", GETOPT2_V_IP_PORT, &target, "target address, eg: 10.1.1.1:80", 0},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    // Every connection would be relayed nowhere.
    if (target.addr == 0 || target.port == 0) {
        return _halvo_fail("Target needs an address and a port, eg: 10.1.1.1:80\n");
    }
    return _tarn_halvo_open_http_service(instance, &local, &target);
}

// ---- config and show ----

static int _halvo_cmd_config(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    uint8_t offload = 0;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance, "instance instance"),
        {'o', 'c', "checksum-offload", GETOPT2_V_BOOL, &offload, "checksum offload, default: FALSE", 0},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    TOOL_FD map(TOOL_OpenMap(instance, kCfgMap));
    if (map.fd < 0) {
        return map.fd;
    }
    uint32_t key = 0;
    uint32_t cfg = offload ? kChecksumOffload : 0;
    int rc = TOOL_Write(map.fd, &key, &cfg);
    return rc < 0 ? rc : 0;
}

static int _halvo_cmd_show(int argc, char** argv, void*)
{
    TOOL_FD map(TOOL_ParseAndOpen(argc, argv, kCfgMap));
    if (map.fd < 0) {
        return map.fd;
    }
    uint32_t key = 0;
    uint32_t cfg = 0;
    if (BPF_MapLookup(map.fd, &key, &cfg) == 0) {
        printf(" checksum-offolad: %u \n", cfg & kChecksumOffload);
    }
    return 0;
}

static constexpr GETOPT2_CMD kHalvoCmds[] = {
    {"config", _halvo_cmd_config, "set config"},
    {"show", _halvo_cmd_show, "show config"},
    {"run", _halvo_cmd_run, "run halvo"},
    {nullptr, nullptr, nullptr},
};

int main(int argc, char** argv)
{
    VCLOCK_InitTscRate();
    return getopt2_RunCmd(kHalvoCmds, argc, argv, nullptr);
}
