// The tool frame on real kernel maps: checked open, read for update, write
// and walk.
#include "tool_frame.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <map>
#include <string>

#include "bpf_fixture.h"
#include "capture.h"
#include "err_utl.h"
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

TEST(ToolFrameRead, MissingEntryIsAZeroRecordOtherFailuresAreReturned)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    int hash = inst.CreateMap("h", BPF_MAP_TYPE_HASH, 4, 16, 4, BPF_F_NO_PREALLOC);
    int wronly = inst.CreateMap("w", BPF_MAP_TYPE_ARRAY, 4, 16, 1, kWrOnly);
    ASSERT_GE(hash, 0);
    ASSERT_GE(wronly, 0);
    uint32_t key = 0;
    Cfg cfg;

    memset(&cfg, 0x5a, sizeof(cfg));
    EXPECT_EQ(TOOL_ReadForUpdate(hash, kCfgMap, &key, &cfg), 0);
    EXPECT_EQ(Hex(&cfg, sizeof(cfg)), std::string(32, '0'));

    Cfg stored = {0x1122, 0x33};
    ASSERT_EQ(inst.Update("h", &key, &stored), 0);
    EXPECT_EQ(TOOL_ReadForUpdate(hash, kCfgMap, &key, &cfg), 0);
    EXPECT_EQ(cfg.a, 0x1122u);
    EXPECT_EQ(cfg.b, 0x33u);

    memset(&cfg, 0x5a, sizeof(cfg));
    EXPECT_EQ(TOOL_ReadForUpdate(wronly, kCfgMap, &key, &cfg), -EPERM);
    EXPECT_EQ(Hex(&cfg, sizeof(cfg)), std::string(32, '0'));
    EXPECT_EQ(TOOL_ReadForUpdate(-1, kCfgMap, &key, &cfg), -1);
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
