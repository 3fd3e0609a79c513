/*
 * Tests for the PROXY protocol v2 code: building the 16-byte fixed part and the IPv4 address
 * block, recognising the signature, and the receive step that strips a header from the front of an
 * endpoint's read buffer before its receive hook runs. Small helpers build byte strings and load
 * them into an endpoint's read buffer, and a recording hook keeps a copy of each view it is given.
 * The receive step is first driven directly from a table of buffer states, then through
 * NETEND_Pump over a loopback TCP pair so that split reads, errors and oversized blocks are
 * tested. The last test sends a built header to a real nginx listener that has proxy_protocol
 * enabled.
 */
#include "proxy_v2.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "bpf_fixture.h"
#include "err_utl.h"
#include "loopback_tcp.h"
#include "netend_utl.h"
#include "nginx_peer.h"
#include "vclock_utl.h"
#include "wait_for.h"

using tarn_test::LoopbackTcpPair;
using tarn_test::MakeLoopbackTcpPair;

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in the order given, so Cat({a, b}) is a's bytes followed by b's.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Takes the bytes up to, but not including, the terminating NUL.
Bytes Text(const char* s) { return Bytes(s, s + strlen(s)); }

// The signature alone, PROXY2_SIG_LEN bytes long; every header built below starts with it.
const Bytes kSig(kProxy2Signature, kProxy2Signature + PROXY2_SIG_LEN);

// The 16 fixed bytes with the given family/transport byte and block length.
Bytes Fixed(uint8_t fam_proto, uint16_t block)
{
    // The version/command byte is fixed at 0x21, and the block length is big-endian: a block of 12
    // gives the bytes 0x00, 0x0C.
    return Cat({kSig, {0x21, fam_proto, (uint8_t)(block >> 8), (uint8_t)block}});
}

// A TCP over IPv4 header: 192.168.1.10:51000 -> 10.0.0.2:80.
const Bytes kAddrBlock = {192, 168, 1, 10, 10, 0, 0, 2, 0xC7, 0x38, 0x00, 0x50};
// 16 fixed bytes plus the 12-byte address block, so 28 bytes in all.
const Bytes kHeader = Cat({Fixed(0x11, 12), kAddrBlock});

// What the receive hook was shown, call by call.
std::vector<Bytes> g_hook_saw;
// The value RecordingHook returns, set by each case before the call.
int g_hook_result;

// Copies only the unread window [offset, offset + length) of the read buffer, so any bytes the
// receive step already stripped are not recorded.
int RecordingHook(NETEND* e)
{
    g_hook_saw.emplace_back(e->rbuf.data + e->rbuf.offset, e->rbuf.data + e->rbuf.offset + e->rbuf.length);
    return g_hook_result;
}

// The ASSERTs return from Fill only and not from the calling test. The empty check keeps memcpy
// from being passed the data pointer of an empty vector, which may be null.
void Fill(NETEND* e, const Bytes& bytes)
{
    ASSERT_TRUE(NETEND_TakeBuf(&e->rbuf));
    ASSERT_LE(bytes.size(), e->rbuf.capacity);
    if (!bytes.empty()) {
        memcpy(e->rbuf.data, bytes.data(), bytes.size());
    }
    e->rbuf.offset = 0;
    e->rbuf.length = bytes.size();
}

// The unread window of the read buffer, which is what a later read would return.
Bytes Buffered(const NETEND* e) { return Bytes(e->rbuf.data + e->rbuf.offset, e->rbuf.data + e->rbuf.offset + e->rbuf.length); }

}  // namespace

// ---- Building and recognising ----

TEST(Proxy2, BuiltBytesAreExact)
{
    uint8_t fixed[16];
    // The arguments after the buffer give the two nibbles of byte 12, the two nibbles of byte 13,
    // and then the length. Here (1, 1, 1, 12) gives 0x21, 0x11.
    PROXY2_BuildHeader(fixed, 1, 1, 1, 12);
    EXPECT_EQ(Bytes(fixed, fixed + 16), Fixed(0x11, 12));
    // Command 0 gives 0x20, family 2 with protocol 1 gives 0x21, and 0x0124 is split high byte
    // first.
    PROXY2_BuildHeader(fixed, 0, 2, 1, 0x0124);
    EXPECT_EQ(Bytes(fixed, fixed + 16), Cat({kSig, {0x20, 0x21, 0x01, 0x24}}));

    // In front of what the write buffer already holds, with the address
    // values stored as given (network order).
    NETEND e;
    NETEND_Init(&e);
    const Bytes request = Text("GET / HTTP/1.1\r\n\r\n");
    // The request is queued first, so the next call has to put the header in front of bytes that
    // are already waiting.
    ASSERT_EQ(_netend_write(&e, request.data(), (int)request.size(), 0), (int)request.size());
    // The destination address and port come first in the argument list, yet the block holds the
    // source pair first. The expected bytes below begin with 192.168.1.10.
    ASSERT_EQ(NETEND_AddProxyV2Header(&e, inet_addr("10.0.0.2"), inet_addr("192.168.1.10"), htons(80), htons(51000)), 0);
    const Bytes want = Cat({{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0x00,
                             0x0C, 0xC0, 0xA8, 0x01, 0x0A, 0x0A, 0x00, 0x00, 0x02, 0xC7, 0x38, 0x00, 0x50},
                            request});
    // Compares only the pending window of the write buffer, so the test does not depend on where
    // the buffer placed its offset.
    EXPECT_EQ(Bytes(e.wbuf.data + e.wbuf.offset, e.wbuf.data + e.wbuf.offset + e.wbuf.length), want);

    // An empty write buffer gets the header alone.
    NETEND f;
    NETEND_Init(&f);
    ASSERT_EQ(NETEND_AddProxyV2Header(&f, inet_addr("10.0.0.2"), inet_addr("192.168.1.10"), htons(80), htons(51000)), 0);
    EXPECT_EQ(Bytes(f.wbuf.data + f.wbuf.offset, f.wbuf.data + f.wbuf.offset + f.wbuf.length), kHeader);
    NETEND_FreeBuffers(&e);
    NETEND_FreeBuffers(&f);
}

TEST(Proxy2, IsHeaderNeedsTheWholeSignature)
{
    // Twelve bytes are enough. Trailing bytes, as in the full header on the next line, do not
    // matter.
    EXPECT_TRUE(PROXY2_IsHeader(kSig.data(), 12));
    EXPECT_TRUE(PROXY2_IsHeader(kHeader.data(), kHeader.size()));
    EXPECT_FALSE(PROXY2_IsHeader(kSig.data(), 11));
    EXPECT_FALSE(PROXY2_IsHeader(nullptr, 12));
    Bytes bad = kSig;
    // Changes only the last signature byte, so the check must cover all twelve bytes.
    bad[11] = 0x0B;
    EXPECT_FALSE(PROXY2_IsHeader(bad.data(), bad.size()));
}

// ---- The receive step ----

TEST(Proxy2, ReceiveStepCases)
{
    const Bytes request = Text("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    const Bytes tlv_block = Cat({kAddrBlock, {0x04, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}});
    struct Case {
        const char* what;
        uint8_t flags;          // before
        Bytes buffered;
        int hook_result;
        int rc;
        uint8_t flags_after;    // of the PROXY and pending bits
        Bytes left;             // in the buffer afterwards
        bool hook_called;
        bool addresses;         // the header's addresses were stored
    };
    // These three bits are the only ones compared after each call.
    const uint8_t kExpect = NETEND_F_PROXY_EXPECT;
    const uint8_t kDone = NETEND_F_PROXY_EXPECT | NETEND_F_PROXY_DONE;
    const uint8_t kPending = NETEND_F_RECV_PENDING;
    // An rc of 1 means wait for more bytes, 0 means accepted, and a negative rc ends the step. In
    // each negative case the buffer is left as it was, and the hook is not called.
    const Case cases[] = {
        {"nothing buffered", kExpect, {}, 0, 1, kExpect | kPending, {}, false, false},
        {"5 bytes of the signature", kExpect, Bytes(kSig.begin(), kSig.begin() + 5), 0, 1, kExpect | kPending,
         Bytes(kSig.begin(), kSig.begin() + 5), false, false},
        {"11 bytes of the signature", kExpect, Bytes(kSig.begin(), kSig.begin() + 11), 0, 1, kExpect | kPending,
         Bytes(kSig.begin(), kSig.begin() + 11), false, false},
        {"signature alone", kExpect, kSig, 0, 1, kExpect | kPending, kSig, false, false},
        {"fixed part without the block", kExpect, Fixed(0x11, 12), 0, 1, kExpect | kPending, Fixed(0x11, 12), false,
         false},
        {"exactly the header", kExpect, kHeader, 0, 0, kDone, {}, true, true},
        {"header and request in one read", kExpect, Cat({kHeader, request}), 0, 0, kDone, request, true, true},
        {"longer block with a TLV", kExpect, Cat({Fixed(0x11, 20), tlv_block, request}), 0, 0, kDone, request, true,
         true},
        {"IPv6", kExpect, Cat({Fixed(0x21, 36), Bytes(36, 0)}), 0, -7, kExpect | kPending,
         Cat({Fixed(0x21, 36), Bytes(36, 0)}), false, false},
        {"LOCAL without family", kExpect, Cat({Fixed(0x00, 12), kAddrBlock}), 0, -7, kExpect | kPending,
         Cat({Fixed(0x00, 12), kAddrBlock}), false, false},
        {"block of 8", kExpect, Cat({Fixed(0x11, 8), Bytes(8, 1)}), 0, -21, kExpect | kPending,
         Cat({Fixed(0x11, 8), Bytes(8, 1)}), false, false},
        {"plain request: the required header is missing", kExpect, request, 0, -32, kExpect | kPending, request, false,
         false},
        {"signature start then other bytes", kExpect, Text("\r\n\r\nX"), 0, -32, kExpect | kPending,
         Text("\r\n\r\nX"), false, false},
        {"one byte that is no signature", kExpect, Text("G"), 0, -32, kExpect | kPending, Text("G"), false, false},
        {"header already consumed", kDone, kHeader, 0, 0, kDone, kHeader, true, false},
        {"no header expected", 0, kHeader, 0, 0, 0, kHeader, true, false},
        {"hook wants more", 0, request, 1, 1, kPending, request, true, false},
        {"hook fails", kExpect, Cat({kHeader, request}), -5, -5, kDone, request, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NETEND e;
        NETEND_Init(&e);
        NETEND_SetRecvHook(&e, RecordingHook);
        // Cases that end with rc <= 0 start with the pending bit set, and cases with rc > 0 start
        // without it. A success must therefore clear an old mark, a wait must set a new one, and
        // an error leaves the bit set.
        e.flags = c.flags | (c.rc > 0 ? 0 : NETEND_F_RECV_PENDING);  // a pending mark from before is cleared
        Fill(&e, c.buffered);
        g_hook_saw.clear();
        g_hook_result = c.hook_result;

        EXPECT_EQ(PROXY2_OnRecv(&e), c.rc);
        // The expect bit is part of kDone, so this mask checks all three bits together.
        EXPECT_EQ(e.flags & (kDone | kPending), c.flags_after);
        EXPECT_EQ(Buffered(&e), c.left);
        ASSERT_EQ(g_hook_saw.size(), c.hook_called ? 1u : 0u);
        if (c.hook_called) {
            // The hook sees exactly the bytes that remain after the header was stripped, not the
            // header itself.
            EXPECT_EQ(g_hook_saw[0], c.left);
        }
        if (c.addresses) {
            EXPECT_EQ(e.proxy_src_addr, inet_addr("192.168.1.10"));
            EXPECT_EQ(e.proxy_dst_addr, inet_addr("10.0.0.2"));
            EXPECT_EQ(e.proxy_src_port, htons(51000));
            EXPECT_EQ(e.proxy_dst_port, htons(80));
        } else {
            // An unset destination address stands in for "no addresses stored", so only that one
            // field is checked here.
            EXPECT_EQ(e.proxy_dst_addr, 0u);
        }
        // Once the whole buffer has been consumed, the offset is expected to go back to 0.
        if (c.left.empty()) {
            EXPECT_EQ(e.rbuf.offset, 0u);
        }
        NETEND_FreeBuffers(&e);
    }
}

// Without a receive hook, the step still strips the header and reports success.
TEST(Proxy2, NoHookIsDone)
{
    NETEND e;
    NETEND_Init(&e);
    e.flags = NETEND_F_PROXY_EXPECT;
    Fill(&e, kHeader);
    EXPECT_EQ(PROXY2_OnRecv(&e), 0);
    EXPECT_EQ(e.rbuf.length, 0u);
    NETEND_FreeBuffers(&e);
}

// ---- Through the pump, over TCP ----

namespace {

// Fields are initialised in the order they are declared, so tcp exists before the constructor
// passes its accepted socket to e. After Release, e owns that descriptor and NETEND_Close closes
// it.
struct PumpedEnd {
    LoopbackTcpPair tcp = MakeLoopbackTcpPair();
    NETEND e;
    // Set as e's peer only so that the pump has one. Its buffers are freed in the destructor.
    NETEND peer;  // the other side, not chosen yet

    // Also clears what the recording hook saw and lets it accept.
    PumpedEnd()
    {
        g_hook_saw.clear();
        g_hook_result = 0;
        NETEND_Init(&e);
        NETEND_SetKind(&e, NETEND_KIND_FD);
        NETEND_SetFd(&e, tcp.accepted.Release());
        NETEND_Init(&peer);
        e.peer = &peer;
        e.flags |= NETEND_F_PROXY_EXPECT;
        NETEND_SetRecvHook(&e, RecordingHook);
    }
    ~PumpedEnd()
    {
        NETEND_Close(&e);
        NETEND_FreeBuffers(&e);
        NETEND_FreeBuffers(&peer);
    }
    // Sends bytes from the client and pumps one read of them.
    int Deliver(const Bytes& bytes)
    {
        EXPECT_TRUE(tarn_test::WriteAll(tcp.client.get(), bytes.data(), bytes.size()));
        // Waits until the accepted socket is readable, so the pump's single read sees the bytes
        // that were just written.
        pollfd pfd = {e.fd, POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, tarn_test::kDeadlineMs), 1);
        return NETEND_Pump(&e, EV_READ);
    }
    void Take(Bytes* out)
    {
        uint8_t buf[8192];
        int n = NETEND_Read(&e, buf, sizeof(buf));
        // A zero or negative read adds nothing.
        out->insert(out->end(), buf, buf + (n > 0 ? n : 0));
    }
};

}  // namespace

TEST(Proxy2, HeaderSplitFivePlusTwentyThreeWaitsThenStrips)
{
    PumpedEnd p;
    ASSERT_TRUE(p.tcp.client.get() >= 0 && p.e.fd >= 0);

    // After 5 of the 28 bytes the pump returns 0 and not an error, while the pending bit marks
    // that the header is incomplete.
    EXPECT_EQ(p.Deliver(Bytes(kHeader.begin(), kHeader.begin() + 5)), 0);
    EXPECT_TRUE(p.e.flags & NETEND_F_RECV_PENDING);
    EXPECT_TRUE(g_hook_saw.empty());
    uint8_t out[64];
    EXPECT_EQ(NETEND_Read(&p.e, out, sizeof(out)), 0);  // nothing may be taken yet
    NETEND other;
    NETEND_Init(&other);
    // Forwarding to another endpoint must not pull the partial header out either.
    EXPECT_EQ(NETEND_Forward(&p.e, &other, 8192), 0);  // nor pulled by the other side
    NETEND_FreeBuffers(&other);

    EXPECT_EQ(p.Deliver(Bytes(kHeader.begin() + 5, kHeader.end())), 0);
    EXPECT_TRUE(p.e.flags & NETEND_F_PROXY_DONE);
    EXPECT_FALSE(p.e.flags & NETEND_F_RECV_PENDING);
    EXPECT_EQ(p.e.proxy_src_addr, inet_addr("192.168.1.10"));
    EXPECT_EQ(p.e.proxy_dst_port, htons(80));
    EXPECT_EQ(p.e.rbuf.length, 0u);
    ASSERT_EQ(g_hook_saw.size(), 1u);
    // The hook still runs once the header completes, even though no bytes follow it.
    EXPECT_TRUE(g_hook_saw[0].empty());

    // Later bytes that look like a header are data.
    const Bytes data = Cat({kHeader, Text("GET")});
    // The expect bit remains set, but the done bit stops a second header from being stripped.
    EXPECT_EQ(p.Deliver(data), 0);
    Bytes got;
    p.Take(&got);
    EXPECT_EQ(got, data);
}

TEST(Proxy2, HeaderAndRequestInOneRead)
{
    PumpedEnd p;
    ASSERT_TRUE(p.tcp.client.get() >= 0 && p.e.fd >= 0);
    const Bytes request = Text("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(p.Deliver(Cat({kHeader, request})), 0);
    ASSERT_EQ(g_hook_saw.size(), 1u);
    EXPECT_EQ(g_hook_saw[0], request);
    Bytes got;
    p.Take(&got);
    EXPECT_EQ(got, request);
}

// An endpoint that requires a header ends a stream that begins otherwise,
// as soon as its first bytes tell; nothing of it is let go, and a header
// later in that stream is never read. Where no header is required, or once
// the one at the front was taken, header bytes are data like any other.
TEST(Proxy2, OnlyTheFrontOfTheStreamIsEverTakenForAHeader)
{
    const Bytes get = Text("GET / HTTP/1.1\r\n\r\n");
    struct Case {
        const char* what;
        bool expect;
        std::vector<Bytes> reads;
        int last_rc;        // of the pump after the last read
        Bytes taken;        // what may be taken from the endpoint
        bool addresses;     // the first header's addresses were stored
    };
    const Case kCases[] = {
        {"required, plain data first", true, {get}, -1, {}, false},
        {"required, a signature's start then other bytes", true, {Text("\r\nGE")}, -1, {}, false},
        {"required, plain data then a header", true, {Text("G"), kHeader}, -1, {}, false},
        {"required, a header, data, then another header", true, {kHeader, get, kHeader}, 0, Cat({get, kHeader}),
         true},
        {"not required: a header is data", false, {kHeader, get}, 0, Cat({kHeader, get}), false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        PumpedEnd p;
        ASSERT_TRUE(p.tcp.client.get() >= 0 && p.e.fd >= 0);
        if (!c.expect) {
            // With the expect bit cleared, the receive step leaves a leading header in the buffer
            // as data.
            p.e.flags &= (uint16_t)~NETEND_F_PROXY_EXPECT;
        }
        Bytes got;
        int rc = 0;
        for (const Bytes& r : c.reads) {
            // Stops at the first failing pump, so reads that come later in a case are never sent.
            if ((rc = p.Deliver(r)) < 0) {
                break;
            }
            p.Take(&got);
        }
        EXPECT_EQ(rc, c.last_rc);
        EXPECT_EQ(got, c.taken);
        // A nonzero destination address shows that the first header's addresses were stored.
        EXPECT_EQ(p.e.proxy_dst_addr != 0, c.addresses);
        if (rc < 0) {
            EXPECT_TRUE(g_hook_saw.empty());
            // The pump itself returns -1, while the error code keeps the value the receive step
            // gave for a missing signature.
            EXPECT_EQ(ERR_GetCode(), -32);
        }
    }
}

// A header whose block can never fit the read buffer ends the endpoint
// once the buffer is full, instead of waiting for ever.
TEST(Proxy2, HeaderLargerThanTheBufferEndsTheEndpoint)
{
    PumpedEnd p;
    ASSERT_TRUE(p.tcp.client.get() >= 0 && p.e.fd >= 0);
    // The fixed part claims a block of 0xFFFF bytes, and 9000 bytes follow it. Unless the buffer
    // can hold the whole block, the header can never complete.
    const Bytes huge = Cat({Fixed(0x11, 0xFFFF), Bytes(9000, 7)});
    ASSERT_TRUE(tarn_test::WriteAll(p.tcp.client.get(), huge.data(), huge.size()));
    int rc = 0;
    // At most 100 pumps are made, so a pump that keeps waiting fails the expectation below instead
    // of hanging the test.
    for (int i = 0; i < 100 && rc == 0; i++) {
        pollfd pfd = {p.e.fd, POLLIN, 0};
        poll(&pfd, 1, tarn_test::kDeadlineMs);
        rc = NETEND_Pump(&p.e, EV_READ);
    }
    EXPECT_EQ(rc, -15);
    EXPECT_TRUE(g_hook_saw.empty());
}

TEST(Proxy2, ReceiveStepErrorEndsThePump)
{
    PumpedEnd p;
    ASSERT_TRUE(p.tcp.client.get() >= 0 && p.e.fd >= 0);
    // The receive step returns -7 for this IPv6 header, but the pump reports -1.
    EXPECT_EQ(p.Deliver(Cat({Fixed(0x21, 36), Bytes(36, 0)})), -1);
}

// ---- A real PROXY v2 peer ----

TEST(Proxy2, NginxWithProxyProtocolReportsTheClientAddress)
{
    TARN_REQUIRE(tarn_test::NginxUnavailableReason());
    // The location returns the four proxy_protocol variables, so the response body shows which
    // addresses nginx took from the header.
    tarn_test::NginxPeer nginx("proxy_protocol",
                               "location / { return 200 \"$proxy_protocol_addr $proxy_protocol_port "
                               "$proxy_protocol_server_addr $proxy_protocol_server_port\\n\"; }");
    ASSERT_TRUE(nginx.ok()) << nginx.error();

    NETEND e;
    NETEND_Init(&e);
    ASSERT_EQ(NETEND_SetKind(&e, NETEND_KIND_FD), 0);
    int fd = tarn_test::ConnectLoopback(nginx.port());
    ASSERT_GE(fd, 0);
    NETEND_SetFd(&e, fd);
    const Bytes request = Text("GET / HTTP/1.0\r\nHost: tarn\r\n\r\n");
    // The request is queued before the header is added, which tests that the header is placed in
    // front of it on a real connection.
    ASSERT_EQ(_netend_write(&e, request.data(), (int)request.size(), 0), (int)request.size());
    ASSERT_EQ(NETEND_AddProxyV2Header(&e, inet_addr("10.9.8.7"), inet_addr("192.0.2.10"), htons(443), htons(40001)), 0);
    // Flushes until the whole send length has been written, since one flush may write only part of
    // it.
    while (NETEND_GetSendLen(&e) > 0) {
        ASSERT_GE(NETEND_Flush(&e), 0);
    }
    // The request is HTTP/1.0, so nginx closes the connection after the response, and
    // ReadUntilClosed returns.
    std::string response = tarn_test::ReadUntilClosed(fd);
    EXPECT_NE(response.find(" 200 "), std::string::npos) << response;
    EXPECT_NE(response.find("\r\n\r\n192.0.2.10 40001 10.9.8.7 443\n"), std::string::npos) << response;
    NETEND_Close(&e);
    NETEND_FreeBuffers(&e);

    // Without the header the same listener answers nothing.
    tarn_test::ScopedFd plain(tarn_test::ConnectLoopback(nginx.port()));
    ASSERT_TRUE(tarn_test::WriteAll(plain.get(), request.data(), request.size()));
    // The same request without a header gets an empty reply: the connection closes with no
    // response at all.
    EXPECT_EQ(tarn_test::ReadUntilClosed(plain.get()), "");
}
