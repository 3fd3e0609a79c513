// Pinned BPF map access over the raw bpf() system call.
#include "tarntool_func.h"

#include <errno.h>
#include <libgen.h>
#include <stddef.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "err_utl.h"
#include "file_utl.h"
#include "mem_alloc.h"
#include "sprintf_utl.h"
#include "txt_utl.h"

// Reads, writes, creates and pins kernel BPF maps by filling records in the kernel's own layout
// and passing them to the raw bpf() system call. The element helpers return the kernel's result or
// a negative errno, while their argument checks fail with ERR_ codes. TARNTOOL_ functions build a
// pin path from an instance and a map name, fetch that pinned map's descriptor, read or write key
// 0 of the attribute map, and close the descriptor again. BPF_MapOpenOrCreate tries the pin path
// first and only creates, and optionally pins, a new map when that fails.
static constexpr char kModule[] = "tarntool_func";

namespace {

// bpf() commands, numbered as the kernel numbers them.
enum : int {
    kMapCreate = 0,
    kMapLookupElem = 1,
    kMapUpdateElem = 2,
    kMapDeleteElem = 3,
    kMapGetNextKey = 4,
    kObjPin = 6,
    kObjGet = 7,
    kObjGetInfoByFd = 15,
    kMapLookupBatch = 24,
};

// Attribute records as the kernel lays them out; bytes not named are zero.
struct BpfElemAttr {
    uint32_t map_fd;
    uint32_t pad;
    uint64_t key;
    uint64_t value;   // next key for BPF_MAP_GET_NEXT_KEY
    uint64_t flags;
};
// These asserts tie each field to the byte offset the kernel reads, so a changed field size fails
// the build instead of sending misplaced pointers.
static_assert(sizeof(BpfElemAttr) == 32);
static_assert(offsetof(BpfElemAttr, key) == 8);
static_assert(offsetof(BpfElemAttr, value) == 16);
static_assert(offsetof(BpfElemAttr, flags) == 24);
// Get-next-key uses only map_fd, key and next key, so the size stops before flags: offsets 0 to 23
// give 24 bytes.
constexpr unsigned kNextKeyAttrSize = 24;

struct BpfBatchAttr {
    uint64_t in_batch;    // where to start; 0 for the map's start
    uint64_t out_batch;   // where the next call starts
    uint64_t keys;
    uint64_t values;
    uint32_t count;       // in: entries the buffers hold; out: entries read
    uint32_t map_fd;
    uint64_t elem_flags;
    uint64_t flags;
};
static_assert(sizeof(BpfBatchAttr) == 56);
static_assert(offsetof(BpfBatchAttr, count) == 32);
static_assert(offsetof(BpfBatchAttr, map_fd) == 36);
static_assert(offsetof(BpfBatchAttr, elem_flags) == 40);

struct BpfObjAttr {
    uint64_t pathname;
    uint32_t bpf_fd;
    uint32_t file_flags;
};
static_assert(sizeof(BpfObjAttr) == 16);
static_assert(offsetof(BpfObjAttr, bpf_fd) == 8);
static_assert(offsetof(BpfObjAttr, file_flags) == 12);

// Pads the object record to 144 bytes, so BPF_ObjGet can pass that larger size with every byte
// past the named fields zeroed.
struct BpfObjGetAttr {
    BpfObjAttr obj;
    uint8_t rest[128];
};
static_assert(sizeof(BpfObjGetAttr) == 144);

struct BpfMapCreateAttr {
    uint32_t map_type;
    uint32_t key_size;
    uint32_t value_size;
    uint32_t max_entries;
    uint32_t map_flags;
    uint32_t inner_map_fd;
    uint32_t numa_node;
    char map_name[16];
    uint8_t rest[100];
};
static_assert(sizeof(BpfMapCreateAttr) == 144);
static_assert(offsetof(BpfMapCreateAttr, map_flags) == 16);
static_assert(offsetof(BpfMapCreateAttr, map_name) == 28);

struct BpfInfoAttr {
    uint32_t bpf_fd;
    uint32_t info_len;
    uint64_t info;
};
static_assert(sizeof(BpfInfoAttr) == 16);

// BPF_MAP_INFO is the buffer the kernel fills, so its layout is checked the same way.
static_assert(sizeof(BPF_MAP_INFO) == 40);
static_assert(offsetof(BPF_MAP_INFO, key_size) == 8);
static_assert(offsetof(BPF_MAP_INFO, value_size) == 12);
static_assert(offsetof(BPF_MAP_INFO, name) == 24);

// Kernel records carry user pointers as 64-bit integers; casting through the unsigned uintptr_t
// widens a 32-bit pointer without sign extension.
uint64_t _tarntool_ptr(const void* p) { return (uint64_t)(uintptr_t)p; }

long _tarntool_bpf(int cmd, void* attr, unsigned size)
{
    // The raw call returns -1 and sets errno on failure, so callers must read errno before
    // anything else can change it.
    return syscall(__NR_bpf, cmd, attr, size);
}

// The element commands' convention: the kernel's result, or -errno.
int _tarntool_elem(int cmd, BpfElemAttr* attr, unsigned size)
{
    long rc = _tarntool_bpf(cmd, attr, size);
    return rc < 0 ? -errno : (int)rc;
}

// The whole 144-byte record is zeroed, but size decides how many bytes the kernel reads. The
// result is a descriptor or a bare -1, not converted to -errno as _tarntool_elem does.
int _tarntool_obj(int cmd, const char* path, int fd, unsigned size)
{
    BpfObjGetAttr attr;
    memset(&attr, 0, sizeof(attr));
    attr.obj.pathname = _tarntool_ptr(path);
    attr.obj.bpf_fd = (uint32_t)fd;
    return (int)_tarntool_bpf(cmd, &attr, size);
}

// A name is one path component: not empty, not "." or "..", no '/'.
bool _tarntool_is_component(const char* name)
{
    return name && name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strchr(name, '/') == nullptr;
}

// Records ERR_BAD_PARAMS with the rejected name, shown as empty text when it is null, and returns
// that code.
int _tarntool_bad_name(const char* what, const char* name)
{
    char info[ERR_INFO_SIZE];
    VORN_Snprintf(info, sizeof(info), "Bad %s name '%s'", what, name ? name : "");
    ERR_Set(ERR_BAD_PARAMS, info, kModule, "TARNTOOL_OpenMap", __LINE__);
    return ERR_BAD_PARAMS;
}

// The directories above a pin path.
int _bpf_make_pin_dir(const char* path)
{
    char dir[FILE_PATH_SIZE] = {0};
    FILE_GetDirName(path, dir);
    // An empty directory part means path is a bare name with nothing to create.
    if (dir[0] == '\0') {
        return 0;  // nothing above the name to make
    }
    return FILE_MakePath(dir);
}

// statfs() of the directory part of path: 0, or -errno.
int _tarntool_statfs_dir(const char* path)
{
    // dirname() may write into its argument and returns a pointer into it, so it gets a copy, and
    // the copy is freed only after statfs() is done.
    char* copy = TXT_StrDup(path);
    if (!copy) {
        return -ENOMEM;
    }
    struct statfs st;
    // errno is cleared first, so a failed statfs() that leaves errno at 0 yields 0 rather than a
    // stale error.
    errno = 0;
    int rc = statfs(dirname(copy), &st) != 0 && errno != 0 ? -errno : 0;
    MEM_Free(copy, kModule, __LINE__);
    return rc;
}

}  // namespace

// The line of the "Can't get map" record that every program prints; the
// scripts that read it see the same record whatever moves in this file.
static constexpr int kOpenMapFailLine = 173;

// Both names must be single path components, which keeps the result under the pin prefix. For
// instance "a" and map "m" the path is TARNTOOL_PIN_PREFIX/a/maps/m. Returns the descriptor, which
// the caller must close, or a negative code.
int TARNTOOL_OpenMap(const char* instance, const char* map)
{
    if (!_tarntool_is_component(instance)) {
        return _tarntool_bad_name("instance", instance);
    }
    if (!_tarntool_is_component(map)) {
        return _tarntool_bad_name("map", map);
    }
    char path[TARNTOOL_PIN_PATH_SIZE];
    int n = VORN_Snprintf(path, sizeof(path), "%s/%s/maps/%s", TARNTOOL_PIN_PREFIX, instance, map);
    // A length above the buffer minus its terminator means the path was cut short, so it is
    // refused rather than opening a different object.
    if (n > TARNTOOL_PIN_PATH_SIZE - 1) {
        ERR_Set(ERR_OUT_OF_RANGE, "Can't build pin path", kModule, "TARNTOOL_OpenMap", __LINE__);
        return ERR_OUT_OF_RANGE;
    }
    int fd = BPF_ObjGet(path);
    if (fd < 0) {
        char info[ERR_INFO_SIZE];
        VORN_Snprintf(info, sizeof(info), "Can't get map %s:%s", instance, map);
        // The raw call's negative result is stored as the error code.
        ERR_Set(fd, info, kModule, "TARNTOOL_OpenMap", kOpenMapFailLine);
    }
    return fd;
}

// Reads key 0 of the instance's attribute map; value must have room for that map's value size. The
// descriptor is closed whether or not the lookup succeeds.
int TARNTOOL_GetAttr(const char* instance, void* value)
{
    int fd = TARNTOOL_OpenMap(instance, TARNTOOL_ATTR_MAP);
    if (fd < 0) {
        return fd;
    }
    uint32_t key = 0;
    int rc = BPF_MapLookup(fd, &key, value);
    BPF_CloseFd(fd);
    return rc;
}

// Overwrites key 0 of the attribute map with flags 0 and closes the descriptor on every path after
// the open.
int TARNTOOL_SetAttr(const char* instance, const void* value)
{
    int fd = TARNTOOL_OpenMap(instance, TARNTOOL_ATTR_MAP);
    if (fd < 0) {
        return fd;
    }
    uint32_t key = 0;
    int rc = BPF_MapUpdate(fd, &key, value, 0);
    BPF_CloseFd(fd);
    return rc;
}

int BPF_ObjGet(const char* path)
{
    return _tarntool_obj(kObjGet, path, 0, sizeof(BpfObjGetAttr));
}

int BPF_MapLookup(int fd, const void* key, void* value)
{
    if (fd < 0 || !key) {
        return ERR_ERROR;
    }
    // value is not checked here, unlike in BPF_MapUpdate.
    BpfElemAttr attr = {(uint32_t)fd, 0, _tarntool_ptr(key), _tarntool_ptr(value), 0};
    return _tarntool_elem(kMapLookupElem, &attr, sizeof(attr));
}

int BPF_MapUpdate(int fd, const void* key, const void* value, int flags)
{
    if (fd < 0 || !key || !value) {
        return ERR_ERROR;
    }
    BpfElemAttr attr = {(uint32_t)fd, 0, _tarntool_ptr(key), _tarntool_ptr(value),
                        (uint64_t)(int64_t)flags};
    return _tarntool_elem(kMapUpdateElem, &attr, sizeof(attr));
}

int BPF_MapDelete(int fd, const void* key)
{
    if (fd < 0 || !key) {
        return ERR_ERROR;
    }
    BpfElemAttr attr = {(uint32_t)fd, 0, _tarntool_ptr(key), 0, 0};
    return _tarntool_elem(kMapDeleteElem, &attr, sizeof(attr));
}

// There are no argument checks. A null key asks the kernel for the first key, which
// BPF_MapDeleteAll relies on.
int BPF_MapGetNextKey(int fd, const void* key, void* next_key)
{
    BpfElemAttr attr = {(uint32_t)fd, 0, _tarntool_ptr(key), _tarntool_ptr(next_key), 0};
    return _tarntool_elem(kMapGetNextKey, &attr, kNextKeyAttrSize);
}

// A null from yields 0, which starts at the map's first entry. next receives the position for the
// following call, and count is copied back whether or not the call failed.
int BPF_MapLookupBatch(int fd, const void* from, void* next, void* keys, void* values, uint32_t* count)
{
    if (fd < 0 || !next || !keys || !values || !count) {
        return ERR_ERROR;
    }
    BpfBatchAttr attr = {_tarntool_ptr(from), _tarntool_ptr(next), _tarntool_ptr(keys), _tarntool_ptr(values),
                         *count, (uint32_t)fd, 0, 0};
    const long rc = _tarntool_bpf(kMapLookupBatch, &attr, sizeof(attr));
    const int err = rc < 0 ? -errno : 0;
    *count = attr.count;
    return err;
}

int BPF_MapGetInfo(int fd, BPF_MAP_INFO* info)
{
    // The buffer is zeroed, and info_len limits how many bytes the kernel may write into it.
    memset(info, 0, sizeof(*info));
    BpfInfoAttr attr = {(uint32_t)fd, (uint32_t)sizeof(*info), _tarntool_ptr(info)};
    long rc = _tarntool_bpf(kObjGetInfoByFd, &attr, sizeof(attr));
    return rc < 0 ? -errno : 0;
}

// Walks the map from its first key, using key as both the current and the next key buffer. The
// loop ends when get-next-key fails, and that negative errno is returned.
int BPF_MapDeleteAll(int fd, void* key)
{
    int rc = BPF_MapGetNextKey(fd, nullptr, key);
    while (rc == 0) {
        BPF_MapDelete(fd, key);
        rc = BPF_MapGetNextKey(fd, key, key);
    }
    return rc;
}

// Writes value at each index from 0 to count-1 with flags 2; the results are not checked.
void BPF_MapFillArray(int fd, uint32_t count, const void* value)
{
    for (uint32_t key = 0; key < count; key++) {
        BPF_MapUpdate(fd, &key, value, 2);
    }
}

// The steps run in order: create the parent directories, statfs() the directory, then pin. It
// returns ERR_BAD_PARAMS for a negative fd, -EINVAL for a null path, the first failing step's
// result, or the pin call's result.
int BPF_ObjPin(int fd, const char* path)
{
    if (fd < 0) {
        return ERR_BAD_PARAMS;
    }
    if (!path) {
        return -EINVAL;
    }
    int rc = _bpf_make_pin_dir(path);
    if (rc != 0) {
        return rc;
    }
    rc = _tarntool_statfs_dir(path);
    if (rc != 0) {
        return rc;
    }
    return _tarntool_obj(kObjPin, path, fd, sizeof(BpfObjAttr));
}

int BPF_MapOpenOrCreate(const BPF_MAP_DESC* desc)
{
    // An object found at pin_path is returned as it is; its type and sizes are not compared with
    // desc.
    bool pinned = desc->pin_path[0] != '\0';
    if (pinned) {
        int fd = _tarntool_obj(kObjGet, desc->pin_path, 0, sizeof(BpfObjAttr));
        if (fd >= 0) {
            return fd;
        }
    }
    BpfMapCreateAttr attr;
    memset(&attr, 0, sizeof(attr));
    attr.map_type = desc->type;
    attr.key_size = desc->key_size;
    attr.value_size = desc->value_size;
    attr.max_entries = desc->max_entries;
    attr.map_flags = desc->map_flags;
    // The name is bounded to the 16-byte field.
    TXT_Strlcpy(attr.map_name, desc->name, sizeof(attr.map_name));
    int fd = (int)_tarntool_bpf(kMapCreate, &attr, sizeof(attr));
    if (fd < 0) {
        return fd;
    }
    // Pinning happens only for pin_mode 1 or 2 with a path. If pinning fails, the new descriptor
    // is closed before the error is returned.
    if ((desc->pin_mode == 1 || desc->pin_mode == 2) && pinned) {
        int rc = BPF_ObjPin(fd, desc->pin_path);
        if (rc != 0) {
            BPF_CloseFd(fd);
            return rc;
        }
    }
    return fd;
}

int BPF_MapCreate(const char* path, uint32_t type, uint32_t key_size, uint32_t value_size,
                  uint32_t max_entries, uint32_t flags)
{
    // desc is zeroed, so pin_mode is 0 and this call never pins. A non-empty path only lets it
    // reuse a map already pinned there.
    BPF_MAP_DESC desc;
    memset(&desc, 0, sizeof(desc));
    TXT_Strlcpy(desc.pin_path, path, sizeof(desc.pin_path));
    desc.type = type;
    desc.key_size = key_size;
    desc.value_size = value_size;
    desc.max_entries = max_entries;
    desc.map_flags = flags;
    return BPF_MapOpenOrCreate(&desc);
}

void BPF_CloseFd(int fd) { close(fd); }

// Skips negative descriptors, so it can take the result of a failed open directly.
void BPF_SafeClose(int fd)
{
    if (fd >= 0) {
        close(fd);
    }
}
