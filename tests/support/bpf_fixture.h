// Real kernel BPF maps for tests: each BpfInstance is one gateway instance
// with a unique name, whose maps are created and pinned at
// /sys/fs/bpf/pvo/tarn/<instance>/maps/<name> the way the data plane pins
// them, and removed again when the instance goes away. Element access here
// uses the bpf() system call directly, independent of the code under test.
#pragma once

#include <gtest/gtest.h>

#include <linux/bpf.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace tarn_test {

// True when the run asks privileged tests to fail instead of skipping
// (scripts/test sets TARN_REQUIRE_PRIVILEGED=1 on machines that can run them).
bool PrivilegedRequired();

// Empty when the test runs as root; otherwise the reason it cannot.
std::string RootUnavailableReason();

// Empty when BPF maps can be created and pinned here (bpffs is mounted at
// /sys/fs/bpf first when it is not); otherwise the reason they cannot.
std::string BpfUnavailableReason();

using Bytes = std::vector<uint8_t>;

class BpfInstance {
public:
    BpfInstance();
    ~BpfInstance();
    BpfInstance(const BpfInstance&) = delete;
    BpfInstance& operator=(const BpfInstance&) = delete;

    const std::string& name() const { return name_; }
    std::string PinPath(const std::string& map) const;

    // Creates and pins a map; returns its descriptor (kept until the
    // instance goes away) or -errno.
    int CreateMap(const std::string& map, uint32_t type, uint32_t key_size, uint32_t value_size,
                  uint32_t max_entries, uint32_t map_flags = 0);
    int Fd(const std::string& map) const;

    int Lookup(const std::string& map, const void* key, void* value) const;
    int Update(const std::string& map, const void* key, const void* value, uint64_t flags = 0) const;
    int Delete(const std::string& map, const void* key) const;

    // Every key of the map, in the kernel's walk order.
    std::vector<Bytes> Keys(const std::string& map) const;
    // The value under key (empty when the lookup fails). A per-CPU map's
    // lookup gives every possible CPU's value, each padded to 8 bytes.
    Bytes Value(const std::string& map, const void* key) const;
    // Every entry as hex key -> hex value, in key order whatever the map's
    // walk order.
    std::map<std::string, std::string> Entries(const std::string& map) const;

private:
    struct MapInfo {
        int fd;
        uint32_t key_size;
        uint32_t value_size;   // what one lookup writes
    };
    std::string name_;
    std::map<std::string, MapInfo> maps_;
};

// Raw bpf() element commands, returning 0 or -errno.
int BpfLookup(int fd, const void* key, void* value);
int BpfUpdate(int fd, const void* key, const void* value, uint64_t flags);
int BpfDelete(int fd, const void* key);
int BpfNextKey(int fd, const void* key, void* next);

std::string Hex(const void* data, size_t len);
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

}  // namespace tarn_test

// Skips the test with the reason, or fails it when privileged tests are required.
#define TARN_REQUIRE(reason_expr)                                   \
    do {                                                            \
        std::string tarn_why_ = (reason_expr);                      \
        if (!tarn_why_.empty()) {                                   \
            if (tarn_test::PrivilegedRequired()) {                  \
                FAIL() << "required but unavailable: " << tarn_why_; \
            }                                                       \
            GTEST_SKIP() << tarn_why_;                              \
        }                                                           \
    } while (0)

#define TARN_REQUIRE_BPF() TARN_REQUIRE(tarn_test::BpfUnavailableReason())
#define TARN_REQUIRE_ROOT() TARN_REQUIRE(tarn_test::RootUnavailableReason())
