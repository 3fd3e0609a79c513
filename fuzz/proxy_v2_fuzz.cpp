// Drives the PROXY v2 receive step of an endpoint with fuzzed streams cut
// into fuzzed reads, the way the pump feeds it: each read lands at the end
// of the read buffer, the step runs, and whatever it lets go is taken. The
// outcome must not depend on how the stream was cut: it must match a
// model that looks at the whole stream at once.
//
// Input: byte 0 = flags (bit 0: a header is expected; bit 1: the receive
// hook waits until 4 bytes are buffered), byte 1 = seed of the read
// sizes, then the stream.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "netend_utl.h"
#include "proxy_v2.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Check(bool ok)
{
    if (!ok) {
        abort();
    }
}

int WaitForFour(NETEND* e) { return e->rbuf.length < 4 ? 1 : 0; }

struct Outcome {
    int error = 0;       // a negative result of the step
    Bytes passed;        // bytes let go (taken, plus what the hook still holds)
};

// The whole stream at once: a header is stripped only when the stream
// starts with a complete, valid one; a stream that must start with one and
// begins otherwise fails, and none of it is let go.
Outcome Model(const Bytes& s, bool expect)
{
    Outcome out;
    if (!expect) {
        out.passed = s;
        return out;
    }
    const size_t n = s.size();
    if (n == 0) {
        return out;
    }
    const size_t sig_n = n < PROXY2_SIG_LEN ? n : PROXY2_SIG_LEN;
    if (memcmp(s.data(), kProxy2Signature, sig_n) != 0) {
        out.error = -32;  // the required header is missing
        return out;
    }
    if (n < PROXY2_FIXED_LEN) {
        return out;  // still waiting
    }
    const size_t block = (size_t)s[14] << 8 | s[15];
    if (n < PROXY2_FIXED_LEN + block) {
        return out;
    }
    if (s[13] != 0x11) {
        out.error = -7;
    } else if (block < PROXY2_IPV4_ADDR_LEN) {
        out.error = -21;
    } else {
        out.passed.assign(s.begin() + (long)(PROXY2_FIXED_LEN + block), s.end());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 20000) {
        return 0;
    }
    const bool expect = data[0] & 1;
    const bool hook_waits = data[0] & 2;
    const uint8_t seed = data[1];
    const Bytes stream(data + 2, data + size);

    NETEND e;
    NETEND_Init(&e);
    if (expect) {
        e.flags |= NETEND_F_PROXY_EXPECT;
    }
    if (hook_waits) {
        NETEND_SetRecvHook(&e, WaitForFour);
    }

    Outcome got;
    size_t fed = 0;
    for (unsigned k = 1; fed < stream.size(); k++) {
        int room = NETEND_ReserveRecv(&e);
        if (room == 0) {
            break;  // full while the step waits: the pump ends here (-15)
        }
        size_t cut = 1 + (size_t)(seed * k * 37u + k) % 700;
        size_t n = cut < (size_t)room ? cut : (size_t)room;
        n = n < stream.size() - fed ? n : stream.size() - fed;
        memcpy(e.rbuf.data + e.rbuf.offset + e.rbuf.length, stream.data() + fed, n);
        e.rbuf.length += n;
        fed += n;
        int rc = PROXY2_OnRecv(&e);
        if (rc < 0) {
            got.error = rc;
            break;
        }
        uint8_t taken[8192];
        int t;
        while ((t = NETEND_Read(&e, taken, sizeof(taken))) > 0) {
            got.passed.insert(got.passed.end(), taken, taken + t);
        }
        Check(rc == 0 || (e.flags & NETEND_F_RECV_PENDING));
    }
    // Bytes the hook still waits on count as let go; bytes of a header that
    // is not complete yet do not.
    const bool header_waits = (e.flags & NETEND_F_PROXY_EXPECT) && !(e.flags & NETEND_F_PROXY_DONE);
    if (got.error == 0 && !header_waits) {
        got.passed.insert(got.passed.end(), e.rbuf.data + e.rbuf.offset, e.rbuf.data + e.rbuf.offset + e.rbuf.length);
    }

    const Outcome want = Model(Bytes(stream.begin(), stream.begin() + (long)fed), expect);
    Check(got.error == want.error);
    Check(got.passed == want.passed);
    if (want.error == 0 && expect && (e.flags & NETEND_F_PROXY_DONE)) {
        Check(memcmp(&e.proxy_src_addr, stream.data() + 16, 4) == 0);
        Check(memcmp(&e.proxy_dst_port, stream.data() + 26, 2) == 0);
    }
    NETEND_FreeBuffers(&e);
    return 0;
}
