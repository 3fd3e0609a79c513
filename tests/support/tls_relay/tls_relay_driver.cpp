// A relay with one TLS virtual server, run with the service program's
// poller loop, for tests and the benchmark. Clients' request heads go
// through the service program's Host capture (recorded in
// g_tarn_halvo_rules when an instance is given); the real servers are
// plain TCP (--target) or TLS (--tls-target), and two server names may
// have groups of their own (--sni-a, --sni-b). Prints "listening <port>"
// once the service is open. SIGUSR1 withdraws the real servers' CA file
// (prints "ca withdrawn" when done). The relay's log goes to standard
// error. Paths on the command line are taken as given, also with a
// working directory (-D).
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <string>

#include "getopt2_utl.h"
#include "halvo_capture.h"
#include "ic_vorn.h"
#include "lstr_utl.h"
#include "mypoll_utl.h"
#include "netend_relay.h"
#include "tls_cert.h"
#include "tls_utl.h"
#include "vclock_utl.h"
#include "vs_utl.h"

namespace {

constexpr int kTickMs = 1000;
constexpr size_t kUsageSize = 4096;   // the whole usage text

int Fail(const char* message)
{
    fputs(message, stderr);
    return 1;
}

// One enabled real server of kind in the group name (NULL: "default"),
// whose host pattern becomes pattern.
bool AddServer(VS* vs, const char* name, const char* pattern, uint8_t kind, const IP_PORT& target)
{
    RS_GROUP* group = RS_GROUP_Get(&vs->groups, name);
    RS* rs = group ? RS_GROUP_AddRs(group, kind, htonl(target.addr), htons(target.port)) : nullptr;
    if (!rs) {
        return false;
    }
    group->host_pattern = pattern;
    RS_SetEnable(rs, 1);
    return true;
}

// Without groups by server name, every client reaches the default group,
// also one that names no server (a client of an address literal).
int DefaultGroup(VS* vs, const void*, int, RS_GROUP** out)
{
    *out = RS_GROUP_Find(&vs->groups, nullptr);
    return *out ? 0 : -1;
}

// The first line of the file: the PKCS#12 password.
bool LoadPassword(const char* path)
{
    FILE* fp = fopen(path, "r");
    char line[64] = {};
    bool ok = fp && fgets(line, sizeof(line), fp);
    if (fp) {
        fclose(fp);
    }
    line[strcspn(line, "\r\n")] = '\0';
    return ok && CERT_SetDefaultPassword(line) == 0;
}

// A relative path as the directory the driver started in reads it, kept
// in storage.
const char* Absolute(const char* path, std::string* storage)
{
    char cwd[4096];
    if (!path || path[0] == '/' || !path[0] || !getcwd(cwd, sizeof(cwd))) {
        return path;
    }
    *storage = std::string(cwd) + "/" + path;
    return storage->c_str();
}

bool ParseOptions(int argc, char** argv, GETOPT2_OPT* opts)
{
    if (getopt2_ParseCmdParam(argc, argv, opts) == 0) {
        return true;
    }
    std::array<char, kUsageSize> usage;
    printf("%s\r\n", getopt2_BuildHelp(opts, usage.data(), (int)usage.size()));
    return false;
}

void LogToStderr(const char* text, void*, uint32_t) { fputs(text, stderr); }

// SIGUSR1: the real servers' CA goes, for the connections made from now on.
int WithdrawCa(MYPOLL*, int fd, uint32_t, MYPOLL_USER_HANDLE*)
{
    signalfd_siginfo info;
    if (read(fd, &info, sizeof(info)) == (ssize_t)sizeof(info)) {
        puts(TLS_SetClientCaLocations(nullptr, nullptr) == 0 ? "ca withdrawn" : "ca not withdrawn");
        fflush(stdout);
    }
    return 0;
}

bool WatchWithdrawal(MYPOLL* poller)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        return false;
    }
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    MYPOLL_USER_HANDLE handle = {};
    return fd >= 0 && MyPoll_SetEvent(poller, fd, EV_READ, WithdrawCa, &handle) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    VCLOCK_InitTscRate();
    IP_PORT listen = {}, target = {}, tls_target = {}, a_target = {}, b_target = {};
    const char *instance = nullptr, *sni_a = nullptr, *sni_b = nullptr, *cert = nullptr, *key = nullptr,
               *ca = nullptr, *name = "tls_driver", *password_file = nullptr, *rs_ca = nullptr, *workdir = nullptr;
    uint32_t idle = NERELAY_IDLE_TIMEOUT;
    GETOPT2_OPT opts[] = {
        {'O', 'l', "listen", GETOPT2_V_IP_PORT, &listen, "TLS service address", 0},
        {'o', 't', "target", GETOPT2_V_IP_PORT, &target, "plain TCP real server", 0},
        {'o', 'T', "tls-target", GETOPT2_V_IP_PORT, &tls_target, "TLS real server", 0},
        {'o', 'a', "sni-a", GETOPT2_V_STRING, &sni_a, "server name of group a", 0},
        {'o', 'A', "sni-a-target", GETOPT2_V_IP_PORT, &a_target, "real server of group a", 0},
        {'o', 'b', "sni-b", GETOPT2_V_STRING, &sni_b, "server name of group b", 0},
        {'o', 'B', "sni-b-target", GETOPT2_V_IP_PORT, &b_target, "real server of group b", 0},
        {'o', 'c', "cert", GETOPT2_V_STRING, &cert, "service certificate (PEM)", 0},
        {'o', 'k', "key", GETOPT2_V_STRING, &key, "service key (PEM)", 0},
        {'o', 'C', "ca", GETOPT2_V_STRING, &ca, "service CA file", 0},
        {'o', 'r', "name", GETOPT2_V_STRING, &name, "relay name (certificate directory)", 0},
        {'o', 'P', "password-file", GETOPT2_V_STRING, &password_file, "PKCS#12 password, first line", 0},
        {'o', 'R', "rs-ca", GETOPT2_V_STRING, &rs_ca, "CA file for TLS real servers", 0},
        {'o', 'N', "rs-no-verify", 0, nullptr, "do not verify TLS real servers", 0},
        {'o', 'i', "idle", GETOPT2_V_U32, &idle, "idle timeout in seconds", 0},
        {'o', 'n', "instance", GETOPT2_V_STRING, &instance, "record Host in this instance's rules", 0},
        {'o', 'D', "workdir", GETOPT2_V_STRING, &workdir, "working directory (holds conf_dft/)", 0},
        {},
    };
    if (!ParseOptions(argc, argv, opts)) {
        return 2;
    }
    static std::array<std::string, 5> resolved;
    const std::array<const char**, 5> paths = {&cert, &key, &ca, &password_file, &rs_ca};
    for (size_t i = 0; i < paths.size(); i++) {
        *paths[i] = Absolute(*paths[i], &resolved[i]);
    }
    if (workdir && chdir(workdir) != 0) {
        return Fail("Can't enter the working directory\n");
    }
    if (password_file && !LoadPassword(password_file)) {
        return Fail("Can't read the password file\n");
    }
    if (getopt2_IsOptSet(opts, 'N', nullptr)) {
        TLS_SetClientVerify(0);
    }
    if (rs_ca && TLS_SetClientCaLocations(rs_ca, nullptr) != 0) {
        return Fail("Can't load the real servers' CA file\n");
    }
    if (instance && HALVO_CaptureOpenRules(instance) < 0) {
        return 1;
    }
    static VS_LIST list;
    VS_InitList(&list, 1);
    VS* vs = _vs_add_default_rs_group(&list, "tls", VS_TYPE_SSL);
    if (!vs) {
        return Fail("Can't add vs\n");
    }
    VS_SetAddr(vs, htonl(listen.addr), htons(listen.port));
    vs->cert_file = cert;
    vs->key_file = key;
    vs->ca_file = ca;
    VS_SetEventCallback(vs, HALVO_CaptureEvent);
    bool ok = (!target.port || AddServer(vs, nullptr, "*", RS_KIND_TCP, target))
              && (!tls_target.port || AddServer(vs, nullptr, "*", RS_KIND_SSL, tls_target))
              && (!sni_a || AddServer(vs, sni_a, sni_a, RS_KIND_TCP, a_target))
              && (!sni_b || AddServer(vs, sni_b, sni_b, RS_KIND_TCP, b_target));
    if (!ok) {
        return Fail("Can't add rs\n");
    }
    if (!sni_a && !sni_b) {
        VS_SetRsChooser(vs, DefaultGroup);
    }
    MYPOLL* poller = MyPoll_Create();
    if (!poller || !WatchWithdrawal(poller)) {
        return Fail("Can't create poller\n");
    }
    LOG_AddSink(LogToStderr, nullptr, LOG_LEVEL_FATAL | LOG_LEVEL_ERR | LOG_LEVEL_WARN | LOG_LEVEL_FAIL);
    MyPoll_SetTimeout(poller, kTickMs);
    static NERELAY relay;
    NERELAY_Init(&relay, poller, name);
    NERELAY_SetIdleTimeout(&relay, (int)idle);
    if (NERELAY_OpenService(&relay, vs) != 0) {
        return Fail("Can't open service\n");
    }
    printf("listening %u\n", ntohs(vs->bound_port));
    fflush(stdout);
    for (;;) {
        MyPoll_Run(poller);
    }
}
