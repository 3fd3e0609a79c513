// Pinned map access on real kernel maps.
#include "tarntool_func.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "bpf_fixture.h"
#include "capture.h"
#include "err_utl.h"

using tarn_test::BpfInstance;
using tarn_test::Capture;
using tarn_test::Hex;

namespace {


// Returns the text that ERR_Print writes to stderr for the current error record.
std::string PrintedRecord()
{
    Capture err(stderr);
    ERR_Print();
    return err.Take();
}

// Takes the line from ERR_GetLine, so only the code and info are pinned, e.g. code -1 with info
// "Can't get map a1:x" gives "ErrCode: tarntool_func(173):-1 \r\nErrInfo: Can't get map a1:x
// \r\n".
std::string Expected(int code, const char* info)
{
    return "ErrCode: tarntool_func(" + std::to_string(ERR_GetLine()) + "):" + std::to_string(code) +
           " \r\nErrInfo: " + info + " \r\n";
}

// Owns a descriptor the test opened.
struct Fd {
    int fd;
    // Closes on scope exit, including when an ASSERT returns from the test early.
    ~Fd() { BPF_SafeClose(fd); }
};

}  // namespace

TEST(TarntoolOpenMap, MissingPinIsRecordedWithInstanceAndMap)
{
    // The pin for a1:x must be absent, or the open would succeed and the failure path would go
    // untested.
    ASSERT_NE(access("/sys/fs/bpf/pvo/tarn/a1/maps/x", F_OK), 0);
    // Clearing first makes the checked code and line come from this call alone.
    ERR_Clear();
    EXPECT_EQ(TARNTOOL_OpenMap("a1", "x"), -1);
    EXPECT_EQ(ERR_GetCode(), -1);
    EXPECT_EQ(ERR_GetLine(), 173);  // every program prints this record; its line stays put
    EXPECT_EQ(PrintedRecord(), Expected(-1, "Can't get map a1:x"));
}

TEST(TarntoolOpenMap, OpensThePinnedMapOfTheInstance)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap("g_tarn_pps_limit_cfg", BPF_MAP_TYPE_ARRAY, 4, 16, 1), 0);
    Fd map{TARNTOOL_OpenMap(inst.name().c_str(), "g_tarn_pps_limit_cfg")};
    ASSERT_GE(map.fd, 0);
    BPF_MAP_INFO info;
    ASSERT_EQ(BPF_MapGetInfo(map.fd, &info), 0);
    EXPECT_EQ(info.type, BPF_MAP_TYPE_ARRAY);
    EXPECT_EQ(info.key_size, 4u);
    EXPECT_EQ(info.value_size, 16u);
    // The kernel keeps at most 15 characters of a map name, so "g_tarn_pps_limit_cfg" comes back
    // as "g_tarn_pps_limi".
    EXPECT_STREQ(info.name, "g_tarn_pps_limi");
}

// Names that would step out of the instance's directory are refused even
// when the path they make leads to a real map.
TEST(TarntoolOpenMap, RefusesNamesThatChangeThePath)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap("m", BPF_MAP_TYPE_HASH, 4, 4, 4), 0);
    // From the instance's own directory, "../tarn/<name>" leads back to that same directory, so
    // the path reaches the real map m and must still be refused.
    std::string escape = "../tarn/" + inst.name();
    struct Case {
        const char* instance;
        const char* map;
        const char* info;
    };
    // A null instance or map is reported as the empty name ''; a null info means the message is
    // built from escape in the loop.
    const Case kCases[] = {
        {"", "m", "Bad instance name ''"},
        {".", "m", "Bad instance name '.'"},
        {"..", "m", "Bad instance name '..'"},
        {escape.c_str(), "m", nullptr},
        {nullptr, "m", "Bad instance name ''"},
        {inst.name().c_str(), "", "Bad map name ''"},
        {inst.name().c_str(), ".", "Bad map name '.'"},
        {inst.name().c_str(), "..", "Bad map name '..'"},
        {inst.name().c_str(), "../maps/m", "Bad map name '../maps/m'"},
        {inst.name().c_str(), nullptr, "Bad map name ''"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.instance ? c.instance : "(null)") + " " + (c.map ? c.map : "(null)"));
        ERR_Clear();
        // Every case is refused with -13, and the same code is recorded for ERR_GetCode.
        EXPECT_EQ(TARNTOOL_OpenMap(c.instance, c.map), -13);
        EXPECT_EQ(ERR_GetCode(), -13);
        std::string info = c.info ? c.info : "Bad instance name '" + escape + "'";
        EXPECT_EQ(ERR_GetInfo(), info);
    }
}

TEST(TarntoolOpenMap, PathLongerThan255IsRefusedBeforeAnyOpen)
{
    // prefix (21) + '/' + instance + "/maps/" + map: 228 characters of names fit.
    std::string map = "m";
    ERR_Clear();
    // A 226-character instance still gets past the length check and fails only at the open with
    // -1, because nothing is pinned there.
    EXPECT_EQ(TARNTOOL_OpenMap(std::string(226, 'a').c_str(), map.c_str()), -1);
    EXPECT_EQ(ERR_GetInfo(), "Can't get map " + std::string(226, 'a') + ":m");

    // One character more is refused with -8 by the length check, and lengths beyond it, such as
    // 240, are refused the same way.
    EXPECT_EQ(TARNTOOL_OpenMap(std::string(227, 'a').c_str(), map.c_str()), -8);
    EXPECT_STREQ(ERR_GetInfo(), "Can't build pin path");
    EXPECT_EQ(TARNTOOL_OpenMap(std::string(240, 'a').c_str(), map.c_str()), -8);
    EXPECT_EQ(PrintedRecord(), Expected(-8, "Can't build pin path"));
}

TEST(TarntoolElements, LookupUpdateDeleteResults)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    int fd = inst.CreateMap("h", BPF_MAP_TYPE_HASH, 4, 8, 8);
    ASSERT_GE(fd, 0);
    uint32_t key = 5;
    uint64_t value = 0x0102030405060708ull, out = 0;

    // A null key or a -1 descriptor is refused with -1 before the kernel is asked; kernel failures
    // come back as a negative errno, such as -ENOENT for a missing key.
    EXPECT_EQ(BPF_MapLookup(fd, nullptr, &out), -1);
    EXPECT_EQ(BPF_MapLookup(-1, &key, &out), -1);
    EXPECT_EQ(BPF_MapLookup(fd, &key, &out), -ENOENT);
    EXPECT_EQ(BPF_MapUpdate(fd, &key, nullptr, 0), -1);
    EXPECT_EQ(BPF_MapUpdate(fd, nullptr, &value, 0), -1);

    // flags 2: only an existing entry; flags 1: only a new one.
    EXPECT_EQ(BPF_MapUpdate(fd, &key, &value, 2), -ENOENT);
    EXPECT_EQ(BPF_MapUpdate(fd, &key, &value, 1), 0);
    EXPECT_EQ(BPF_MapUpdate(fd, &key, &value, 1), -EEXIST);
    value = 9;
    EXPECT_EQ(BPF_MapUpdate(fd, &key, &value, 2), 0);
    EXPECT_EQ(BPF_MapLookup(fd, &key, &out), 0);
    EXPECT_EQ(out, 9u);

    EXPECT_EQ(BPF_MapDelete(fd, nullptr), -1);
    EXPECT_EQ(BPF_MapDelete(fd, &key), 0);
    EXPECT_EQ(BPF_MapDelete(fd, &key), -ENOENT);
    // 999999 is not an open descriptor, so the kernel's -EBADF is passed through.
    EXPECT_EQ(BPF_MapDelete(999999, &key), -EBADF);
}

TEST(TarntoolElements, NextKeyWalkVisitsEveryKey)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    int fd = inst.CreateMap("h", BPF_MAP_TYPE_HASH, 4, 4, 64);
    ASSERT_GE(fd, 0);
    std::set<uint32_t> put;
    // Keys 100, 103, …, 139 make 14 entries.
    for (uint32_t k = 100; k < 140; k += 3) {
        ASSERT_EQ(inst.Update("h", &k, &k), 0);
        put.insert(k);
    }
    std::set<uint32_t> seen;
    uint32_t key = 0;
    // A null previous key asks for the first key. Each later call passes the last key and receives
    // the next one in the same buffer, until -ENOENT follows the last key.
    int rc = BPF_MapGetNextKey(fd, nullptr, &key);
    while (rc == 0) {
        EXPECT_TRUE(seen.insert(key).second) << key;
        rc = BPF_MapGetNextKey(fd, &key, &key);
    }
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_EQ(seen, put);
}

TEST(TarntoolElements, DeleteAllEmptiesAHashMap)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    int fd = inst.CreateMap("h", BPF_MAP_TYPE_HASH, 4, 4, 64);
    ASSERT_GE(fd, 0);
    for (uint32_t k = 0; k < 50; k++) {
        ASSERT_EQ(inst.Update("h", &k, &k), 0);
    }
    uint32_t key;
    // -ENOENT is the normal end of DeleteAll: the next-key walk has run out after deleting each
    // entry.
    EXPECT_EQ(BPF_MapDeleteAll(fd, &key), -ENOENT);
    EXPECT_TRUE(inst.Keys("h").empty());
    EXPECT_EQ(BPF_MapDeleteAll(fd, &key), -ENOENT);  // empty: one next-key request
    // Here a -1 descriptor gives -EBADF, unlike BPF_MapLookup, which refuses it with -1.
    EXPECT_EQ(BPF_MapDeleteAll(-1, &key), -EBADF);
}

TEST(TarntoolElements, DeleteAllStepsThroughAnArrayAndFillArraySetsEachIndex)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    int fd = inst.CreateMap("a", BPF_MAP_TYPE_ARRAY, 4, 4, 4);
    ASSERT_GE(fd, 0);
    uint32_t value = 0xabcd;
    BPF_MapFillArray(fd, 6, &value);  // indexes 4 and 5 do not exist
    for (uint32_t k = 0; k < 4; k++) {
        // 0xabcd is stored in four little-endian bytes, which read as cd ab 00 00.
        EXPECT_EQ(Hex(inst.Value("a", &k)), "cdab0000");
    }
    uint32_t key;
    EXPECT_EQ(BPF_MapDeleteAll(fd, &key), -ENOENT);
    EXPECT_EQ(inst.Keys("a").size(), 4u);  // array entries cannot be deleted
}

TEST(TarntoolAttr, ReadsAndWritesKeyZeroOfTheAttributeMap)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(TARNTOOL_ATTR_MAP, BPF_MAP_TYPE_ARRAY, 4, 8, 1), 0);
    uint64_t in = 0x1122334455667788ull, out = 0;
    EXPECT_EQ(TARNTOOL_SetAttr(inst.name().c_str(), &in), 0);
    EXPECT_EQ(TARNTOOL_GetAttr(inst.name().c_str(), &out), 0);
    EXPECT_EQ(out, in);
    uint32_t zero = 0;
    // Key 0 holds the bytes in memory order, so 0x1122334455667788 reads as 8877665544332211.
    EXPECT_EQ(Hex(inst.Value(TARNTOOL_ATTR_MAP, &zero)), "8877665544332211");

    BpfInstance none;
    // The second instance has no attribute map pinned, so GetAttr fails with -1 and the message
    // names that instance and map.
    EXPECT_EQ(TARNTOOL_GetAttr(none.name().c_str(), &out), -1);
    EXPECT_EQ(ERR_GetInfo(), "Can't get map " + none.name() + ":" + TARNTOOL_ATTR_MAP);
}

TEST(TarntoolCreate, CreatesPinsAndReopens)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;  // only for a unique directory, removed at the end
    std::string dir = "/sys/fs/bpf/pvo/tarn/" + inst.name() + "/maps";
    std::string path = dir + "/made";
    // The maps directory must not exist yet, so that OpenOrCreate is seen making the directories.
    ASSERT_NE(access(dir.c_str(), F_OK), 0);

    BPF_MAP_DESC desc = {};
    snprintf(desc.pin_path, sizeof(desc.pin_path), "%s", path.c_str());
    // This name is longer than 15 characters, so the kernel keeps only its first 15.
    snprintf(desc.name, sizeof(desc.name), "%s", "a_name_longer_than_15");
    desc.type = BPF_MAP_TYPE_HASH;
    desc.key_size = 4;
    desc.value_size = 12;
    desc.max_entries = 8;
    desc.pin_mode = 1;
    Fd made{BPF_MapOpenOrCreate(&desc)};
    ASSERT_GE(made.fd, 0);
    ASSERT_EQ(access(path.c_str(), F_OK), 0);  // directories made, map pinned

    BPF_MAP_INFO a, b;
    ASSERT_EQ(BPF_MapGetInfo(made.fd, &a), 0);
    EXPECT_STREQ(a.name, "a_name_longer_t");
    EXPECT_EQ(a.value_size, 12u);

    // A second call opens the pinned map instead of creating one.
    Fd again{BPF_MapCreate(path.c_str(), BPF_MAP_TYPE_ARRAY, 4, 4, 1, 0)};
    ASSERT_GE(again.fd, 0);
    ASSERT_EQ(BPF_MapGetInfo(again.fd, &b), 0);
    // The same id shows that the pinned hash was reopened; the array type and sizes passed here
    // make no difference.
    EXPECT_EQ(a.id, b.id);

    // No pin path: an unpinned map.
    Fd plain{BPF_MapCreate(nullptr, BPF_MAP_TYPE_ARRAY, 4, 4, 1, 0)};
    EXPECT_GE(plain.fd, 0);

    EXPECT_EQ(unlink(path.c_str()), 0);
}

TEST(TarntoolCreate, PinChecksItsArgumentsBeforeMakingDirectories)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    std::string dir = "/sys/fs/bpf/pvo/tarn/" + inst.name();
    Fd plain{BPF_MapCreate(nullptr, BPF_MAP_TYPE_ARRAY, 4, 4, 1, 0)};
    ASSERT_GE(plain.fd, 0);

    // A -1 descriptor gives -13 and a null path gives -22, and neither leaves the instance
    // directory behind.
    EXPECT_EQ(BPF_ObjPin(-1, (dir + "/maps/p").c_str()), -13);
    EXPECT_EQ(BPF_ObjPin(plain.fd, nullptr), -22);
    EXPECT_NE(access(dir.c_str(), F_OK), 0);

    // Outside bpffs the kernel refuses the pin: the syscall's -1.
    char tmpl[] = "/tmp/tarn_pin_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string outside = std::string(tmpl) + "/sub/p";
    EXPECT_EQ(BPF_ObjPin(plain.fd, outside.c_str()), -1);
    // Removes sub in case it was made before the kernel refused the pin.
    rmdir((std::string(tmpl) + "/sub").c_str());
    rmdir(tmpl);
}

// A bucket read hands over whole buckets and where to go on: read in
// pieces until -ENOENT (the last piece's entries included), every key
// comes once with its value.
TEST(TarntoolElements, BucketReadsGiveEveryEntryOnceAndWhereToGoOn)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    int fd = inst.CreateMap("h", BPF_MAP_TYPE_HASH, 4, 4, 64);
    ASSERT_GE(fd, 0);
    // count is both input and output: the room in keys and values going in, and the number of
    // entries returned coming out.
    uint32_t keys[64], values[64], from = 0, next = 0, count = 64;
    EXPECT_EQ(BPF_MapLookupBatch(-1, nullptr, &next, keys, values, &count), -1);
    // A null count is refused with -1.
    EXPECT_EQ(BPF_MapLookupBatch(fd, nullptr, &next, keys, values, nullptr), -1);
    // An empty map answers -ENOENT with count set to 0.
    EXPECT_EQ(BPF_MapLookupBatch(fd, nullptr, &next, keys, values, &count), -ENOENT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(BPF_MapLookupBatch(999999, nullptr, &next, keys, values, &count), -EBADF);

    std::set<uint32_t> put;
    for (uint32_t k = 100; k < 140; k++) {
        const uint32_t v = k * 3;
        ASSERT_EQ(inst.Update("h", &k, &v), 0);
        put.insert(k);
    }
    count = 64;
    // With room for all 40 entries, one read returns them all and -ENOENT, since no bucket
    // follows.
    EXPECT_EQ(BPF_MapLookupBatch(fd, nullptr, &next, keys, values, &count), -ENOENT);
    EXPECT_EQ(std::set<uint32_t>(keys, keys + count), put);

    std::set<uint32_t> seen;
    int rc = 0;
    // Reads of 8 resume from next each time until -ENOENT. The cap of 64 reads ends the loop
    // should next never advance.
    for (int reads = 0; rc == 0 && reads < 64; reads++) {
        count = 8;
        rc = BPF_MapLookupBatch(fd, &from, &next, keys, values, &count);
        ASSERT_TRUE(rc == 0 || rc == -ENOENT) << rc;
        for (uint32_t i = 0; i < count; i++) {
            EXPECT_TRUE(seen.insert(keys[i]).second) << keys[i];
            EXPECT_EQ(values[i], keys[i] * 3);
        }
        // next must move past from, or the following read would return the same buckets again.
        EXPECT_GT(next, from);
        from = next;
    }
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_EQ(seen, put);
}
