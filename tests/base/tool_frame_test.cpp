// The tool frame on real kernel maps: checked open, reading a record, write
// and walk.
#include "tool_frame.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bpf_fixture.h"
#include "capture.h"
#include "err_utl.h"
#include "loopback_tcp.h"
#include "tarntool_func.h"
#include "tool_steps.h"

using tarn_test::BpfInstance;
using tarn_test::Capture;
using tarn_test::Hex;

namespace {

constexpr uint32_t kLruPerCpuHash = 10;
constexpr uint32_t kRdOnly = 1u << 3;    // BPF_F_RDONLY
constexpr uint32_t kWrOnly = 1u << 4;    // BPF_F_WRONLY

struct Cfg {
    uint64_t a;
    uint64_t b;
};
constexpr TOOL_MAP kCfgMap = {"g_cfg", 4, sizeof(Cfg), TOOL_KINDS_RECORD};

struct Opened {
    int rc;
    std::string err;
};

Opened Open(const std::string& instance, const TOOL_MAP& map)
{
    Capture err(stderr);
    int rc = TOOL_OpenMap(instance.c_str(), map);
    BPF_SafeClose(rc);
    return {rc, err.Take()};
}

}  // namespace

TEST(ToolFrameOpen, OpensAMapOfTheToolsLayoutSilently)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap("g_cfg", BPF_MAP_TYPE_ARRAY, 4, 16, 1), 0);
    Opened o = Open(inst.name(), kCfgMap);
    EXPECT_GE(o.rc, 0);
    EXPECT_EQ(o.err, "");
}

TEST(ToolFrameOpen, PrintsTheRecordOfAFailedOpen)
{
    BpfInstance inst;  // nothing pinned
    Opened o = Open(inst.name(), kCfgMap);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, "ErrCode: tarntool_func(173):-1 \r\nErrInfo: Can't get map " + inst.name() + ":g_cfg \r\n");
    EXPECT_EQ(o.err, tarn_test::OpenMapFailure(inst.name(), "g_cfg"));

    o = Open("..", kCfgMap);
    EXPECT_EQ(o.rc, -13);
    EXPECT_EQ(o.err, "ErrCode: tarntool_func(" + std::to_string(ERR_GetLine()) +
                         "):-13 \r\nErrInfo: Bad instance name '..' \r\n");
}

// A map whose records differ from the tool's would make the kernel copy
// more bytes than the tool's buffer holds, and one of a kind the tool
// cannot work with (per-CPU values, prefix keys where exact keys are
// written, no keyed values at all) is refused before any read or write.
// Where both would do, the data plane's choice of hash or array is taken.
TEST(ToolFrameOpen, TakesTheKindsThatWorkAndRefusesTheRest)
{
    TARN_REQUIRE_BPF();
    constexpr TOOL_MAP kRecord = {"g_m", 4, 16, TOOL_KINDS_RECORD};
    constexpr TOOL_MAP kEntries = {"g_m", 4, 16, TOOL_KINDS_ENTRIES};
    constexpr TOOL_MAP kPrefix = {"g_m", 8, 16, TOOL_KINDS_PREFIX};
    struct Case {
        const TOOL_MAP& layout;
        uint32_t type;
        uint32_t key;
        uint32_t value;
        uint32_t flags;
        std::string info;   // empty: opened
    };
    const Case kCases[] = {
        {kRecord, BPF_MAP_TYPE_ARRAY, 4, 16, 0, ""},
        {kRecord, BPF_MAP_TYPE_HASH, 4, 16, 0, ""},
        {kRecord, BPF_MAP_TYPE_HASH, 4, 16, BPF_F_NO_PREALLOC, ""},
        {kEntries, BPF_MAP_TYPE_HASH, 4, 16, 0, ""},
        {kPrefix, BPF_MAP_TYPE_LPM_TRIE, 8, 16, BPF_F_NO_PREALLOC, ""},
        // another layout
        {kRecord, BPF_MAP_TYPE_ARRAY, 4, 32, 0, "Map {I}:g_m has key size 4 value size 32, expected key size 4 value size 16"},
        {kRecord, BPF_MAP_TYPE_ARRAY, 4, 8, 0, "Map {I}:g_m has key size 4 value size 8, expected key size 4 value size 16"},
        {kRecord, BPF_MAP_TYPE_HASH, 8, 16, 0, "Map {I}:g_m has key size 8 value size 16, expected key size 4 value size 16"},
        // one value per CPU
        {kRecord, BPF_MAP_TYPE_PERCPU_ARRAY, 4, 16, 0, "Map {I}:g_m is per-CPU (type 6), expected one value per key"},
        {kRecord, BPF_MAP_TYPE_PERCPU_HASH, 4, 16, 0, "Map {I}:g_m is per-CPU (type 5), expected one value per key"},
        {kEntries, kLruPerCpuHash, 4, 16, 0, "Map {I}:g_m is per-CPU (type 10), expected one value per key"},
        // entries that are deleted: an array keeps every index
        {kEntries, BPF_MAP_TYPE_ARRAY, 4, 16, 0, "Map {I}:g_m has type 2, expected type 1"},
        // exact keys against prefix keys
        {kEntries, BPF_MAP_TYPE_LPM_TRIE, 8, 16, BPF_F_NO_PREALLOC, "Map {I}:g_m has type 11, expected type 1"},
        {kPrefix, BPF_MAP_TYPE_HASH, 8, 16, 0, "Map {I}:g_m has type 1, expected type 11"},
        // an LRU hash drops entries on its own when it fills
        {kRecord, BPF_MAP_TYPE_LRU_HASH, 4, 16, 0, "Map {I}:g_m has type 9, expected type 1 or 2"},
        // no keyed values: the kind is named before the sizes
        {kRecord, BPF_MAP_TYPE_QUEUE, 0, 16, 0, "Map {I}:g_m has type 22, expected type 1 or 2"},
        {kRecord, BPF_MAP_TYPE_STACK, 0, 16, 0, "Map {I}:g_m has type 23, expected type 1 or 2"},
        {kRecord, BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 0, "Map {I}:g_m has type 3, expected type 1 or 2"},
        {kRecord, BPF_MAP_TYPE_DEVMAP, 4, 4, 0, "Map {I}:g_m has type 14, expected type 1 or 2"},
        {kRecord, BPF_MAP_TYPE_RINGBUF, 0, 0, 0, "Map {I}:g_m has type 27, expected type 1 or 2"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.info);
        BpfInstance inst;
        uint32_t entries = c.type == BPF_MAP_TYPE_RINGBUF ? 4096 : 4;
        ASSERT_GE(inst.CreateMap("g_m", c.type, c.key, c.value, entries, c.flags), 0);
        Opened o = Open(inst.name(), c.layout);
        if (c.info.empty()) {
            EXPECT_GE(o.rc, 0);
            EXPECT_EQ(o.err, "");
            continue;
        }
        EXPECT_EQ(o.rc, -32);
        std::string info = c.info;
        info.replace(info.find("{I}"), 3, inst.name());
        EXPECT_EQ(o.err, "ErrCode: tool_frame(" + std::to_string(ERR_GetLine()) + "):-32 \r\nErrInfo: " +
                             info + " \r\n");
    }
}

// One record reads the same from a hash and from an array: never written,
// it is the all-zero record (an array's entry reads so, a hash has none
// yet); written, it is what was written. A read that the kernel refuses
// is returned with the value zeroed, and TOOL_ReadSingle says so.
TEST(ToolFrameRead, MissingRecordIsZeroOnHashAndArrayRefusedReadIsAnError)
{
    TARN_REQUIRE_BPF();
    const std::string kZero(32, '0');
    const std::string kStored = "22110000000000003300000000000000";
    struct Case {
        const char* what;
        uint32_t type;
        uint32_t flags;
        bool written;
        int rc;
        const std::string& hex;
        std::string err;   // of TOOL_ReadSingle
    };
    const Case kCases[] = {
        {"hash, never written", BPF_MAP_TYPE_HASH, BPF_F_NO_PREALLOC, false, 0, kZero, ""},
        {"array, never written", BPF_MAP_TYPE_ARRAY, 0, false, 0, kZero, ""},
        {"hash, written", BPF_MAP_TYPE_HASH, BPF_F_NO_PREALLOC, true, 0, kStored, ""},
        {"array, written", BPF_MAP_TYPE_ARRAY, 0, true, 0, kStored, ""},
        // the creating descriptor of a write-only map may not read
        {"hash, reads refused", BPF_MAP_TYPE_HASH, BPF_F_NO_PREALLOC | kWrOnly, true, -EPERM, kZero,
         "Can't get config\n"},
        {"array, reads refused", BPF_MAP_TYPE_ARRAY, kWrOnly, false, -EPERM, kZero, "Can't get config\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        BpfInstance inst;
        int fd = inst.CreateMap("g_cfg", c.type, 4, 16, 4, c.flags);
        ASSERT_GE(fd, 0);
        const uint32_t key = 0;
        if (c.written) {
            Cfg stored = {0x1122, 0x33};
            ASSERT_EQ(inst.Update("g_cfg", &key, &stored), 0);
        }
        Cfg cfg;
        memset(&cfg, 0x5a, sizeof(cfg));
        EXPECT_EQ(TOOL_ReadRecord(fd, kCfgMap, &key, &cfg), c.rc);
        EXPECT_EQ(Hex(&cfg, sizeof(cfg)), c.hex);

        memset(&cfg, 0x5a, sizeof(cfg));
        Capture err(stderr);
        EXPECT_EQ(TOOL_ReadSingle(fd, kCfgMap, &cfg), c.rc);
        EXPECT_EQ(err.Take(), c.err);
        EXPECT_EQ(Hex(&cfg, sizeof(cfg)), c.hex);
    }
    Cfg cfg;
    const uint32_t key = 0;
    EXPECT_EQ(TOOL_ReadRecord(-1, kCfgMap, &key, &cfg), -1);
    EXPECT_EQ(Hex(&cfg, sizeof(cfg)), kZero);
}

TEST(ToolFrameWrite, FailedWritePrintsTheFixedMessage)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    int rw = inst.CreateMap("rw", BPF_MAP_TYPE_ARRAY, 4, 16, 1);
    int ro = inst.CreateMap("ro", BPF_MAP_TYPE_ARRAY, 4, 16, 1, kRdOnly);
    ASSERT_GE(rw, 0);
    ASSERT_GE(ro, 0);
    uint32_t key = 0;
    Cfg cfg = {1, 2};
    {
        Capture err(stderr);
        EXPECT_EQ(TOOL_Write(rw, &key, &cfg), 0);
        EXPECT_EQ(err.Take(), "");
    }
    EXPECT_EQ(Hex(inst.Value("rw", &key)), "01000000000000000200000000000000");
    {
        Capture err(stderr);
        EXPECT_EQ(TOOL_Write(ro, &key, &cfg), -EPERM);
        EXPECT_EQ(err.Take(), "Can't update map\n");
    }
    EXPECT_EQ(Hex(inst.Value("ro", &key)), std::string(32, '0'));
    key = 1;
    Capture err(stderr);
    EXPECT_EQ(TOOL_Write(rw, &key, &cfg), -E2BIG);  // beyond the array
    EXPECT_EQ(err.Take(), "Can't update map\n");
}

namespace {

struct Seen {
    std::map<uint32_t, uint64_t> entries;
    int stop_after = -1;
};

int _collect(const void* key, const void* value, void* user)
{
    Seen* s = (Seen*)user;
    uint32_t k;
    uint64_t v;
    memcpy(&k, key, sizeof(k));
    memcpy(&v, value, sizeof(v));
    EXPECT_TRUE(s->entries.emplace(k, v).second) << "key visited twice: " << k;
    return (int)s->entries.size() == s->stop_after ? 7 : 0;
}

}  // namespace

TEST(ToolFrameWalk, VisitsEveryEntryOnceAndStopsWhenAsked)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    int fd = inst.CreateMap("h", BPF_MAP_TYPE_HASH, 4, 8, 128);
    ASSERT_GE(fd, 0);
    const TOOL_MAP layout = {"h", 4, 8, TOOL_KINDS_ENTRIES};
    uint32_t key;
    uint64_t value;

    Seen none;
    EXPECT_EQ(TOOL_Walk(fd, layout, &key, &value, _collect, &none), 0);
    EXPECT_TRUE(none.entries.empty());

    std::map<uint32_t, uint64_t> put;
    for (uint32_t k = 0; k < 100; k += 7) {
        uint64_t v = 1000 + k;
        ASSERT_EQ(inst.Update("h", &k, &v), 0);
        put[k] = v;
    }
    Seen all;
    EXPECT_EQ(TOOL_Walk(fd, layout, &key, &value, _collect, &all), 0);
    EXPECT_EQ(all.entries, put);

    Seen some;
    some.stop_after = 3;
    EXPECT_EQ(TOOL_Walk(fd, layout, &key, &value, _collect, &some), 7);
    EXPECT_EQ(some.entries.size(), 3u);
}

// The data plane may delete an entry between the walk's request for the
// next key and its lookup. This program is linked with its syscall() calls
// wrapped (tests/CMakeLists.txt): each goes to the kernel, and when a
// bpf() next-key request of the staged descriptor is handed the staged
// key, that entry is deleted at once by a bpf() command of the test's own,
// as the data plane would delete it; or the descriptor is made to stand for
// something else, so that the lookup fails otherwise.
namespace {

struct Staged {
    int fd = -1;           // the walk's descriptor
    tarn_test::Bytes key;  // when the walk is handed this key:
    int replace_with = -1; //   its descriptor becomes this one's, or else
    int deleted = 0;       //   its entry is deleted (and counted)
};
Staged g_staged;

// Stages one event for a walk of fd; gone again when it goes.
struct StageOnKey {
    StageOnKey(int fd, const tarn_test::Bytes& key, int replace_with = -1) { g_staged = {fd, key, replace_with, 0}; }
    ~StageOnKey() { g_staged = {}; }
};

void _stage(const bpf_attr* attr)
{
    Staged& s = g_staged;
    void* next = reinterpret_cast<void*>((uintptr_t)attr->next_key);
    if ((int)attr->map_fd != s.fd || memcmp(next, s.key.data(), s.key.size()) != 0) {
        return;
    }
    if (s.replace_with >= 0) {
        dup2(s.replace_with, s.fd);
    } else if (tarn_test::BpfDelete(s.fd, next) == 0) {
        s.deleted++;
    }
}

// The data plane's changes as a schedule: after each bpf() command of the
// walk's descriptor has returned, the schedule may delete or add entries
// (with bpf() commands of its own, which it does not see); the commands
// of the walk's descriptor are counted.
struct Schedule {
    int fd = -1;
    std::function<void(long cmd, const bpf_attr* attr)> after;
    bool busy = false;
    int calls = 0;
};
Schedule g_schedule;

struct ScheduleOn {
    ScheduleOn(int fd, std::function<void(long cmd, const bpf_attr* attr)> after)
    {
        g_schedule = {fd, std::move(after), false, 0};
    }
    ~ScheduleOn() { g_schedule = {}; }
};

// The descriptor a bpf() command names.
int _map_fd(long cmd, const bpf_attr* attr)
{
    return cmd == BPF_MAP_LOOKUP_BATCH ? (int)attr->batch.map_fd : (int)attr->map_fd;
}

void _scheduled(long cmd, const bpf_attr* attr)
{
    Schedule& s = g_schedule;
    if (s.busy || s.fd < 0 || _map_fd(cmd, attr) != s.fd) {
        return;
    }
    s.calls++;
    if (s.after) {
        s.busy = true;
        s.after(cmd, attr);
        s.busy = false;
    }
}

// A kernel without bucket reads: while set, a bpf() bucket read fails with
// this errno without reaching the kernel (-EINVAL where the command is
// unknown; -ENOTSUPP or -EOPNOTSUPP for a map kind without it).
int g_bucket_reads_refused = 0;

struct WithoutBucketReads {
    explicit WithoutBucketReads(int err = EINVAL) { g_bucket_reads_refused = err; }
    ~WithoutBucketReads() { g_bucket_reads_refused = 0; }
};

}  // namespace

extern "C" long __real_syscall(long number, ...);
extern "C" long __wrap_syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& x : a) {
        x = va_arg(ap, long);
    }
    va_end(ap);
    if (number == __NR_bpf && a[0] == BPF_MAP_LOOKUP_BATCH && g_bucket_reads_refused != 0) {
        errno = g_bucket_reads_refused;
        return -1;
    }
    const long rc = __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (number == __NR_bpf && a[0] == BPF_MAP_GET_NEXT_KEY && rc == 0) {
        _stage(reinterpret_cast<const bpf_attr*>(a[1]));
    }
    if (number == __NR_bpf) {
        _scheduled(a[0], reinterpret_cast<const bpf_attr*>(a[1]));
    }
    return rc;
}

namespace {

// The value stored under a key: a mark of the key's bytes, so that a value
// shown beside another key is seen.
uint64_t KeyMark(const void* key, size_t size)
{
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < size; i++) {
        h = (h ^ static_cast<const uint8_t*>(key)[i]) * 1099511628211ull;
    }
    return h;
}

struct Listed {
    explicit Listed(size_t size) : key_size(size) {}
    size_t key_size;
    std::map<std::string, int> times;   // hex key -> times shown
    int wrong_values = 0;
};

int _list(const void* key, const void* value, void* user)
{
    Listed* l = static_cast<Listed*>(user);
    uint64_t v;
    memcpy(&v, value, sizeof(v));
    l->times[Hex(key, l->key_size)]++;
    l->wrong_values += v != KeyMark(key, l->key_size);
    return 0;
}

}  // namespace

// Whichever entry goes between its key and its lookup, the walk shows every
// other entry once, with its own value, and not the one that went. An
// array's entries cannot be deleted: every one is shown. In a prefix trie
// the lookup of a key that went finds the longest prefix still there
// that covers it: with 10.0.0.0/8 listed, a /32 under it that goes is not
// shown with the /8's value (a URL filter's *a.example.com with the value
// of *example.com). A hash is walked by its keys on a kernel without bucket
// reads.
TEST(ToolFrameWalk, AnEntryDeletedBeforeItsLookupIsSkippedAndTheRestShownOnce)
{
    TARN_REQUIRE_BPF();
    WithoutBucketReads old_kernel;
    struct Kind {
        const char* name;
        uint32_t type;
        uint32_t key_size;
        uint32_t flags;
        uint64_t kinds;
        uint8_t cover;   // prefix length of an entry 10.0.0.0/cover besides the /32s; 0 none
    };
    const Kind kKinds[] = {
        {"hash", BPF_MAP_TYPE_HASH, 4, 0, TOOL_KINDS_ENTRIES, 0},
        {"hash without preallocation", BPF_MAP_TYPE_HASH, 4, BPF_F_NO_PREALLOC, TOOL_KINDS_ENTRIES, 0},
        {"LPM trie", BPF_MAP_TYPE_LPM_TRIE, 8, BPF_F_NO_PREALLOC, TOOL_KINDS_PREFIX, 0},
        {"LPM trie under 10.0.0.0/8", BPF_MAP_TYPE_LPM_TRIE, 8, BPF_F_NO_PREALLOC, TOOL_KINDS_PREFIX, 8},
        {"LPM trie under 10.0.0.0/31", BPF_MAP_TYPE_LPM_TRIE, 8, BPF_F_NO_PREALLOC, TOOL_KINDS_PREFIX, 31},
        {"array", BPF_MAP_TYPE_ARRAY, 4, 0, TOOL_KINDS_RECORD, 0},
    };
    constexpr uint32_t kEntries = 6;
    for (const Kind& k : kKinds) {
        const uint32_t entries = kEntries + (k.cover ? 1 : 0);
        for (size_t pos : {size_t{0}, size_t{1}, size_t{2}, size_t{entries - 1}}) {
            SCOPED_TRACE(std::string(k.name) + ", entry " + std::to_string(pos) + " of the walk deleted");
            BpfInstance inst;
            ASSERT_GE(inst.CreateMap("g_m", k.type, k.key_size, 8, entries, k.flags), 0);
            for (uint32_t i = 0; i < entries; i++) {
                // an index, or a prefix of 10.0.0.i: /32, or the cover as the last
                tarn_test::Bytes key(k.key_size, 0);
                key[0] = k.key_size != 8 ? (uint8_t)i : i == kEntries ? k.cover : 32;
                if (k.key_size == 8) {
                    key[4] = 10;
                    key[7] = i == kEntries ? 0 : (uint8_t)i;
                }
                const uint64_t mark = KeyMark(key.data(), key.size());
                ASSERT_EQ(inst.Update("g_m", key.data(), &mark), 0);
            }
            const std::vector<tarn_test::Bytes> order = inst.Keys("g_m");
            ASSERT_EQ(order.size(), entries);
            const TOOL_MAP layout = {"g_m", k.key_size, 8, k.kinds};
            TOOL_FD map(TOOL_OpenMap(inst.name().c_str(), layout));
            ASSERT_GE(map.fd, 0);

            const bool deletable = k.type != BPF_MAP_TYPE_ARRAY;
            StageOnKey stage(map.fd, order[pos]);
            Listed listed(k.key_size);
            std::array<uint8_t, 8> key;
            uint64_t value;
            EXPECT_EQ(TOOL_Walk(map.fd, layout, key.data(), &value, _list, &listed), 0);
            EXPECT_EQ(g_staged.deleted, deletable ? 1 : 0) << "the entry was not deleted in the walk";

            std::map<std::string, int> want;
            for (size_t i = 0; i < order.size(); i++) {
                if (i != pos || !deletable) {
                    want[Hex(order[i])] = 1;
                }
            }
            EXPECT_EQ(listed.times, want);
            EXPECT_EQ(listed.wrong_values, 0) << "an entry shown with another entry's value";
        }
    }
}

// A lookup that fails for another reason than a missing entry ends the
// walk with its result: nothing is shown with a value not read. (A walk by
// keys, as on a kernel without bucket reads.)
TEST(ToolFrameWalk, ALookupThatFailsOtherwiseEndsTheWalk)
{
    TARN_REQUIRE_BPF();
    WithoutBucketReads old_kernel;
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap("g_m", BPF_MAP_TYPE_HASH, 4, 8, 8), 0);
    for (uint32_t i = 0; i < 3; i++) {
        const uint64_t mark = KeyMark(&i, sizeof(i));
        ASSERT_EQ(inst.Update("g_m", &i, &mark), 0);
    }
    const std::vector<tarn_test::Bytes> order = inst.Keys("g_m");
    ASSERT_EQ(order.size(), 3u);
    const TOOL_MAP layout = {"g_m", 4, 8, TOOL_KINDS_ENTRIES};
    TOOL_FD map(TOOL_OpenMap(inst.name().c_str(), layout));
    ASSERT_GE(map.fd, 0);
    tarn_test::ScopedFd not_a_map(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(not_a_map.get(), 0);

    StageOnKey stage(map.fd, order[1], not_a_map.get());
    Listed listed(4);
    uint32_t key;
    uint64_t value;
    EXPECT_EQ(TOOL_Walk(map.fd, layout, &key, &value, _list, &listed), -EINVAL);
    EXPECT_EQ(listed.times, (std::map<std::string, int>{{Hex(order[0]), 1}}));
    EXPECT_EQ(listed.wrong_values, 0);
}

namespace {

// A key of a prefix trie of IPv4 prefixes: the prefix length, then the
// address.
tarn_test::Bytes Prefix(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t len)
{
    tarn_test::Bytes k(8, 0);
    memcpy(k.data(), &len, 4);
    k[4] = a;
    k[5] = b;
    k[6] = c;
    k[7] = d;
    return k;
}

bool Is(uint64_t pointer, const tarn_test::Bytes& key)
{
    return pointer && memcmp(reinterpret_cast<const void*>((uintptr_t)pointer), key.data(), key.size()) == 0;
}

// A map of 8-byte keys, each stored with its mark, open as a tool opens it.
struct Marked {
    BpfInstance inst;
    TOOL_MAP layout;
    int fd = -1;
    std::vector<tarn_test::Bytes> order;   // the kernel's walk order
    Marked(uint32_t type, const std::vector<tarn_test::Bytes>& keys)
        : layout{"g_m", 8, 8, type == BPF_MAP_TYPE_LPM_TRIE ? TOOL_KINDS_PREFIX : TOOL_KINDS_ENTRIES}
    {
        if (inst.CreateMap("g_m", type, 8, 8, 64, BPF_F_NO_PREALLOC) < 0) {
            return;
        }
        for (const auto& k : keys) {
            const uint64_t mark = KeyMark(k.data(), k.size());
            if (inst.Update("g_m", k.data(), &mark) != 0) {
                return;
            }
        }
        order = inst.Keys("g_m");
        fd = TOOL_OpenMap(inst.name().c_str(), layout);
    }
    ~Marked()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    void Put(const tarn_test::Bytes& k) const
    {
        const uint64_t mark = KeyMark(k.data(), k.size());
        tarn_test::BpfUpdate(fd, k.data(), &mark, 0);
    }
    void Del(const tarn_test::Bytes& k) const { tarn_test::BpfDelete(fd, k.data()); }
    Listed Walk() const
    {
        Listed listed(8);
        std::array<uint8_t, 8> key;
        uint64_t value;
        EXPECT_EQ(TOOL_Walk(fd, layout, key.data(), &value, _list, &listed), 0);
        return listed;
    }
};

}  // namespace

// In a prefix trie the lookup of a key that went finds the value of a
// shorter prefix that covers it (10.0.0.0/8 here). Whether the key is
// still there is read from the kernel's answer to a request for the key
// after it (the map's first key when it went), between two lookups that
// must agree: a first key that changes while the walk asks, or a key that
// goes and comes back around a lookup, never has a key shown with the
// /8's value, nor a key that went shown at all.
TEST(ToolFrameWalk, APrefixTriesKeyIsShownOnlyWithItsOwnValueWhateverChangesAroundItsLookup)
{
    TARN_REQUIRE_BPF();
    const tarn_test::Bytes cover = Prefix(10, 0, 0, 0, 8);
    const tarn_test::Bytes k = Prefix(10, 0, 0, 2, 32);
    const tarn_test::Bytes new_first = Prefix(9, 0, 0, 1, 32);   // ahead of every key in the walk's order
    struct Case {
        const char* what;
        bool comes_back;   // k is there once the walk is over
        // The schedule, after the walk's command cmd with attr; step counts
        // its changes.
        std::function<void(const Marked& m, long cmd, const bpf_attr* attr, int* step)> after;
    };
    const Case kCases[] = {
        {"k goes once the walk was handed it, and a new first key comes once it asked after k", false,
         [&](const Marked& m, long cmd, const bpf_attr* attr, int* step) {
             if (cmd != BPF_MAP_GET_NEXT_KEY) {
                 return;
             }
             if (*step == 0 && Is(attr->next_key, k)) {
                 m.Del(k);
                 ++*step;
             } else if (*step == 1 && Is(attr->key, k)) {
                 m.Put(new_first);
                 ++*step;
             }
         }},
        {"k goes once the walk was handed it, and comes back after its lookup", true,
         [&](const Marked& m, long cmd, const bpf_attr* attr, int* step) {
             if (*step == 0 && cmd == BPF_MAP_GET_NEXT_KEY && Is(attr->next_key, k)) {
                 m.Del(k);
                 ++*step;
             } else if (*step == 1 && cmd == BPF_MAP_LOOKUP_ELEM && Is(attr->key, k)) {
                 m.Put(k);
                 ++*step;
             }
         }},
        {"k goes after its lookup and comes back after the walk asked after it", true,
         [&](const Marked& m, long cmd, const bpf_attr* attr, int* step) {
             if (*step == 0 && cmd == BPF_MAP_LOOKUP_ELEM && Is(attr->key, k)) {
                 m.Del(k);
                 ++*step;
             } else if (*step == 1 && cmd == BPF_MAP_GET_NEXT_KEY && Is(attr->key, k)) {
                 m.Put(k);
                 ++*step;
             }
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Marked m(BPF_MAP_TYPE_LPM_TRIE,
                 {Prefix(10, 0, 0, 1, 32), k, Prefix(10, 0, 0, 3, 32), cover});
        ASSERT_GE(m.fd, 0);
        int step = 0;
        Listed listed(8);
        {
            ScheduleOn on(m.fd, [&](long cmd, const bpf_attr* attr) { c.after(m, cmd, attr, &step); });
            listed = m.Walk();
        }
        EXPECT_EQ(step, 2) << "the schedule did not run";
        EXPECT_EQ(listed.wrong_values, 0) << "a key shown with another entry's value";
        for (const auto& key : m.order) {
            if (key != k) {
                EXPECT_EQ(listed.times[Hex(key)], 1) << Hex(key);
            }
        }
        EXPECT_LE(listed.times[Hex(k)], c.comes_back ? 1 : 0);
    }
}

// Keys that go around the one the walk stands on: the walk goes on after
// the last key it showed that is still there, never from the map's first
// key again, so that no entry is listed twice; every entry that stays is
// listed once. (A hash is walked by its keys on a kernel without bucket
// reads.)
TEST(ToolFrameWalk, KeysGoingAroundTheWalksPlaceNeverHaveAnEntryListedTwice)
{
    TARN_REQUIRE_BPF();
    WithoutBucketReads old_kernel;
    struct Case {
        const char* what;
        long cmd;              // after the walk's command of this kind ...
        bool handed;           // ... that was handed (else asked about) the key at position at
        size_t at;
        std::vector<size_t> go;   // the keys at these positions go
    };
    const Case kCases[] = {
        {"the key just shown goes", BPF_MAP_LOOKUP_ELEM, false, 2, {2}},
        {"the key looked at and the last one shown go at once", BPF_MAP_GET_NEXT_KEY, true, 3, {2, 3}},
        {"the key looked at and the two last shown go at once", BPF_MAP_GET_NEXT_KEY, true, 3, {1, 2, 3}},
        {"every key shown goes with the key looked at", BPF_MAP_GET_NEXT_KEY, true, 3, {0, 1, 2, 3}},
        {"the last key shown goes as the walk is handed the next", BPF_MAP_GET_NEXT_KEY, true, 3, {2}},
    };
    for (uint32_t type : {BPF_MAP_TYPE_HASH, BPF_MAP_TYPE_LPM_TRIE}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(type == BPF_MAP_TYPE_HASH ? "hash: " : "LPM trie: ") + c.what);
            std::vector<tarn_test::Bytes> keys;
            for (uint8_t i = 1; i <= 6; i++) {
                keys.push_back(Prefix(10, 0, 0, i, 32));
            }
            Marked m(type, keys);
            ASSERT_GE(m.fd, 0);
            ASSERT_EQ(m.order.size(), keys.size());
            const tarn_test::Bytes at = m.order[c.at];
            bool done = false;
            Listed listed(8);
            {
                ScheduleOn on(m.fd, [&](long cmd, const bpf_attr* attr) {
                    if (!done && cmd == c.cmd && Is(c.handed ? attr->next_key : attr->key, at)) {
                        for (size_t i : c.go) {
                            m.Del(m.order[i]);
                        }
                        done = true;
                    }
                });
                listed = m.Walk();
            }
            EXPECT_TRUE(done) << "the schedule did not run";
            EXPECT_EQ(listed.wrong_values, 0);
            for (size_t i = 0; i < m.order.size(); i++) {
                const bool goes = std::find(c.go.begin(), c.go.end(), i) != c.go.end();
                const int times = listed.times[Hex(m.order[i])];
                if (goes) {
                    EXPECT_LE(times, 1) << "position " << i;
                } else {
                    EXPECT_EQ(times, 1) << "position " << i;
                }
            }
        }
    }
}

// The checks of a walk by keys cost a few commands per entry of a map that
// does not change: a hash's lookup, the request for the next key and a
// read of the first; a prefix trie's second lookup besides. A hash read by
// buckets takes its map's kind and one read.
TEST(ToolFrameWalk, AWalkOfAStillMapAsksTheKernelAFewTimesPerEntry)
{
    TARN_REQUIRE_BPF();
    struct Case {
        uint32_t type;
        int refused;   // bucket reads, as on a kernel without them
        int per_entry;
        int more;
    };
    const Case kCases[] = {
        {BPF_MAP_TYPE_HASH, EINVAL, 3, 3},
        {BPF_MAP_TYPE_LPM_TRIE, 0, 4, 2},
        {BPF_MAP_TYPE_HASH, 0, 0, 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.refused ? ", without bucket reads" : ""));
        WithoutBucketReads kernel(c.refused);
        std::vector<tarn_test::Bytes> keys;
        for (uint8_t i = 1; i <= 40; i++) {
            keys.push_back(Prefix(10, 0, i, 0, 24));
        }
        Marked m(c.type, keys);
        ASSERT_GE(m.fd, 0);
        Listed listed(8);
        int calls = 0;
        {
            ScheduleOn on(m.fd, nullptr);
            listed = m.Walk();
            calls = g_schedule.calls;
        }
        EXPECT_EQ(listed.times.size(), keys.size());
        EXPECT_LE(calls, c.per_entry * (int)keys.size() + c.more);
    }
}

namespace {

// A hash map of u32 keys, each stored with its mark, and the walk's own
// descriptor of it (opened by its pin path, whatever its kind).
struct Hashed {
    static constexpr char kName[] = "g_h";
    BpfInstance inst;
    TOOL_MAP layout = {kName, 4, 8, TOOL_KINDS_ENTRIES};
    int fd = -1;

    Hashed(uint32_t type, uint32_t flags, uint32_t max_entries)
    {
        if (inst.CreateMap(kName, type, 4, 8, max_entries, flags) >= 0) {
            fd = TARNTOOL_OpenMap(inst.name().c_str(), kName);
        }
    }
    ~Hashed() { BPF_SafeClose(fd); }
    Hashed(const Hashed&) = delete;
    Hashed& operator=(const Hashed&) = delete;

    bool Put(uint32_t k, uint64_t flags = 0) const
    {
        const uint64_t mark = KeyMark(&k, sizeof(k));
        return inst.Update(kName, &k, &mark, flags) == 0;
    }
    bool Fill(uint32_t from, uint32_t count) const
    {
        for (uint32_t k = from; k < from + count; k++) {
            if (!Put(k)) {
                return false;
            }
        }
        return true;
    }
    void Del(uint32_t k) const { inst.Delete(kName, &k); }
    std::vector<uint32_t> Order() const
    {
        std::vector<uint32_t> keys;
        for (const tarn_test::Bytes& b : inst.Keys(kName)) {
            uint32_t k;
            memcpy(&k, b.data(), sizeof(k));
            keys.push_back(k);
        }
        return keys;
    }
    // Two keys of one bucket, next to each other in the kernel's order: an
    // update moves a key to its bucket's head, ahead of a key it followed.
    // Looked for from the end of the order; false when no two keys share
    // a bucket.
    bool BucketMates(uint32_t* head, uint32_t* second) const
    {
        const std::vector<uint32_t> order = Order();
        for (size_t i = order.size(); i-- > 1;) {
            Put(order[i], BPF_EXIST);
            const std::vector<uint32_t> now = Order();
            const size_t at = (size_t)(std::find(now.begin(), now.end(), order[i]) - now.begin());
            if (at + 1 < now.size() && at < (size_t)(std::find(now.begin(), now.end(), order[i - 1]) - now.begin())) {
                *head = order[i];
                *second = now[at + 1];
                return true;
            }
        }
        return false;
    }
};

// The keys a walk showed, in order, each checked against its mark.
struct Shown {
    std::vector<uint32_t> keys;
    int wrong_values = 0;
    size_t stop_at = 0;   // ends the walk with 7 at this many keys; 0 never
    std::function<void(uint32_t)> after;   // the data plane's change once a key is shown
};

int _show(const void* key, const void* value, void* user)
{
    Shown* s = static_cast<Shown*>(user);
    uint32_t k;
    uint64_t v;
    memcpy(&k, key, sizeof(k));
    memcpy(&v, value, sizeof(v));
    s->keys.push_back(k);
    s->wrong_values += v != KeyMark(&k, sizeof(k));
    if (s->after) {
        s->after(k);
    }
    return s->keys.size() == s->stop_at ? 7 : 0;
}

int Walk(const Hashed& m, Shown* shown)
{
    uint32_t key;
    uint64_t value;
    return TOOL_Walk(m.fd, m.layout, &key, &value, _show, shown);
}

// A walk of a map that does not change: every key once, with its own value,
// in the kernel's key order.
void ExpectListedInOrder(const Hashed& m)
{
    Shown shown;
    EXPECT_EQ(Walk(m, &shown), 0);
    EXPECT_EQ(shown.keys, m.Order());
    EXPECT_EQ(shown.wrong_values, 0);
}

int Times(const std::vector<uint32_t>& keys, uint32_t k) { return (int)std::count(keys.begin(), keys.end(), k); }

struct HashKind {
    const char* name;
    uint32_t type;
    uint32_t flags;
    uint32_t max_entries;   // 0: as many as the keys (a bucket per key)
};
// An LRU hash gets room to spare: it drops entries of its own when short
// of free ones.
constexpr HashKind kHashKinds[] = {
    {"hash", BPF_MAP_TYPE_HASH, 0, 0},
    {"hash without preallocation", BPF_MAP_TYPE_HASH, BPF_F_NO_PREALLOC, 0},
    {"LRU hash", BPF_MAP_TYPE_LRU_HASH, 0, 4096},
};

}  // namespace

// The data plane writes a hash's entry while the walk lists the map, and
// the kernel moves the written key to the head of its bucket: ahead of
// the place a walk by next keys stands on, or behind it. Written or
// deleted at any place of the walk (here from the walk's callback, once
// the key named is shown), every key there the whole walk is listed once,
// with its own value, and no key twice; a map of one bucket per key, and
// one of more keys than a read takes.
TEST(ToolFrameWalk, AHashKeyWrittenOrDeletedWhileTheMapIsListedIsListedOnce)
{
    TARN_REQUIRE_BPF();
    enum Role { kFirst, kLast, kHead, kSecond };   // the first and last keys; two keys of one bucket
    struct Case {
        const char* what;
        Role at;    // once this key is shown ...
        Role key;   // ... this key is written, or deleted
        bool del;
    };
    const Case kCases[] = {
        {"the key just shown is written and moves ahead of its bucket's key shown before", kSecond, kSecond, false},
        {"the bucket's next key is written and moves ahead of the key just shown", kHead, kSecond, false},
        {"the first key is written once shown", kFirst, kFirst, false},
        {"the last key is written once the first is shown", kFirst, kLast, false},
        {"the last key is written once shown", kLast, kLast, false},
        {"the first key is written once the last is shown", kLast, kFirst, false},
        {"the key just shown is deleted", kSecond, kSecond, true},
        {"the bucket's next key is deleted once the key before it is shown", kHead, kSecond, true},
    };
    for (const HashKind& kind : kHashKinds) {
        for (uint32_t keys : {8u, 200u}) {
            if (keys < 100 && kind.max_entries) {
                continue;   // a few keys among thousands of buckets rarely share one
            }
            for (const Case& c : kCases) {
                SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(keys) + " keys: " + c.what);
                Hashed m(kind.type, kind.flags, kind.max_entries ? kind.max_entries : keys);
                ASSERT_GE(m.fd, 0);
                // Another set of keys until two share a bucket.
                uint32_t roles[4] = {};
                bool mates = false;
                for (uint32_t base = 1; !mates && base < 64 * keys; base += keys) {
                    for (uint32_t k : m.Order()) {
                        m.Del(k);
                    }
                    ASSERT_TRUE(m.Fill(base, keys));
                    mates = m.BucketMates(&roles[kHead], &roles[kSecond]);
                }
                ASSERT_TRUE(mates) << "no two keys of one bucket";
                const std::vector<uint32_t> order = m.Order();
                roles[kFirst] = order.front();
                roles[kLast] = order.back();

                Shown shown;
                bool done = false;
                shown.after = [&](uint32_t k) {
                    if (!done && k == roles[c.at]) {
                        done = true;
                        c.del ? m.Del(roles[c.key]) : (void)m.Put(roles[c.key], BPF_EXIST);
                    }
                };
                EXPECT_EQ(Walk(m, &shown), 0);
                EXPECT_TRUE(done) << "the change was not made";
                EXPECT_EQ(shown.wrong_values, 0);
                EXPECT_EQ(shown.keys.size(), std::set<uint32_t>(shown.keys.begin(), shown.keys.end()).size())
                    << "a key listed twice";
                for (uint32_t k : order) {
                    if (c.del && k == roles[c.key]) {
                        EXPECT_LE(Times(shown.keys, k), 1) << "key " << k << " deleted";
                        EXPECT_TRUE(c.at != c.key || Times(shown.keys, k) == 1) << "key " << k << " deleted once shown";
                    } else {
                        EXPECT_EQ(Times(shown.keys, k), 1) << "key " << k << " there the whole walk";
                    }
                }
            }
        }
    }
}

// A map that does not change is listed in the kernel's key order (the
// order the walk by next keys gave, which listings may show), each key
// once, across as many reads as it takes; a walk that its callback ends
// in a later read ends there.
TEST(ToolFrameWalk, AStillHashIsListedInTheKernelsKeyOrder)
{
    TARN_REQUIRE_BPF();
    for (const HashKind& kind : kHashKinds) {
        for (uint32_t keys : {0u, 1u, 63u, 64u, 65u, 300u}) {
            SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(keys) + " keys");
            Hashed m(kind.type, kind.flags, kind.max_entries ? kind.max_entries : std::max(keys, 1u));
            ASSERT_GE(m.fd, 0);
            ASSERT_TRUE(m.Fill(1000, keys));
            const std::vector<uint32_t> order = m.Order();
            ASSERT_EQ(order.size(), keys);
            ExpectListedInOrder(m);

            if (keys > 200) {
                Shown some;
                some.stop_at = 200;
                EXPECT_EQ(Walk(m, &some), 7);
                EXPECT_EQ(some.keys, std::vector<uint32_t>(order.begin(), order.begin() + 200));
            }
        }
    }
}

namespace {

// Entries of a hash from bucket from on, as one bpf() bucket read gives
// them (count: the most it takes).
uint32_t BucketRead(int fd, uint32_t from, uint32_t count)
{
    std::vector<uint32_t> keys(count);
    std::vector<uint64_t> values(count);
    uint32_t next = 0;
    bpf_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.batch.in_batch = (uintptr_t)&from;
    attr.batch.out_batch = (uintptr_t)&next;
    attr.batch.keys = (uintptr_t)keys.data();
    attr.batch.values = (uintptr_t)values.data();
    attr.batch.count = count;
    attr.batch.map_fd = (uint32_t)fd;
    syscall(__NR_bpf, BPF_MAP_LOOKUP_BATCH, &attr, sizeof(attr));
    return attr.batch.count;
}

}  // namespace

// One bucket may hold more keys than a read takes at first: the read of
// that bucket is made again with more room, and the bucket is listed
// whole, in order.
TEST(ToolFrameWalk, ABucketOfMoreKeysThanAReadTakesIsListedWhole)
{
    TARN_REQUIRE_BPF();
    constexpr uint32_t kBuckets = 128;   // a hash of 128 entries has 128 buckets
    constexpr uint32_t kInOne = 120;
    Hashed m(BPF_MAP_TYPE_HASH, BPF_F_NO_PREALLOC, kBuckets);
    ASSERT_GE(m.fd, 0);
    // Keys of the last bucket: each key is written, and kept when a read
    // of the last bucket finds it there.
    uint32_t in_one = 0;
    for (uint32_t k = 1; in_one < kInOne && k < 200 * kBuckets * kInOne; k++) {
        ASSERT_TRUE(m.Put(k));
        if (BucketRead(m.fd, kBuckets - 1, kBuckets) == in_one + 1) {
            in_one++;
        } else {
            m.Del(k);
        }
    }
    ASSERT_EQ(in_one, kInOne);
    ASSERT_TRUE(m.Fill(1u << 30, kBuckets - kInOne));   // and keys of other buckets
    ASSERT_EQ(m.Order().size(), kBuckets);
    ExpectListedInOrder(m);
}

// Where the kernel has no bucket reads (it answers -EINVAL to an unknown
// command, -ENOTSUPP or -EOPNOTSUPP for a map kind without them) or
// refuses the first, the hash is walked by its keys; a descriptor that
// may not read lists nothing and the walk ends quietly, as it always has.
// So is a hash whose records are not the layout's (the reads' room is
// the layout's). A read that fails once the walk is under way ends it
// with its result.
TEST(ToolFrameWalk, AHashIsWalkedByKeysWhereBucketsCannotBeRead)
{
    TARN_REQUIRE_BPF();
    for (int refused : {EINVAL, 524 /* ENOTSUPP */, EOPNOTSUPP, EPERM}) {
        SCOPED_TRACE(refused);
        Hashed m(BPF_MAP_TYPE_HASH, 0, 16);
        ASSERT_GE(m.fd, 0);
        ASSERT_TRUE(m.Fill(1, 10));
        WithoutBucketReads kernel(refused);
        ScheduleOn on(m.fd, nullptr);
        ExpectListedInOrder(m);
        EXPECT_GT(g_schedule.calls, 10) << "not walked by keys";
    }
    {
        SCOPED_TRACE("reads refused to the creating descriptor of a write-only map");
        Hashed m(BPF_MAP_TYPE_HASH, kWrOnly, 16);
        ASSERT_GE(m.fd, 0);
        ASSERT_TRUE(m.Fill(1, 10));
        BPF_CloseFd(m.fd);
        m.fd = m.inst.Fd(Hashed::kName);
        Shown shown;
        EXPECT_EQ(Walk(m, &shown), 0);
        m.fd = -1;
        EXPECT_TRUE(shown.keys.empty());
    }
    {
        SCOPED_TRACE("a layout whose value is longer than the map's");
        Hashed m(BPF_MAP_TYPE_HASH, 0, 16);
        ASSERT_GE(m.fd, 0);
        ASSERT_TRUE(m.Fill(1, 10));
        TOOL_MAP longer = m.layout;
        longer.value_size = 16;
        Shown shown;
        uint32_t key;
        uint64_t value[2];
        EXPECT_EQ(TOOL_Walk(m.fd, longer, &key, value, _show, &shown), 0);
        EXPECT_EQ(shown.keys, m.Order());
        EXPECT_EQ(shown.wrong_values, 0);
    }
    {
        SCOPED_TRACE("the descriptor stands for something else after the first read");
        Hashed m(BPF_MAP_TYPE_HASH, 0, 512);
        ASSERT_GE(m.fd, 0);
        ASSERT_TRUE(m.Fill(1, 300));
        const std::vector<uint32_t> order = m.Order();
        tarn_test::ScopedFd not_a_map(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(not_a_map.get(), 0);
        Shown shown;
        shown.after = [&](uint32_t) { dup2(not_a_map.get(), m.fd); };
        EXPECT_EQ(Walk(m, &shown), -EINVAL);
        ASSERT_GT(shown.keys.size(), 0u);
        EXPECT_LT(shown.keys.size(), order.size());
        EXPECT_EQ(shown.keys, std::vector<uint32_t>(order.begin(), order.begin() + (long)shown.keys.size()));
    }
}
