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
constexpr TOOL_MAP kCfgMap = {"g_cfg", 4, sizeof(Cfg), TOOL_MAP_ARRAY};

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
// more bytes than the tool's buffer holds, and one of another type is not
// looked up the way the tool writes it; the frame refuses both.
TEST(ToolFrameOpen, RefusesMapsOfAnotherLayout)
{
    TARN_REQUIRE_BPF();
    struct Case {
        uint32_t type;
        uint32_t key;
        uint32_t value;
        uint32_t flags;
        std::string info;
    };
    const Case kCases[] = {
        {BPF_MAP_TYPE_ARRAY, 4, 32, 0, "Map {I}:g_cfg has key size 4 value size 32, expected key size 4 value size 16"},
        {BPF_MAP_TYPE_ARRAY, 4, 8, 0, "Map {I}:g_cfg has key size 4 value size 8, expected key size 4 value size 16"},
        {BPF_MAP_TYPE_HASH, 8, 16, 0, "Map {I}:g_cfg has key size 8 value size 16, expected key size 4 value size 16"},
        {BPF_MAP_TYPE_PERCPU_ARRAY, 4, 16, 0, "Map {I}:g_cfg is per-CPU (type 6), expected one value per key"},
        {BPF_MAP_TYPE_PERCPU_HASH, 4, 16, 0, "Map {I}:g_cfg is per-CPU (type 5), expected one value per key"},
        {kLruPerCpuHash, 4, 16, 0, "Map {I}:g_cfg is per-CPU (type 10), expected one value per key"},
        // An array's entries all exist; a hash of the same layout is not read alike.
        {BPF_MAP_TYPE_HASH, 4, 16, 0, "Map {I}:g_cfg has type 1, expected type 2"},
        {BPF_MAP_TYPE_LRU_HASH, 4, 16, 0, "Map {I}:g_cfg has type 9, expected type 2"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.info);
        BpfInstance inst;
        ASSERT_GE(inst.CreateMap("g_cfg", c.type, c.key, c.value, 4, c.flags), 0);
        Opened o = Open(inst.name(), kCfgMap);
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
    const TOOL_MAP layout = {"h", 4, 8, TOOL_MAP_HASH};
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
