// Access to the gateway's pinned BPF maps: the pin path of a map from the
// instance and map names, opening it, and thin wrappers over the bpf()
// system call's map commands, with the walks built on them. No libbpf.
#pragma once

#include <stdint.h>

// Every instance pins its maps under this directory.
#define TARNTOOL_PIN_PREFIX "/sys/fs/bpf/pvo/tarn/"
#define TARNTOOL_PIN_PATH_SIZE 256
// The instance attribute map; one entry under the u32 key 0.
#define TARNTOOL_ATTR_MAP "__g_tarn_attr_map__"

// A map to open or create.
struct BPF_MAP_DESC {
    char pin_path[TARNTOOL_PIN_PATH_SIZE];  // empty for none
    char name[64];                          // at most 15 characters reach the kernel
    uint32_t type;
    uint32_t key_size;
    uint32_t value_size;
    uint32_t max_entries;
    uint32_t map_flags;
    uint32_t pin_mode;                      // 1 or 2: pin the map once created
};

// What the kernel tells of an open map (BPF_OBJ_GET_INFO_BY_FD).
struct BPF_MAP_INFO {
    uint32_t type;
    uint32_t id;
    uint32_t key_size;
    uint32_t value_size;
    uint32_t max_entries;
    uint32_t map_flags;
    char name[16];
};

// Opens map of instance; the descriptor, or a negative result with the
// error record set. Names that are empty, "." or ".." or that hold a '/'
// would point the path elsewhere in bpffs and are refused with -13.
int TARNTOOL_OpenMap(const char* instance, const char* map);
int TARNTOOL_GetAttr(const char* instance, void* value);
int TARNTOOL_SetAttr(const char* instance, const void* value);

// Object commands: the C library's syscall() result (a descriptor or 0,
// else -1 with errno set).
int BPF_ObjGet(const char* path);
int BPF_ObjPin(int fd, const char* path);
int BPF_MapOpenOrCreate(const BPF_MAP_DESC* desc);
int BPF_MapCreate(const char* path, uint32_t type, uint32_t key_size, uint32_t value_size,
                  uint32_t max_entries, uint32_t flags);

// Element commands: 0 (or the kernel's non-negative result), -errno, or -1
// for a bad argument.
int BPF_MapLookup(int fd, const void* key, void* value);
int BPF_MapUpdate(int fd, const void* key, const void* value, int flags);
int BPF_MapDelete(int fd, const void* key);
int BPF_MapGetNextKey(int fd, const void* key, void* next_key);
// Reads entries from the place from (NULL: the map's start) on into keys
// and values, which hold *count entries; *count becomes the number read
// and next the place to go on from. A hash map reads whole buckets, each
// under its lock, and its places are u32 bucket indexes. 0 while entries
// are left, -ENOENT when the read reached the map's end (the entries read
// are valid), -ENOSPC with none read when the next bucket does not fit,
// -EINVAL from a kernel without bucket reads, -ENOTSUPP (524) or
// -EOPNOTSUPP for a map kind without them; -1 for a bad argument. (Other
// kinds may read by next keys inside the kernel, with places of their own.)
int BPF_MapLookupBatch(int fd, const void* from, void* next, void* keys, void* values, uint32_t* count);
// 0 or -errno.
int BPF_MapGetInfo(int fd, BPF_MAP_INFO* info);

// Deletes every entry; returns the walk's final negative result.
int BPF_MapDeleteAll(int fd, void* key);
// Updates every existing key 0 .. count-1 with value.
void BPF_MapFillArray(int fd, uint32_t count, const void* value);

void BPF_CloseFd(int fd);
void BPF_SafeClose(int fd);
