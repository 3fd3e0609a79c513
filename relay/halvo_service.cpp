// tarn_halvo: the host-capture module's configuration, and the relay that
// feeds it. "run" accepts TCP clients, waits for each client's complete
// HTTP request head, records the request's Host in g_tarn_halvo_rules under
// the descriptor of the socket towards the target, connects and relays.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>

#include "getopt2_utl.h"
#include "halvo_capture.h"
#include "lstr_utl.h"
#include "mypoll_utl.h"
#include "netend_relay.h"
#include "tarntool_func.h"
#include "tool_frame.h"
#include "vclock_utl.h"
#include "vs_utl.h"

namespace {

constexpr uint32_t kChecksumOffload = 1;   // halvo_cfg bit 0
constexpr int kTickMs = 1000;

constexpr TOOL_MAP kCfgMap = {"g_tarn_halvo_cfg", sizeof(uint32_t), sizeof(uint32_t), TOOL_KINDS_RECORD};

}  // namespace

static VS_LIST g_halvo_vs_list;
static NERELAY g_halvo_relay;

// ---- run ----

static int _halvo_fail(const char* message)
{
    fputs(message, stderr);
    return -1;
}

// local and target in host order. Returns only on a failure.
static int _tarn_halvo_open_http_service(const char* instance, const IP_PORT* local, const IP_PORT* target)
{
    // A peer that resets its connection ends only that connection: sends
    // that do not pass the no-signal flag themselves (a TLS session's)
    // must not end the service.
    signal(SIGPIPE, SIG_IGN);
    int rules_fd = HALVO_CaptureOpenRules(instance);
    if (rules_fd < 0) {
        return rules_fd;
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
    VS_SetEventCallback(vs, HALVO_CaptureEvent);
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
    uint32_t cfg = 0;
    int rc = TOOL_ReadSingle(map.fd, kCfgMap, &cfg);
    if (rc != 0) {
        return rc;
    }
    printf(" checksum-offolad: %u \n", cfg & kChecksumOffload);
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
