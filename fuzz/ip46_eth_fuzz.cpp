// Link and IP header location over frames from the network, in a buffer of
// exactly their length: the parsed header must lie inside the frame, the
// IP header must be found only where all of it is present, and the 802.3
// rewrite must keep its result inside the frame.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "ip46_utl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> frame(data, data + size);
    int len = (int)frame.size();
    ETH_HDR_INFO info;
    if (IP46_ParseEthHeader(frame.data(), len, &info) == 0 && info.hdr_len > len) {
        abort();
    }
    for (int mode = 0; mode < 3; mode++) {
        IP_HDR_REF ref;
        if (IP46_GetIPHeader(&ref, frame.data(), len, mode) != 0) {
            continue;
        }
        int off = (int)(ref.hdr - frame.data());
        int need = ref.ethertype == 0x0800 ? 4 * (ref.hdr[0] & 0x0F) : 40;
        if (off < 0 || off + need > len || need < 20) {
            abort();
        }
    }
    uint8_t* out = nullptr;
    int out_len = 0;
    if (IP46_NormEthHeader(frame.data(), len, &out, &out_len) == 0 &&
        (out < frame.data() || out + out_len != frame.data() + len || out_len < 14)) {
        abort();
    }
    IP46_CksumSub(IP46_CksumAdd(0, data, (int)size), data, (int)size);
    return 0;
}
