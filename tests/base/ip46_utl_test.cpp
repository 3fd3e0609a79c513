#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bpf_fixture.h"
#include "err_utl.h"
#include "ip46_utl.h"
#include "loopback_tcp.h"
#include "run_program.h"

namespace {

using tarn_test::ScopedFd;

using Bytes = std::vector<uint8_t>;

// An Ethernet header with the given type/length field, then `extra`.
Bytes Frame(uint16_t type_len, const Bytes& extra, size_t total = 0)
{
    Bytes f = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, (uint8_t)(type_len >> 8), (uint8_t)type_len};
    f.insert(f.end(), extra.begin(), extra.end());
    if (f.size() < total) {
        f.resize(total, 0xEE);
    }
    return f;
}

// A heap copy of exactly the bytes, so that ASan sees any read past them.
struct Exact {
    std::unique_ptr<uint8_t[]> p;
    int n;
    explicit Exact(const uint8_t* data, size_t len) : p(new uint8_t[len ? len : 1]), n((int)len)
    {
        if (len > 0) {
            memcpy(p.get(), data, len);
        }
    }
};

}  // namespace

TEST(Ip46Utl, HostPatterns)
{
    struct Case { const char* pattern; const char* name; int result; };
    const Case kCases[] = {
        {"*.zone.lan", "h.ZONE.lan", 8},
        {"*.zone.lan", "zone.lan", -1},        // nothing before the dot
        {"*.zone.lan", ".zone.lan", -1},       // shorter than the pattern
        {"*.zone.lan", "a.b.zone.lan", 8},
        {"*.zone.lan", "ab.zone.lanx", -1},
        {"*.zone.lan", "abxzone.lan", -1},     // no dot before the suffix
        {"Zone.lan", "zone.lan", 8},
        {"zone.lan", "zone.la", -1},
        {"zone.lan", "a.zone.lan", -1},
        {"*", "anything.example", 0},
        {"*", "", 0},
        {"*.", "*.", 2},
        {"*.", "a.", -1},
        {"", "", 0},
        {"", "a", -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        EXPECT_EQ(HOST_MatchPattern(c.pattern, (int)strlen(c.pattern), c.name, (int)strlen(c.name)), c.result);
    }
    // Only the counted bytes take part: a longer buffer behind the name
    // does not change the answer.
    EXPECT_EQ(HOST_MatchPattern("*.lan", 5, "a.lan.example", 5), 3);
    EXPECT_EQ(HOST_MatchPattern(nullptr, 0, "a", 1), -1);
}

TEST(Ip46Utl, EthernetHeaders)
{
    struct Case {
        const char* what;
        Bytes frame;
        int rc;
        uint16_t hdr_len;
        uint8_t kind;
        uint16_t ethertype;
        uint16_t vlan;
    };
    const Bytes snap = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    const Case kCases[] = {
        {"ipv4", Frame(0x0800, {}, 60), 0, 14, 0, 0x0800, 0},
        {"ipv6 of 15 bytes", Frame(0x86DD, {0x60}), 0, 14, 0, 0x86DD, 0},
        {"14 bytes", Frame(0x0800, {}), -1, 0, 0, 0, 0},
        {"vlan 18 bytes", Frame(0x8100, {0x00, 0x64, 0x08, 0x00}), -1, 0, 0, 0, 0},
        {"vlan 19 bytes", Frame(0x8100, {0xE0, 0x64, 0x08, 0x00, 0x45}), 0, 18, 0, 0x0800, 100},
        {"vlan tag cut at 15", Frame(0x8100, {0x00}), -1, 0, 0, 0, 0},
        {"vlan tag cut at 17", Frame(0x8100, {0x00, 0x64, 0x08}), -1, 0, 0, 0, 0},
        {"jumbo 17 bytes", Frame(0x8870, {1, 2, 3}), -1, 0, 0, 0, 0},
        {"jumbo 18 bytes", Frame(0x8870, {1, 2, 3, 4}), 0, 17, 2, 0x8870, 0},
        {"length 1501", Frame(1501, {0}), 0, 14, 255, 0xFFFF, 0},
        {"length 1535", Frame(1535, {0}), 0, 14, 255, 0xFFFF, 0},
        {"snap 60", Frame(46, snap, 60), 0, 22, 1, 0x0800, 0},
        {"snap 22", Frame(8, snap), -1, 0, 0, 0, 0},
        {"snap cut at 21", Frame(8, Bytes(snap.begin(), snap.end() - 1)), -1, 0, 0, 0, 0},
        {"snap 23", Frame(9, Bytes{0xAA, 0xAA, 0x03, 0, 0, 0, 0x86, 0xDD, 0x60}), 0, 22, 1, 0x86DD, 0},
        {"raw 802.3 15", Frame(1, {0xFF}), -1, 0, 0, 0, 0},
        {"raw 802.3 16", Frame(2, {0xFF, 0xFF}), -1, 0, 0, 0, 0},
        {"raw 802.3 17", Frame(3, {0xFF, 0xFF, 0x00}), 0, 14, 3, 0xFFFF, 0},
        {"llc fe 17", Frame(3, {0xFE, 0xFE, 0x03}), -1, 0, 0, 0, 0},
        {"llc fe 18", Frame(4, {0xFE, 0xFE, 0x03, 0x81}), 0, 17, 2, 0x8000, 0},
        {"llc fe 04", Frame(4, {0xFE, 0xFE, 0x04, 0x81}), 0, 17, 2, 0xFFFF, 0},
        {"llc other 16", Frame(2, {0x42, 0x42}), -1, 0, 0, 0, 0},
        {"llc other 18", Frame(4, {0x42, 0x42, 0x03, 0x00}), 0, 17, 2, 0xFFFF, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Exact f(c.frame.data(), c.frame.size());
        ETH_HDR_INFO info = {0x1111, 0x22, 0x3333, 0x4444, 0x5555};
        ASSERT_EQ(IP46_ParseEthHeader(f.p.get(), f.n, &info), c.rc);
        if (c.rc != 0) {
            // Nothing is written on failure.
            EXPECT_EQ(info.hdr_len, 0x1111);
            EXPECT_EQ(info.kind, 0x22);
            EXPECT_EQ(info.vlan_id, 0x5555);
            continue;
        }
        EXPECT_EQ(info.hdr_len, c.hdr_len);
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.ethertype, c.ethertype);
        EXPECT_EQ(info.type_len, (uint16_t)(c.frame[12] << 8 | c.frame[13]));
        EXPECT_EQ(info.vlan_id, c.vlan);
    }
}

TEST(Ip46Utl, NormaliseEthernetHeader)
{
    // An 802.3 SNAP frame becomes Ethernet II: addresses moved up by 8, the
    // type field set to the payload's ethertype.
    Bytes snap = Frame(46, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 0x99}, 60);
    Bytes orig = snap;
    uint8_t* out = nullptr;
    int out_len = 0;
    ASSERT_EQ(IP46_NormEthHeader(snap.data(), (int)snap.size(), &out, &out_len), 0);
    EXPECT_EQ(out, snap.data() + 8);
    EXPECT_EQ(out_len, 52);
    EXPECT_EQ(Bytes(out, out + 12), Bytes(orig.begin(), orig.begin() + 12));
    EXPECT_EQ(out[12], 0x08);
    EXPECT_EQ(out[13], 0x00);
    EXPECT_EQ(out[14], 0x45);
    ETH_HDR_INFO info;
    ASSERT_EQ(IP46_ParseEthHeader(out, out_len, &info), 0);
    EXPECT_EQ(info.kind, 0);
    EXPECT_EQ(info.ethertype, 0x0800);

    // Raw 802.3 keeps its place; its type becomes 0xFFFF.
    Bytes raw = Frame(3, {0xFF, 0xFF, 0x00}, 20);
    ASSERT_EQ(IP46_NormEthHeader(raw.data(), (int)raw.size(), &out, &out_len), 0);
    EXPECT_EQ(out, raw.data());
    EXPECT_EQ(out_len, 20);
    EXPECT_EQ(out[12], 0xFF);
    EXPECT_EQ(out[13], 0xFF);

    // Ethernet II comes back unchanged; a cut frame fails.
    Bytes eth = Frame(0x0800, {}, 40);
    Bytes eth_orig = eth;
    ASSERT_EQ(IP46_NormEthHeader(eth.data(), (int)eth.size(), &out, &out_len), 0);
    EXPECT_EQ(out, eth.data());
    EXPECT_EQ(out_len, 40);
    EXPECT_EQ(eth, eth_orig);
    EXPECT_EQ(IP46_NormEthHeader(eth.data(), 10, &out, &out_len), -1);
}

TEST(Ip46Utl, IpHeaderLocation)
{
    Bytes v4(20, 0);
    v4[0] = 0x45;
    Bytes v4opts(24, 0);
    v4opts[0] = 0x46;
    struct Case {
        const char* what;
        Bytes data;
        int mode;
        int rc;
        int line;          // of the error record on failure
        uint16_t ethertype;
        int offset;        // of the header on success
    };
    auto eth = [](uint16_t type, const Bytes& payload) { return Frame(type, payload); };
    auto vlan = [](uint16_t type, const Bytes& payload) {
        Bytes tag = {0x00, 0x0A, (uint8_t)(type >> 8), (uint8_t)type};
        tag.insert(tag.end(), payload.begin(), payload.end());
        return Frame(0x8100, tag);
    };
    const Case kCases[] = {
        {"bare v4 19", Bytes(v4.begin(), v4.end() - 1), 1, -1, 37, 0, 0},
        {"bare v4 20", v4, 1, 0, 0, 0x0800, 0},
        {"bare v4 ihl 6 in 20", Bytes{0x46, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, -1, 43,
         0, 0},
        {"bare v4 ihl 6 in 24", v4opts, 1, 0, 0, 0x0800, 0},
        {"bare v4 ihl 4", Bytes{0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, -1, 43, 0, 0},
        {"bare v4 ihl 0", Bytes(20, 0), 1, -1, 43, 0, 0},
        {"bare v6 39", Bytes(39, 0x60), 2, -1, 47, 0, 0},
        {"bare v6 40", Bytes(40, 0x60), 2, 0, 0, 0x86DD, 0},
        {"eth v4", eth(0x0800, v4), 0, 0, 0, 0x0800, 14},
        {"eth v4 cut", eth(0x0800, Bytes(v4.begin(), v4.end() - 1)), 0, -1, 37, 0, 0},
        {"vlan v4", vlan(0x0800, v4), 0, 0, 0, 0x0800, 18},
        {"eth v6", eth(0x86DD, Bytes(40, 0x60)), 0, 0, 0, 0x86DD, 14},
        {"eth v6 cut", eth(0x86DD, Bytes(39, 0x60)), 0, -1, 47, 0, 0},
        {"vlan v6", vlan(0x86DD, Bytes(40, 0x60)), 0, 0, 0, 0x86DD, 18},
        {"eth arp", eth(0x0806, Bytes(28, 0)), 0, -1, 23, 0, 0},
        {"eth short", Bytes(14, 0), 0, -1, 19, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Exact d(c.data.data(), c.data.size());
        IP_HDR_REF ref = {0, nullptr};
        ERR_Clear();
        ASSERT_EQ(IP46_GetIPHeader(&ref, d.p.get(), d.n, c.mode), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(ref.ethertype, c.ethertype);
            EXPECT_EQ(ref.hdr, d.p.get() + c.offset);
            continue;
        }
        EXPECT_EQ(ERR_GetCode(), -1);
        EXPECT_EQ(ERR_GetLine(), c.line);
        EXPECT_STREQ(ERR_GetFile(), "ip46_utl");
    }
}

TEST(Ip46Utl, MacText)
{
    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    char out[18];
    memset(out, '#', sizeof out);
    EXPECT_EQ(IP46_MacToStr(mac, ':', out), out);
    EXPECT_EQ(std::string(out, 17), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(out[17], '#');   // no NUL
    IP46_MacToStr(mac, '-', out);
    EXPECT_EQ(std::string(out, 17), "00-1a-2b-3c-4d-5e");

    uint8_t back[6] = {};
    EXPECT_EQ(IP46_StrToMac("00:1A:2b:3C:4d:5E", back), 0);
    EXPECT_EQ(memcmp(back, mac, 6), 0);
    EXPECT_EQ(IP46_StrToMac("00x1Ay2bz3C.4d 5E", back), 0);   // separators are not read
    EXPECT_EQ(memcmp(back, mac, 6), 0);
    EXPECT_EQ(IP46_StrToMac("00:1a:2b:3c:4d:5", back), -13);

    uint8_t part[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(IP46_StrToMac("01:02:g3:04:05:06", part), -1);
    EXPECT_EQ(part[0], 1);
    EXPECT_EQ(part[1], 2);
    EXPECT_EQ(part[2], 9);
}

TEST(Ip46Utl, OnesComplementSums)
{
    // RFC 1071, section 3: the sum of these eight bytes is ddf2.
    const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(IP46_CksumAdd(0, rfc, 8), 0xddf2);
    EXPECT_EQ((uint16_t)~IP46_CksumAdd(0, rfc, 8), 0x220d);
    // The sum does not depend on where the data is split.
    EXPECT_EQ(IP46_CksumAdd(IP46_CksumAdd(0, rfc, 4), rfc + 4, 4), 0xddf2);

    const uint8_t odd[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(IP46_CksumAdd(0, odd, 3), 0x0402);
    EXPECT_EQ(IP46_CksumSub(0x0402, odd, 3), 0);
    EXPECT_EQ(IP46_CksumAdd(0x1234, odd, 0), 0x1234);

    // A known IPv4 header (checksum b861) sums to ffff.
    const uint8_t ip[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                          0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(IP46_CksumAdd(0, ip, 20), 0xffff);

    // Adding and then removing a range gives the start back (0 and ffff
    // being the two forms of zero).
    uint8_t data[301];
    for (size_t i = 0; i < sizeof data; i++) {
        data[i] = (uint8_t)(i * 37 + 11);
    }
    for (uint16_t start : {0x0000, 0x0001, 0x8000, 0xfffe, 0xffff}) {
        for (int len : {0, 1, 2, 3, 300, 301}) {
            SCOPED_TRACE(std::to_string(start) + "/" + std::to_string(len));
            uint16_t back = IP46_CksumSub(IP46_CksumAdd(start, data, len), data, len);
            if (start == 0 || start == 0xffff) {
                EXPECT_TRUE(back == 0 || back == 0xffff) << back;
            } else {
                EXPECT_EQ(back, start);
            }
        }
    }

    // Long ranges keep every carry: 96 KiB of ff bytes sum to ffff.
    std::vector<uint8_t> big(96 * 1024, 0xff);
    EXPECT_EQ(IP46_CksumAdd(0, big.data(), (int)big.size()), 0xffff);
}

// ---- Real frames from a TAP device

namespace {

// Moves this thread into a new network namespace for the scope's life.
class NetnsScope {
public:
    NetnsScope()
    {
        orig_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ok_ = orig_ >= 0 && unshare(CLONE_NEWNET) == 0;
    }
    ~NetnsScope()
    {
        if (ok_) {
            setns(orig_, CLONE_NEWNET);
        }
        if (orig_ >= 0) {
            close(orig_);
        }
    }
    bool ok() const { return ok_; }

private:
    int orig_ = -1;
    bool ok_ = false;
};

// Runs a program and reports its output when it fails.
bool Run(const std::string& prog, const std::vector<std::string>& args, bool report = true)
{
    tarn_test::RunResult r = tarn_test::RunProgram(prog, args);
    if (r.status != 0 && report) {
        ADD_FAILURE() << prog << " failed (" << r.status << "): " << r.err << r.out;
    }
    return r.status == 0;
}

bool Ip(const std::string& line, bool report = true)
{
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos) {
            end = line.size();
        }
        args.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return Run("/usr/sbin/ip", args, report);
}

// A TAP device named `name`, up, with the test's MAC address.
int MakeTap(const char* name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    ifreq ifr = {};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0 || !Ip(std::string("link set ") + name + " address 02:00:00:00:00:01 up")) {
        close(fd);
        return -1;
    }
    return fd;
}

// IPv4 10.9.<net>.1/24 and IPv6 fd00:<v6net>::1/64 on dev, with permanent
// neighbours .2 and ::2 so that the kernel sends at once.
bool Address(const std::string& dev, int net, const std::string& v6net)
{
    std::string v4 = "10.9." + std::to_string(net) + ".";
    std::string v6 = "fd00:" + v6net + "::";
    const std::string kMac = " lladdr 02:00:00:00:00:02 dev " + dev + " nud permanent";
    return Ip("addr add " + v4 + "1/24 dev " + dev) && Ip("-6 addr add " + v6 + "1/64 dev " + dev + " nodad") &&
           Ip("neigh add " + v4 + "2" + kMac) && Ip("-6 neigh add " + v6 + "2" + kMac);
}

// Tags every frame leaving ifindex with VLAN `vid` inside the kernel: a
// tcx egress program that calls bpf_skb_vlan_push. For kernels built
// without 802.1Q sub-interfaces. Returns the link's descriptor or -1.
int AttachVlanTagger(int ifindex, uint16_t vid)
{
    constexpr uint32_t kTcxEgress = 47;
    const bpf_insn prog[] = {
        {BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, htons(0x8100)},
        {BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, vid},
        {BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_skb_vlan_push},
        {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    bpf_attr load = {};
    load.prog_type = BPF_PROG_TYPE_SCHED_CLS;
    load.insns = (uint64_t)(uintptr_t)prog;
    load.insn_cnt = sizeof prog / sizeof prog[0];
    load.license = (uint64_t)(uintptr_t) "GPL";
    ScopedFd prog_fd((int)syscall(SYS_bpf, BPF_PROG_LOAD, &load, sizeof load));
    if (prog_fd.get() < 0) {
        return -1;
    }
    bpf_attr link = {};
    link.link_create.prog_fd = (uint32_t)prog_fd.get();
    link.link_create.target_ifindex = (uint32_t)ifindex;
    link.link_create.attach_type = kTcxEgress;
    return (int)syscall(SYS_bpf, BPF_LINK_CREATE, &link, sizeof link);
}

// The test's links: an untagged TAP device, and VLAN 100 frames either
// from an 802.1Q sub-interface of it or, where the kernel has none, from a
// second TAP device whose frames the kernel tags on their way out.
struct TapSetup {
    ScopedFd plain;
    ScopedFd tagged_tap;
    ScopedFd tagger;
    int tagged_fd = -1;   // where VLAN 100 frames are read

    bool Make()
    {
        plain.Reset(MakeTap("tarntap0"));
        if (plain.get() < 0 || !Ip("link set lo up") || !Address("tarntap0", 0, "9")) {
            return false;
        }
        if (Ip("link add link tarntap0 name tarntap0.100 type vlan id 100", false)) {
            tagged_fd = plain.get();
            return Ip("link set tarntap0.100 up") && Address("tarntap0.100", 1, "91");
        }
        tagged_tap.Reset(MakeTap("tarntap1"));
        if (tagged_tap.get() < 0) {
            return false;
        }
        tagger.Reset(AttachVlanTagger((int)if_nametoindex("tarntap1"), 100));
        if (tagger.get() < 0) {
            ADD_FAILURE() << "no 802.1Q and no VLAN tagger: " << strerror(errno);
            return false;
        }
        tagged_fd = tagged_tap.get();
        return Address("tarntap1", 1, "91");
    }
};

// The first frame read from the TAP device within ten seconds for which
// `want` holds; empty when none came.
Bytes ReadFrame(int fd, const std::function<bool(const Bytes&)>& want)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        uint8_t buf[2048];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            continue;
        }
        Bytes f(buf, buf + n);
        if (want(f)) {
            return f;
        }
    }
    return {};
}

// What one probe sends and where the test expects to find it.
struct Probe {
    const char* what;
    int family;           // AF_INET or AF_INET6
    const char* dst;      // the neighbour's address
    bool udp;             // else ping
    uint16_t vlan;        // 0 for the untagged device
};

uint8_t IpProto(const IP_HDR_REF& ref) { return ref.ethertype == 0x0800 ? ref.hdr[9] : ref.hdr[6]; }

const uint8_t* IpDst(const IP_HDR_REF& ref) { return ref.ethertype == 0x0800 ? ref.hdr + 16 : ref.hdr + 24; }

// The UDP checksum of a located datagram over its pseudo header: a valid
// one sums to ffff.
uint16_t UdpSum(const IP_HDR_REF& ref, const uint8_t* udp, int udp_len)
{
    bool v4 = ref.ethertype == 0x0800;
    uint16_t sum = IP46_CksumAdd(0, ref.hdr + (v4 ? 12 : 8), v4 ? 8 : 32);
    const uint8_t pseudo[4] = {0, 17, (uint8_t)(udp_len >> 8), (uint8_t)udp_len};
    sum = IP46_CksumAdd(sum, pseudo, 4);
    return IP46_CksumAdd(sum, udp, udp_len);
}

bool SendUdp(const Probe& pr, const std::string& payload)
{
    ScopedFd s(socket(pr.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) {
        return false;
    }
    if (pr.family == AF_INET) {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(9999);
        inet_pton(AF_INET, pr.dst, &a.sin_addr);
        return sendto(s.get(), payload.data(), payload.size(), 0, (sockaddr*)&a, sizeof a) == (ssize_t)payload.size();
    }
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(9999);
    inet_pton(AF_INET6, pr.dst, &a.sin6_addr);
    return sendto(s.get(), payload.data(), payload.size(), 0, (sockaddr*)&a, sizeof a) == (ssize_t)payload.size();
}

}  // namespace

TEST(Ip46Utl, RealFramesFromTap)
{
    TARN_REQUIRE_ROOT();
    NetnsScope ns;
    ASSERT_TRUE(ns.ok()) << strerror(errno);
    TapSetup taps;
    ASSERT_TRUE(taps.Make());

    const Probe kProbes[] = {
        {"ping ipv4", AF_INET, "10.9.0.2", false, 0},
        {"udp ipv4", AF_INET, "10.9.0.2", true, 0},
        {"ping ipv6", AF_INET6, "fd00:9::2", false, 0},
        {"udp ipv6", AF_INET6, "fd00:9::2", true, 0},
        {"ping ipv4 vlan", AF_INET, "10.9.1.2", false, 100},
        {"udp ipv4 vlan", AF_INET, "10.9.1.2", true, 100},
        {"ping ipv6 vlan", AF_INET6, "fd00:91::2", false, 100},
        {"udp ipv6 vlan", AF_INET6, "fd00:91::2", true, 100},
    };
    for (const auto& pr : kProbes) {
        SCOPED_TRACE(pr.what);
        bool v4 = pr.family == AF_INET;
        uint8_t dst[16];
        ASSERT_EQ(inet_pton(pr.family, pr.dst, dst), 1);
        uint8_t proto = pr.udp ? 17 : (v4 ? 1 : 58);
        const std::string payload = std::string("tarn probe ") + pr.what;

        if (pr.udp) {
            ASSERT_TRUE(SendUdp(pr, payload));
        } else {
            // No one answers: ping's own status is not of interest.
            tarn_test::RunProgram("/usr/bin/ping", {v4 ? "-4" : "-6", "-c", "1", "-W", "0.2", pr.dst});
        }
        // The code under test picks the frame: the header located, the IP
        // protocol and destination of this probe.
        Bytes frame = ReadFrame(pr.vlan ? taps.tagged_fd : taps.plain.get(), [&](const Bytes& f) {
            IP_HDR_REF ref;
            if (IP46_GetIPHeader(&ref, f.data(), (int)f.size(), 0) != 0) {
                return false;
            }
            return IpProto(ref) == proto && memcmp(IpDst(ref), dst, v4 ? 4 : 16) == 0;
        });
        ASSERT_FALSE(frame.empty()) << "no frame of the probe on the TAP device within 10 s";

        Exact f(frame.data(), frame.size());
        ETH_HDR_INFO info;
        ASSERT_EQ(IP46_ParseEthHeader(f.p.get(), f.n, &info), 0);
        EXPECT_EQ(info.kind, 0);
        EXPECT_EQ(info.ethertype, v4 ? 0x0800 : 0x86DD);
        EXPECT_EQ(info.hdr_len, pr.vlan ? 18 : 14);
        EXPECT_EQ(info.vlan_id, pr.vlan);
        EXPECT_EQ(info.type_len, pr.vlan ? 0x8100 : info.ethertype);
        char mac[17];
        EXPECT_EQ(std::string(IP46_MacToStr(f.p.get() + 6, ':', mac), 17), "02:00:00:00:00:01");
        EXPECT_EQ(std::string(IP46_MacToStr(f.p.get(), ':', mac), 17), "02:00:00:00:00:02");

        IP_HDR_REF ref;
        ASSERT_EQ(IP46_GetIPHeader(&ref, f.p.get(), f.n, 0), 0);
        EXPECT_EQ(ref.hdr, f.p.get() + info.hdr_len);
        EXPECT_EQ(ref.hdr[0] >> 4, v4 ? 4 : 6);
        int ip_len = f.n - info.hdr_len;
        IP_HDR_REF bare;
        ASSERT_EQ(IP46_GetIPHeader(&bare, ref.hdr, ip_len, v4 ? 1 : 2), 0);
        EXPECT_EQ(bare.hdr, ref.hdr);

        int ip_hdr_len = v4 ? 4 * (ref.hdr[0] & 0x0F) : 40;
        if (v4) {
            EXPECT_EQ(IP46_CksumAdd(0, ref.hdr, ip_hdr_len), 0xffff);   // the kernel's header checksum
        }
        if (pr.udp) {
            const uint8_t* udp = ref.hdr + ip_hdr_len;
            int udp_len = udp[4] << 8 | udp[5];
            ASSERT_EQ(udp_len, ip_len - ip_hdr_len);
            EXPECT_EQ(std::string((const char*)udp + 8, udp_len - 8), payload);
            EXPECT_EQ(UdpSum(ref, udp, udp_len), 0xffff);
        } else {
            EXPECT_EQ(ref.hdr[ip_hdr_len], v4 ? 8 : 128);   // echo request
        }

        // Every cut of the real frame is refused or located inside it.
        for (size_t cut = 0; cut < frame.size(); cut++) {
            Exact part(frame.data(), cut);
            ETH_HDR_INFO pi;
            IP_HDR_REF pref;
            int rc = IP46_ParseEthHeader(part.p.get(), part.n, &pi);
            if (rc == 0) {
                EXPECT_LT(pi.hdr_len, cut);
            }
            if (IP46_GetIPHeader(&pref, part.p.get(), part.n, 0) == 0) {
                EXPECT_GE((int)cut, info.hdr_len + (v4 ? ip_hdr_len : 40));
            }
        }
    }
}
