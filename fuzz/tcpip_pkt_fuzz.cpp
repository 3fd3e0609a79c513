// Header location and the IPv6 extension walk over arbitrary frames. The
// first input byte chooses how the frame is cut into packet-buffer blocks;
// the rest is the frame, kept in a buffer of exactly its length. A header
// found must lie wholly inside the frame, the option and text helpers must
// stay inside the header, and the walk must end inside the data and leave
// the bytes as they were.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "tcpip_pkt.h"

namespace {

// The frame in blocks of piece bytes, each over a cluster of its own.
MBUF* _blocks(const uint8_t* data, size_t size, uint32_t piece)
{
    MBUF* m = MBUF_Create(0, 0);
    if (!m) {
        return nullptr;
    }
    MBUF_CutHead(m, 0);
    for (size_t at = 0; at < size; at += piece) {
        uint32_t n = (uint32_t)(size - at < piece ? size - at : piece);
        MBUF_CLUSTER* c = _MBUF_NewCluster();
        if (!c) {
            break;
        }
        memcpy(c->data + (MBUF_CLUSTER_SIZE - n), data + at, n);
        if (MBUF_AddCluster(m, c, MBUF_CLUSTER_SIZE - n, n) != 0) {
            _MBUF_FreeCluster(c);
            break;
        }
    }
    return m;
}

void _check_tcp(const tcphdr* t, const uint8_t* frame, size_t size)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(t);
    if (t->doff < 5 || p < frame || p + t->doff * 4 > frame + size) {
        abort();
    }
    TCP_OPT_INFO info;
    TCP_GetOptions(t, &info);
    char text[600];
    if (TCP_Options2Json(t, text, sizeof(text)) >= (int)sizeof(text)) {
        abort();
    }
    TCP_Head2Json(t, text, sizeof(text));
    char hex[2 * 60 + 1];
    TCP_Head2Hex(t, hex);
    char flags[9];
    TCP_FlagsToString(p[13], flags);
}

void _walk(const uint8_t* frame, size_t size, uint32_t piece, uint32_t offset, uint8_t proto)
{
    MBUF* m = _blocks(frame, size, piece);
    if (!m) {
        return;
    }
    if (IP6_GetUpperLayer(m, &offset, &proto) == 0 && offset > m->length) {
        abort();
    }
    std::vector<uint8_t> after(m->length + 1);
    if (m->length != size || MBUF_CopyFromMbufToBuf(m, 0, m->length, after.data()) != 0 ||
        (size && memcmp(after.data(), frame, size) != 0)) {
        abort();
    }
    MBUF_Destroy(m);
}

// The headers are structures: a frame is looked at through one where it
// lies aligned for them, as a receive buffer lays its packets out. Returns
// the frame copied so that the byte at offset comes 4-byte aligned.
uint8_t* _aligned_at(std::unique_ptr<uint8_t[]>* owner, const uint8_t* frame, size_t size, size_t offset)
{
    owner->reset(new uint8_t[size + 4]);
    uint8_t* copy = owner->get() + (4 - offset % 4) % 4;
    memcpy(copy, frame, size);
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192) {
        return 0;
    }
    uint32_t piece = data[0] & 0x80 ? MBUF_CLUSTER_SIZE : 1u + (data[0] & 0x7F);
    size--;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[size ? size : 1]);
    memcpy(frame.get(), data + 1, size);

    std::unique_ptr<uint8_t[]> aligned;
    for (int mode = 0; mode <= 4; mode++) {
        if (iphdr* found = IP_GetHeader(frame.get(), (uint32_t)size, mode)) {
            uint8_t* f = _aligned_at(&aligned, frame.get(), size, (size_t)((uint8_t*)found - frame.get()));
            iphdr* ip = IP_GetHeader(f, (uint32_t)size, mode);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(ip);
            if (!ip || ip->ihl < 5 || p + ip->ihl * 4 > f + size) {
                abort();
            }
            IP_HeaderChecksum(ip);
        }
        if (tcphdr* found = TCP_GetHeader(frame.get(), (uint32_t)size, mode)) {
            uint8_t* f = _aligned_at(&aligned, frame.get(), size, (size_t)((uint8_t*)found - frame.get()));
            tcphdr* t = TCP_GetHeader(f, (uint32_t)size, mode);
            if (!t) {
                abort();
            }
            _check_tcp(t, f, size);
        }
    }
    IP_Checksum(frame.get(), (uint32_t)size);
    _walk(frame.get(), size, piece, 0, 0);
    _walk(frame.get(), size, piece, 40, 41);
    return 0;
}
