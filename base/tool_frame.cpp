// The tool frame: checked map open, read for update, write and walk.
#include "tool_frame.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "err_utl.h"
#include "mem_alloc.h"
#include "sprintf_utl.h"
#include "tarntool_func.h"

static constexpr char kModule[] = "tool_frame";

namespace {

// Kinds whose lookups fill one value per possible CPU.
constexpr uint32_t kPerCpuTypes[] = {
    5,    // BPF_MAP_TYPE_PERCPU_HASH
    6,    // BPF_MAP_TYPE_PERCPU_ARRAY
    10,   // BPF_MAP_TYPE_LRU_PERCPU_HASH
    21,   // BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE
};

bool _tool_is_per_cpu(uint32_t type)
{
    for (uint32_t t : kPerCpuTypes) {
        if (t == type) {
            return true;
        }
    }
    return false;
}

// The kinds of a set as text: "2", "1 or 2".
void _tool_kind_names(uint64_t kinds, char* text, size_t size)
{
    size_t used = 0;
    text[0] = '\0';
    for (uint32_t kind = 0; kind < 64 && used < size; kind++) {
        if (kinds & TOOL_Kind(kind)) {
            int n = VORN_Snprintf(text + used, (int)(size - used), "%s%u", used ? " or " : "", kind);
            used += n > 0 ? (size_t)n : 0;
        }
    }
}

// Records why the open map does not fit the tool; 0 when it does.
int _tool_check_layout(int fd, const char* instance, const TOOL_MAP& map)
{
    BPF_MAP_INFO info;
    int rc = BPF_MapGetInfo(fd, &info);
    char msg[ERR_INFO_SIZE];
    if (rc != 0) {
        VORN_Snprintf(msg, sizeof(msg), "Can't get map info %s:%s", instance, map.name);
        ERR_Set(rc, msg, kModule, "TOOL_OpenMap", __LINE__);
        return rc;
    }
    if (_tool_is_per_cpu(info.type)) {
        VORN_Snprintf(msg, sizeof(msg), "Map %s:%s is per-CPU (type %u), expected one value per key",
                      instance, map.name, info.type);
        ERR_Set(ERR_NOT_MATCHED, msg, kModule, "TOOL_OpenMap", __LINE__);
        return ERR_NOT_MATCHED;
    }
    if (info.type >= 64 || !(map.kinds & TOOL_Kind(info.type))) {
        char kinds[32];
        _tool_kind_names(map.kinds, kinds, sizeof(kinds));
        VORN_Snprintf(msg, sizeof(msg), "Map %s:%s has type %u, expected type %s", instance, map.name,
                      info.type, kinds);
        ERR_Set(ERR_NOT_MATCHED, msg, kModule, "TOOL_OpenMap", __LINE__);
        return ERR_NOT_MATCHED;
    }
    if (info.key_size != map.key_size || info.value_size != map.value_size) {
        VORN_Snprintf(msg, sizeof(msg),
                      "Map %s:%s has key size %u value size %u, expected key size %u value size %u",
                      instance, map.name, info.key_size, info.value_size, map.key_size,
                      map.value_size);
        ERR_Set(ERR_NOT_MATCHED, msg, kModule, "TOOL_OpenMap", __LINE__);
        return ERR_NOT_MATCHED;
    }
    return 0;
}

}  // namespace

TOOL_FD::~TOOL_FD() { BPF_SafeClose(fd); }

int TOOL_ParseOptions(int argc, char** argv, GETOPT2_OPT* opts)
{
    if (getopt2_ParseCmdParam(argc, argv, opts) != 0) {
        getopt2_PrintHelp(opts);
        return -1;
    }
    return 0;
}

int TOOL_ParseAndOpen(int argc, char** argv, const TOOL_MAP& map)
{
    const char* instance = nullptr;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance),
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    return TOOL_OpenMap(instance, map);
}

int TOOL_OpenMap(const char* instance, const TOOL_MAP& map)
{
    int fd = TARNTOOL_OpenMap(instance, map.name);
    if (fd < 0) {
        ERR_Print();
        return fd;
    }
    int rc = _tool_check_layout(fd, instance, map);
    if (rc != 0) {
        BPF_CloseFd(fd);
        ERR_Print();
        return rc;
    }
    return fd;
}

int TOOL_ReadRecord(int fd, const TOOL_MAP& map, const void* key, void* value)
{
    int rc = BPF_MapLookup(fd, key, value);
    if (rc != 0) {
        memset(value, 0, map.value_size);
    }
    return rc == -ENOENT ? 0 : rc;
}

int TOOL_ReadSingle(int fd, const TOOL_MAP& map, void* value, const char* failure)
{
    const uint32_t key = 0;
    int rc = TOOL_ReadRecord(fd, map, &key, value);
    if (rc != 0) {
        fputs(failure, stderr);
    }
    return rc;
}

int TOOL_Write(int fd, const void* key, const void* value)
{
    int rc = BPF_MapUpdate(fd, key, value, 0);
    if (rc < 0) {
        fputs("Can't update map\n", stderr);
    }
    return rc;
}

using TOOL_KEY = std::array<uint8_t, TOOL_KEY_MAX>;

namespace {

// Changes of the map's first key between two of its reads that a check
// waits out before it takes the last two reads as they are.
constexpr int kSteadyTries = 8;
// Lookups of a prefix trie's key that disagree before the last is taken.
constexpr int kReadTries = 4;

// A walk under way. The kernel answers a request for the key after one
// that is gone with the map's first key: the answer tells whether the key
// asked after is still there when the first key did not change around
// it. The keys shown so far, in order, are where the walk goes on from
// when the one it stands on goes.
struct TOOL_WALK {
    int fd;
    const TOOL_MAP& map;
    TOOL_KEY first;          // the map's first key, as last read
    bool have_first = false;
    uint8_t* shown = nullptr;   // keys shown, map.key_size bytes each
    size_t count = 0;
    size_t room = 0;
    uint8_t* again = nullptr;   // a prefix trie's second lookup, map.value_size bytes
    TOOL_KEY ahead;          // the key after the one just read, when known
    int ahead_rc = 0;
    bool have_ahead = false;

    TOOL_WALK(int descriptor, const TOOL_MAP& layout) : fd(descriptor), map(layout) {}
    ~TOOL_WALK()
    {
        MEM_Free(shown, kModule, __LINE__);
        MEM_Free(again, kModule, __LINE__);
    }
    TOOL_WALK(const TOOL_WALK&) = delete;
    TOOL_WALK& operator=(const TOOL_WALK&) = delete;
};

enum { kGone = 1 };

bool _tool_same_key(const TOOL_WALK& w, const void* a, const void* b) { return memcmp(a, b, w.map.key_size) == 0; }

// The key after from (NULL: the first key) into next: 0, or the request's
// failure (-ENOENT at the end of the map); kGone when from is no longer
// there. The first key is read after the request and must be the one read
// before it, else both are asked again.
int _tool_next(TOOL_WALK* w, const void* from, void* next)
{
    int rc = BPF_MapGetNextKey(w->fd, from, next);
    if (!from) {
        w->have_first = rc == 0;
        if (rc == 0) {
            memcpy(w->first.data(), next, w->map.key_size);
        }
        return rc;
    }
    for (int tries = 1;; tries++) {
        TOOL_KEY now;
        const int frc = BPF_MapGetNextKey(w->fd, nullptr, now.data());
        const bool steady = w->have_first && frc == 0 && _tool_same_key(*w, now.data(), w->first.data());
        w->have_first = frc == 0;
        memcpy(w->first.data(), now.data(), w->map.key_size);
        if (frc != 0) {
            return rc == 0 ? 0 : rc;   // nothing left: from went with the rest, or was the last
        }
        if (steady || tries == kSteadyTries) {
            return rc != 0 ? rc : _tool_same_key(*w, next, now.data()) ? kGone : 0;
        }
        rc = BPF_MapGetNextKey(w->fd, from, next);
    }
}

// Remembers a key shown. -ENOMEM when there is no room.
int _tool_remember(TOOL_WALK* w, const void* key)
{
    const size_t size = w->map.key_size;
    if (w->count == w->room) {
        const size_t room = w->room ? 2 * w->room : 64;
        void* grown = MEM_Realloc(w->shown, kModule, room * size);
        if (!grown) {
            return -ENOMEM;
        }
        w->shown = static_cast<uint8_t*>(grown);
        w->room = room;
    }
    memcpy(w->shown + w->count * size, key, size);
    w->count++;
    return 0;
}

// The walk goes on after the last key shown that is still there (from the
// first key when none is): those shown after it went, and a key after
// them was never shown.
int _tool_go_on(TOOL_WALK* w, void* key)
{
    for (;;) {
        const void* from = w->count ? w->shown + (w->count - 1) * w->map.key_size : nullptr;
        const int rc = _tool_next(w, from, key);
        if (rc != kGone) {
            return rc;
        }
        w->count--;
    }
}

// A prefix trie's lookup finds the longest prefix that covers the key:
// when the key itself went, another entry's value. The key is asked after
// between two lookups that must agree: it was there at some moment between
// them, so that at least one of them read its own value. 0 with its value
// (and the key after it ahead), -ENOENT when it went, or the lookup's
// failure.
int _tool_read_prefix(TOOL_WALK* w, const void* key, void* value)
{
    if (!w->again && !(w->again = static_cast<uint8_t*>(MEM_Malloc(w->map.value_size, kModule, __LINE__)))) {
        return -ENOMEM;
    }
    int rc = BPF_MapLookup(w->fd, key, value);
    for (int tries = 1; rc == 0; tries++) {
        w->ahead_rc = _tool_next(w, key, w->ahead.data());
        if (w->ahead_rc == kGone) {
            return -ENOENT;
        }
        rc = BPF_MapLookup(w->fd, key, w->again);
        if (rc != 0 || memcmp(value, w->again, w->map.value_size) == 0 || tries == kReadTries) {
            break;
        }
        memcpy(value, w->again, w->map.value_size);
    }
    w->have_ahead = rc == 0;
    return rc;
}

// Hash kinds with one value per key. The kernel moves a key that is
// written to the head of its bucket: ahead of the key a walk by next keys
// stands on (the key is never listed) or behind it (the keys between are
// listed again). It reads these kinds a whole bucket at a time, under the
// bucket's lock, and goes on at the next bucket: every key is listed once.
constexpr uint32_t kBucketTypes[] = {
    TOOL_MAP_HASH,
    9,   // BPF_MAP_TYPE_LRU_HASH
};
// Entries the first bucket read asks for; doubled while a bucket holds more.
constexpr uint32_t kBucketRead = 64;

// Whether the map is of a kind read by buckets, with the layout's key and
// value sizes (which size the reads' room).
bool _tool_reads_buckets(int fd, const TOOL_MAP& map)
{
    BPF_MAP_INFO info;
    return BPF_MapGetInfo(fd, &info) == 0 && info.key_size == map.key_size && info.value_size == map.value_size &&
           std::find(std::begin(kBucketTypes), std::end(kBucketTypes), info.type) != std::end(kBucketTypes);
}

// Room for the entries of one bucket read.
struct TOOL_ENTRIES {
    uint8_t* keys = nullptr;
    uint8_t* values = nullptr;
    uint32_t room = 0;

    TOOL_ENTRIES() = default;
    ~TOOL_ENTRIES() { MEM_Free(keys, kModule, __LINE__); }
    TOOL_ENTRIES(const TOOL_ENTRIES&) = delete;
    TOOL_ENTRIES& operator=(const TOOL_ENTRIES&) = delete;

    // Room for count entries of map: 0, or -ENOMEM.
    int Make(const TOOL_MAP& map, uint32_t count)
    {
        const size_t key_bytes = (size_t)count * map.key_size;
        void* grown = MEM_Realloc(keys, kModule, key_bytes + (size_t)count * map.value_size);
        if (!grown) {
            return -ENOMEM;
        }
        keys = static_cast<uint8_t*>(grown);
        values = keys + key_bytes;
        room = count;
        return 0;
    }
};

// Walks a hash map a bucket at a time, in the kernel's key order (buckets
// in turn, each from its head). When the first read fails, nothing is
// shown and *unread is set: the key walk then answers as it always has (a
// kernel without bucket reads answers -EINVAL, a kind without them
// -ENOTSUPP or -EOPNOTSUPP). A read that fails later ends the walk with
// its result.
int _tool_walk_buckets(int fd, const TOOL_MAP& map, void* key, void* value, TOOL_WALK_FUNC fn, void* user,
                       bool* unread)
{
    TOOL_ENTRIES read;
    int rc = read.Make(map, kBucketRead);
    uint32_t from = 0;   // bucket index
    bool started = false;
    while (rc == 0) {
        uint32_t count = read.room;
        uint32_t next = 0;
        rc = BPF_MapLookupBatch(fd, &from, &next, read.keys, read.values, &count);
        if (rc == -ENOSPC && count == 0) {
            rc = read.Make(map, 2 * read.room);   // the bucket holds more: read it again
            continue;
        }
        if (rc != 0 && rc != -ENOENT) {
            *unread = !started;
            return rc;
        }
        started = true;
        for (uint32_t i = 0; i < count; i++) {
            memcpy(key, read.keys + (size_t)i * map.key_size, map.key_size);
            memcpy(value, read.values + (size_t)i * map.value_size, map.value_size);
            const int stop = fn(key, value, user);
            if (stop != 0) {
                return stop;
            }
        }
        if (rc == -ENOENT) {
            return 0;   // the read reached the map's end
        }
        from = next;
    }
    return rc;
}

}  // namespace

int TOOL_Walk(int fd, const TOOL_MAP& map, void* key, void* value, TOOL_WALK_FUNC fn, void* user)
{
    if (map.key_size > TOOL_KEY_MAX) {
        return -EINVAL;
    }
    bool unread = false;
    if (_tool_reads_buckets(fd, map)) {
        const int rc = _tool_walk_buckets(fd, map, key, value, fn, user, &unread);
        if (!unread) {
            return rc;
        }
    }
    const bool prefix = (map.kinds & TOOL_Kind(TOOL_MAP_LPM_TRIE)) != 0;
    TOOL_WALK w(fd, map);
    int got = _tool_next(&w, nullptr, key);
    while (got == 0) {
        w.have_ahead = false;
        int rc = prefix ? _tool_read_prefix(&w, key, value) : BPF_MapLookup(fd, key, value);
        if (rc == 0) {
            rc = fn(key, value, user);
            if (rc == 0) {
                rc = _tool_remember(&w, key);
            }
            if (rc != 0) {
                return rc;
            }
        } else if (rc != -ENOENT) {
            return rc;
        }
        if (w.have_ahead) {
            got = w.ahead_rc;
            memcpy(key, w.ahead.data(), map.key_size);
        } else {
            got = _tool_go_on(&w, key);
        }
    }
    return 0;
}
