// The frame every tool's handlers share: open a module's pinned map of one
// gateway instance (checking that its kind and layout are ones the tool can
// read and write), read a record, write it, and walk every entry.
//
// A tool describes each map it uses once, as constant data:
//
//     constexpr TOOL_MAP kPpsMap = {"g_tarn_pps_limit_cfg", sizeof(uint32_t),
//                                   sizeof(PPS_LIMIT_CFG), TOOL_KINDS_RECORD};
//
// and a handler, after parsing its options, does:
//
//     TOOL_FD map(TOOL_OpenMap(instance, kPpsMap));
//     if (map.fd < 0) return map.fd;           // error record already printed
//     PPS_LIMIT_CFG cfg;                       // all zero until first written
//     int rc = TOOL_ReadSingle(map.fd, kPpsMap, &cfg);
//     if (rc != 0) return rc;                  // "Can't get config\n": write nothing
//     ...                                      // change cfg
//     return TOOL_Write(map.fd, &key, &cfg);   // prints "Can't update map\n"
//
// Results follow the base library: 0 or a negative code; a negative result
// of a handler is the program's exit status.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "getopt2_utl.h"

// The instance option that every command carries as its first record; its
// help text is "instance name" except where a tool's command says otherwise.
constexpr GETOPT2_OPT TOOL_InstanceOpt(const char** instance, const char* help = "instance name")
{
    return {'O', 'n', "instance", GETOPT2_V_STRING, instance, help, 0};
}

// Parses a handler's words into its option records. On failure prints the
// usage on standard output and returns -1; the parse message stays in the
// thread's error record.
int TOOL_ParseOptions(int argc, char** argv, GETOPT2_OPT* opts);

struct TOOL_MAP;

// For a command whose only option is the instance: parses it (usage and -1
// on failure), then opens map with TOOL_OpenMap (error record and the
// open's result on failure). Returns the descriptor.
int TOOL_ParseAndOpen(int argc, char** argv, const TOOL_MAP& map);

// Map kinds as the kernel numbers them (BPF_MAP_TYPE_*).
enum : uint32_t {
    TOOL_MAP_HASH = 1,        // exact keys, present once written
    TOOL_MAP_ARRAY = 2,       // u32 indexes, every entry present (zero until written)
    TOOL_MAP_LPM_TRIE = 11,   // longest prefix of a key led by its length in bits
};

// A set of map kinds, one bit per kind number.
constexpr uint64_t TOOL_Kind(uint32_t kind) { return 1ull << kind; }

// The kinds a map may have. The data plane chooses the kind; a tool
// refuses only one whose entries it cannot work with:
// - one record under key 0, read and replaced but never deleted: an array
//   or a hash (where the record is missing until the first write);
constexpr uint64_t TOOL_KINDS_RECORD = TOOL_Kind(TOOL_MAP_HASH) | TOOL_Kind(TOOL_MAP_ARRAY);
// - entries that the tool adds and deletes by exact key and lists: a hash
//   (an array holds every index for good, so nothing could be deleted and
//   a listing would show every slot);
constexpr uint64_t TOOL_KINDS_ENTRIES = TOOL_Kind(TOOL_MAP_HASH);
// - keys led by a prefix length, matched by the longest prefix: an LPM trie.
constexpr uint64_t TOOL_KINDS_PREFIX = TOOL_Kind(TOOL_MAP_LPM_TRIE);

// The longest key a walk takes: the kernel's limit for a hash key.
constexpr uint32_t TOOL_KEY_MAX = 512;

// One map of a module, as the tool lays out its key and value.
struct TOOL_MAP {
    const char* name;      // map name under the instance, e.g. "g_tarn_dscp_cfg"
    uint32_t key_size;     // bytes of the tool's key record
    uint32_t value_size;   // bytes of the tool's value record
    uint64_t kinds;        // TOOL_KINDS_*: the kinds the tool works on
};

// Owns a map descriptor inside one handler; closes it on every return.
struct TOOL_FD {
    int fd;
    explicit TOOL_FD(int descriptor) : fd(descriptor) {}
    ~TOOL_FD();
    TOOL_FD(const TOOL_FD&) = delete;
    TOOL_FD& operator=(const TOOL_FD&) = delete;
};

// Opens map of instance and checks it: it must not be per-CPU (its lookups
// would return one value per CPU into a buffer sized for one), its kind
// must be one of map.kinds (a rule written into a hash where the data plane
// looks for a longest prefix, say, would never match; a queue or a program
// array holds no keyed records at all), and its key and value sizes must
// be the tool's. Returns the descriptor; on any failure prints the error
// record on standard error and returns the negative result, which the
// handler returns as it is. A map that does not fit gives -32 and is
// neither read nor written.
int TOOL_OpenMap(const char* instance, const TOOL_MAP& map);

// Reads the one record under key into value (map.value_size bytes), to show
// it or to change and write it back. A missing entry (-2) is a record not
// written yet, which reads as all zero: an array's entries are zero until
// written, and a hash holds none until then, so both show and change the
// same. The result is then 0. Any other failure is returned as it is,
// value zeroed: the caller reports it, fails, and writes nothing.
int TOOL_ReadRecord(int fd, const TOOL_MAP& map, const void* key, void* value);

// TOOL_ReadRecord of the single record of a map that holds one (under key
// u32 0: a configuration, an access list, its counters). A failure prints
// the failure text on standard error and is returned.
int TOOL_ReadSingle(int fd, const TOOL_MAP& map, void* value, const char* failure = "Can't get config\n");

// Writes key = value with flags 0 (create or replace). A failure prints
// "Can't update map\n" on standard error and is returned.
int TOOL_Write(int fd, const void* key, const void* value);

// Called for each entry of a walk; a non-zero result ends the walk and is
// returned by TOOL_Walk.
typedef int (*TOOL_WALK_FUNC)(const void* key, const void* value, void* user);

// Walks the map in the kernel's key order and calls fn with each entry, in
// the caller's key buffer (map.key_size bytes, at most TOOL_KEY_MAX) and
// value buffer (map.value_size bytes). The data plane may change the map
// while it is walked; no entry is listed twice, every entry there the
// whole walk is listed once, and no key is shown with a value that is not
// its own.
//
// A hash (or LRU hash) whose records are the layout's is read a whole
// bucket at a time, each bucket under its lock: the kernel moves a key
// that is written to the head of its bucket, which no walk by next keys
// can follow. Its order is that of the next keys for a map that does not
// change (buckets in turn, each from its head). Where the kernel cannot
// read it so (before the first entry is shown), and for every other kind,
// the walk goes by next keys: first key, then each following key, and a
// lookup of each:
// - a key deleted between the request for it and its lookup is skipped;
// - the kernel answers a request for the key after one that is gone with
//   the map's first key (which would list the entries before it again):
//   each request is checked by a read of the first key, which must not
//   change around it, and the walk goes on after the last key it showed
//   that is still there (it remembers the keys it showed);
// - in a map of a prefix kind (the layout's kinds hold TOOL_MAP_LPM_TRIE)
//   the lookup of a key that went finds the longest prefix still there
//   that covers it: the key is asked after between two lookups, which must
//   agree (a few tries).
// Commands per entry of a map that does not change: 3 (4 in a prefix
// trie); a hash read by buckets takes its kind and one read per 64
// entries or so. What no bpf() map command can tell apart in a walk by
// next keys: a hash key written while the walk stands next to it in its
// bucket (on a kernel without bucket reads); a trie key deleted, added
// again and deleted again around its two lookups is shown with a covering
// prefix's value (no lookup says whether it matched the key itself); a
// first key that changes at each of 8 reads in a row is taken as last
// read. Ends quietly with 0 when a next-key request fails (end of the map
// or an error); a lookup or a bucket read that fails for another reason
// ends the walk with its negative result, as does -ENOMEM when the keys
// shown or a bucket read's entries cannot be held.
int TOOL_Walk(int fd, const TOOL_MAP& map, void* key, void* value, TOOL_WALK_FUNC fn, void* user);
