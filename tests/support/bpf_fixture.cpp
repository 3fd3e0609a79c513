/*
 * Gives tests real kernel BPF maps through raw bpf() calls, apart from the code under test. A
 * one-time probe decides whether the process can run such tests: it needs root, a bpffs at
 * /sys/fs/bpf (mounted when missing) and a successful map create. Each BpfInstance gets a
 * process-unique name, and every map it creates is pinned under that name and recorded with its
 * descriptor, key size and lookup size. The lookup size lets Keys, Value and Entries read entries
 * without the caller knowing the layout. The destructor closes and unpins every recorded map and
 * removes the instance's directories.
 */
#include "bpf_fixture.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace tarn_test {

namespace {

constexpr char kBpffs[] = "/sys/fs/bpf";
constexpr char kRoot[] = "/sys/fs/bpf/pvo/tarn";
constexpr long kBpfFsMagic = 0xcafe4a11;

long _sys_bpf(int cmd, union bpf_attr* attr)
{
    // The size passed is always the whole union, whichever command's fields are filled in.
    return syscall(__NR_bpf, cmd, attr, sizeof(*attr));
}

// bpf() returns -1 with errno on failure, which becomes -errno; a descriptor or 0 passes through
// unchanged.
int _neg_errno(long rc) { return rc < 0 ? -errno : (int)rc; }

std::string _ensure_bpffs()
{
    struct statfs st;
    // A filesystem already at /sys/fs/bpf counts only when statfs reports the bpf filesystem type.
    if (statfs(kBpffs, &st) == 0 && st.f_type == kBpfFsMagic) {
        return "";
    }
    // mkdir's result is not checked, because the directory may already exist; a real problem
    // surfaces as the mount failing.
    mkdir(kBpffs, 0755);
    if (mount("bpf", kBpffs, "bpf", 0, "mode=0700") != 0) {
        return std::string("cannot mount bpffs at /sys/fs/bpf: ") + strerror(errno);
    }
    return "";
}

std::string _probe_bpf()
{
    if (geteuid() != 0) {
        return "needs root for bpf() and bpffs";
    }
    std::string why = _ensure_bpffs();
    if (!why.empty()) {
        return why;
    }
    // A one-entry array map is the smallest create that proves bpf() works here; it is closed at
    // once.
    union bpf_attr a;
    memset(&a, 0, sizeof(a));
    a.map_type = BPF_MAP_TYPE_ARRAY;
    a.key_size = 4;
    a.value_size = 4;
    a.max_entries = 1;
    long fd = _sys_bpf(BPF_MAP_CREATE, &a);
    if (fd < 0) {
        return std::string("bpf(BPF_MAP_CREATE) unavailable: ") + strerror(errno);
    }
    close((int)fd);
    return "";
}

void _mkdirs(const std::string& path)
{
    // i starts at 1, so the leading root slash is never created on its own; "/a/b" creates "/a"
    // and then "/a/b". Errors are ignored, so directories that already exist are fine.
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            mkdir(path.substr(0, i).c_str(), 0755);
        }
    }
}

}  // namespace

bool PrivilegedRequired()
{
    const char* v = getenv("TARN_REQUIRE_PRIVILEGED");
    // Only the exact value "1" turns skips into failures.
    return v && strcmp(v, "1") == 0;
}

std::string RootUnavailableReason()
{
    return geteuid() == 0 ? "" : "needs root";
}

std::string BpfUnavailableReason()
{
    // The probe runs once per process, and later calls return the cached reason even if conditions
    // change.
    static const std::string why = _probe_bpf();
    return why;
}

int BpfLookup(int fd, const void* key, void* value)
{
    union bpf_attr a;
    memset(&a, 0, sizeof(a));
    a.map_fd = (uint32_t)fd;
    a.key = (uint64_t)(uintptr_t)key;
    a.value = (uint64_t)(uintptr_t)value;
    return _neg_errno(_sys_bpf(BPF_MAP_LOOKUP_ELEM, &a));
}

int BpfUpdate(int fd, const void* key, const void* value, uint64_t flags)
{
    union bpf_attr a;
    memset(&a, 0, sizeof(a));
    a.map_fd = (uint32_t)fd;
    a.key = (uint64_t)(uintptr_t)key;
    a.value = (uint64_t)(uintptr_t)value;
    a.flags = flags;
    return _neg_errno(_sys_bpf(BPF_MAP_UPDATE_ELEM, &a));
}

int BpfDelete(int fd, const void* key)
{
    union bpf_attr a;
    memset(&a, 0, sizeof(a));
    a.map_fd = (uint32_t)fd;
    a.key = (uint64_t)(uintptr_t)key;
    return _neg_errno(_sys_bpf(BPF_MAP_DELETE_ELEM, &a));
}

int BpfNextKey(int fd, const void* key, void* next)
{
    union bpf_attr a;
    memset(&a, 0, sizeof(a));
    a.map_fd = (uint32_t)fd;
    a.key = (uint64_t)(uintptr_t)key;
    a.next_key = (uint64_t)(uintptr_t)next;
    return _neg_errno(_sys_bpf(BPF_MAP_GET_NEXT_KEY, &a));
}

std::string Hex(const void* data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const uint8_t* p = (const uint8_t*)data;
    for (size_t i = 0; i < len; i++) {
        // Each byte becomes two lowercase digits, high nibble first: 0x3c gives "3c".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

BpfInstance::BpfInstance()
{
    // The atomic counter keeps names unique within the process and the pid keeps them unique
    // across processes; pid 1234's third instance is "tt1234x2".
    static std::atomic<unsigned> counter{0};
    name_ = "tt" + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

BpfInstance::~BpfInstance()
{
    for (auto& [map, info] : maps_) {
        close(info.fd);
        unlink(PinPath(map).c_str());
    }
    std::string dir = std::string(kRoot) + "/" + name_;
    // rmdir removes only empty directories, so the maps directory goes first, after its pins are
    // unlinked above.
    rmdir((dir + "/maps").c_str());
    rmdir(dir.c_str());
}

std::string BpfInstance::PinPath(const std::string& map) const
{
    return std::string(kRoot) + "/" + name_ + "/maps/" + map;
}

// The bytes a lookup writes: one value, or for a per-CPU map one value per
// possible CPU, each rounded up to 8 bytes.
static uint32_t _lookup_size(uint32_t type, uint32_t value_size)
{
    switch (type) {
    case BPF_MAP_TYPE_PERCPU_HASH:
    case BPF_MAP_TYPE_PERCPU_ARRAY:
    case BPF_MAP_TYPE_LRU_PERCPU_HASH:
    case BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE:
        break;
    default:
        return value_size;
    }
    // "/sys/devices/system/cpu/possible" holds ranges such as 0-7 or 0,2-3;
    // the count is the highest CPU number plus one.
    uint32_t cpus = 1;
    // The count is the largest number seen plus one, capped at 4096: "0-7" gives 8 CPUs, and a
    // 12-byte value rounds to 16, so one lookup writes 128 bytes. If the file cannot be read, one
    // CPU is assumed.
    if (FILE* f = fopen("/sys/devices/system/cpu/possible", "r")) {
        char text[256] = {};
        if (fgets(text, sizeof(text), f)) {
            for (char* p = text; *p;) {
                if (*p < '0' || *p > '9') {
                    p++;
                    continue;
                }
                char* end;
                unsigned long n = strtoul(p, &end, 10);
                cpus = std::max<uint32_t>(cpus, (uint32_t)std::min<unsigned long>(n + 1, 4096));
                p = end;
            }
        }
        fclose(f);
    }
    return (value_size + 7) / 8 * 8 * cpus;
}

int BpfInstance::CreateMap(const std::string& map, uint32_t type, uint32_t key_size,
                           uint32_t value_size, uint32_t max_entries, uint32_t map_flags)
{
    union bpf_attr a;
    memset(&a, 0, sizeof(a));
    a.map_type = type;
    a.key_size = key_size;
    a.value_size = value_size;
    a.max_entries = max_entries;
    a.map_flags = map_flags;
    // The struct was zeroed, so copying at most sizeof-1 bytes leaves the name terminated; longer
    // names are cut.
    strncpy(a.map_name, map.c_str(), sizeof(a.map_name) - 1);
    int fd = _neg_errno(_sys_bpf(BPF_MAP_CREATE, &a));
    if (fd < 0) {
        return fd;
    }
    std::string path = PinPath(map);
    _mkdirs(std::string(kRoot) + "/" + name_ + "/maps");
    // Clearing the union again keeps no create field set under the pin command's layout.
    memset(&a, 0, sizeof(a));
    a.pathname = (uint64_t)(uintptr_t)path.c_str();
    a.bpf_fd = (uint32_t)fd;
    int rc = _neg_errno(_sys_bpf(BPF_OBJ_PIN, &a));
    // On a pin failure the map is closed and not recorded, so the destructor never tries to unpin
    // it.
    if (rc < 0) {
        close(fd);
        return rc;
    }
    maps_[map] = {fd, key_size, _lookup_size(type, value_size)};
    return fd;
}

int BpfInstance::Fd(const std::string& map) const
{
    auto it = maps_.find(map);
    // An unknown map gives -1, so Lookup, Update and Delete return the error bpf() gives for that
    // descriptor.
    return it == maps_.end() ? -1 : it->second.fd;
}

int BpfInstance::Lookup(const std::string& map, const void* key, void* value) const
{
    return BpfLookup(Fd(map), key, value);
}

int BpfInstance::Update(const std::string& map, const void* key, const void* value,
                        uint64_t flags) const
{
    return BpfUpdate(Fd(map), key, value, flags);
}

int BpfInstance::Delete(const std::string& map, const void* key) const
{
    return BpfDelete(Fd(map), key);
}

std::vector<Bytes> BpfInstance::Keys(const std::string& map) const
{
    std::vector<Bytes> keys;
    auto it = maps_.find(map);
    if (it == maps_.end()) {
        return keys;
    }
    // The previous key is kept in cur, apart from the buffer the next call writes into; a null
    // start asks for the first key, and the loop ends on the first nonzero result.
    Bytes cur(it->second.key_size), next(it->second.key_size);
    const void* from = nullptr;
    while (BpfNextKey(it->second.fd, from, next.data()) == 0) {
        keys.push_back(next);
        cur = next;
        from = cur.data();
    }
    return keys;
}

Bytes BpfInstance::Value(const std::string& map, const void* key) const
{
    auto it = maps_.find(map);
    if (it == maps_.end()) {
        return {};
    }
    // The buffer uses the recorded lookup size, so per-CPU maps get room for every possible CPU's
    // value.
    Bytes v(it->second.value_size);
    if (BpfLookup(it->second.fd, key, v.data()) != 0) {
        return {};
    }
    return v;
}

std::map<std::string, std::string> BpfInstance::Entries(const std::string& map) const
{
    std::map<std::string, std::string> entries;
    for (const Bytes& key : Keys(map)) {
        // The std::map orders the entries by hex key, so equal-length keys sort bytewise whatever
        // the kernel's walk order; a key whose lookup fails maps to an empty string.
        entries[Hex(key)] = Hex(Value(map, key.data()));
    }
    return entries;
}

}  // namespace tarn_test
