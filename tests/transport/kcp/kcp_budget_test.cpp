// The budgets of what a peer can make a KCP service hold, through the real
// UDP driver on loopback. For each kind of state (conversations, SYN
// cookies, segments received out of order, in order but not read, the
// fragments of a message that never completes, segments sent to a peer
// that never acknowledges) a filler pushes it to the limit of one budget:
// its conversation's, its address and port's, its address's (three ports)
// or the context's. The service holds no more than that budget, and a
// genuine client from another address connects beside it and moves 1 MiB.
//
// The filler completes its handshakes honestly, as the genuine client
// does, then writes its datagrams by hand from the same sockets and never
// reads again: what the service sends it is never acknowledged.
//
// Beside the table, fillers from several addresses share the context's
// budgets: each address below its share gets up to it, from the
// conversations of the addresses over theirs that were idle, or held up by
// their peers, for the stall time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "kcp_udp_driver.h"
#include "kcp_wire.h"
#include "loopback_tcp.h"
#include "smap_hash.h"
#include "socket_utl.h"
#include "vclock_utl.h"

using namespace tarn_test;

namespace {

constexpr uint64_t kService = 9000;
constexpr uint32_t kTickMs = 10;  // keepalives after 1.3 to 2.6 quiet s, death after 20 s
constexpr int kWaitMs = 30000;    // bounds a failure only
constexpr uint32_t kWindow = 128;
constexpr uint64_t kUnit = 1360 + sizeof(KCP_SEG);  // a full segment at the default mtu
constexpr uint64_t kReceiving = kWindow * kUnit;     // a conversation's budgets
constexpr uint64_t kSending = 2 * kWindow * kUnit;
// The filler's segments are longer than the mss: none is taken beyond a
// shared budget (a conversation that holds nothing in order may take one
// of at most its mss).
constexpr size_t kSegBytes = 8000;
constexpr uint64_t kSegCost = kSegBytes + sizeof(KCP_SEG);
constexpr int kRounds = 30;  // segments to each filler conversation: beyond its own budget
constexpr uint64_t kMove = 1 << 20;

uint32_t Loopback(uint32_t last) { return htonl(0x7f000000u | last); }
const uint32_t kFillerAddr = Loopback(2), kGenuineAddr = Loopback(9);

enum class Kind { kConversations, kCookies, kOutOfOrder, kInOrder, kFragments, kSending };
enum class Scope { kConversation, kPeer, kHost, kContext };

// The service's engines' clock: the time-stamp counter's, which a test
// moves ahead by the stall time in one step (the driver's ticks keep their
// own pace).
uint32_t g_ahead_ms;
uint32_t ServiceClock() { return (uint32_t)(VCLOCK_ReadTsc() / g_tsc_per_ms) + g_ahead_ms; }

// The service: conversations of a stream (of messages for the fragments
// rows) with a window of 128; one that ends is closed. The genuine client's
// is kept for the test to read and write.
bool g_messages;
KCPCB* g_genuine;
int g_ended;

void ServiceEvent(uint64_t, KCPCB* k, uint32_t events)
{
    if (events & KCP_EV_ERROR) {
        g_genuine = g_genuine == k ? nullptr : g_genuine;
        g_ended++;
        KCP_Close(k);
    }
}

void Settings(KCPCB* k, bool messages)
{
    KCP_SetWndSize(k, kWindow, kWindow);
    if (!messages) {
        KCP_SetStreamMode(k);
    }
    KCP_SetNodelay(k, 1, 10, 2, 1);
}

int Accept(KCPCB* k, int what, KCP_HANDSHAKE_INFO*)
{
    if (what == 0) {
        Settings(k, g_messages);
        KCP_SetStateCallback(k, nullptr);
        KCP_SetEventCallback(k, ServiceEvent);
        KCP_SetEvents(k, 0);
        if (KCP_GetSrcAddr(k) == kGenuineAddr) {
            g_genuine = k;
        }
    }
    return 0;
}

// A client context on its own socket of addr.
std::unique_ptr<KcpUdpDriver> ClientDriver(uint32_t addr)
{
    return std::make_unique<KcpUdpDriver>(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), addr, 0, kTickMs);
}

// One of the filler's conversations: the ids, its socket, and the next
// segment number it writes.
struct FillerConv {
    KcpUdpDriver* drv;
    KCPCB* client;
    uint32_t sn = 0;
};

// The service on its driver, its clients, and the filler's conversations.
class KcpService : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_genuine = nullptr;
        g_ended = 0;
        g_ahead_ms = 0;
        g_messages = Messages();
        ASSERT_TRUE(srv_.ok());
        KCPCTX_SetClock(srv_.ctx(), ServiceClock);
        KCPCB* l = KCP_OpenListen(srv_.ctx(), kService, nullptr);
        ASSERT_NE(l, nullptr);
        KCP_SetStateCallback(l, Accept);
    }

    // Whether the service's conversations carry messages (else a stream).
    virtual bool Messages() const { return false; }

    // The service's conversation with client c, or NULL.
    KCPCB* ServiceConvOf(KCPCB* c)
    {
        KCPCTX* ctx = srv_.ctx();
        for (int i = KCPCTX_NextIndex(ctx, -1); i >= 0; i = KCPCTX_NextIndex(ctx, i)) {
            KCPCB* k = KCPCTX_KcpAtIndex(ctx, i);
            if (k && KCP_GetPeerConv(k) == KCP_GetConv(c)) {
                return k;
            }
        }
        return nullptr;
    }

    // Opens a conversation from drv to the service, honestly: true once the
    // service made it, false once it refused it (the client was reset).
    bool Open(KcpUdpDriver& drv, KCPCB** out)
    {
        KCPCB* c = KCP_OpenClient(drv.ctx(), nullptr);
        *out = c;
        if (!c) {
            return false;
        }
        Settings(c, g_messages);
        drv.Aim(c, srv_);
        EXPECT_EQ(KCP_Connect(c, kService), 0);
        const bool done = PumpUntil(
            {&srv_, &drv}, [&] { return KCP_GetState(c) == KCP_STATE_IDLE || ServiceConvOf(c); }, kWaitMs);
        EXPECT_TRUE(done) << "no answer to the handshake";
        return KCP_GetState(c) == KCP_STATE_ESTABLISHED && ServiceConvOf(c);
    }

    void AddFillerPorts(int n, uint32_t addr = kFillerAddr)
    {
        for (int i = 0; i < n; i++) {
            ports_.push_back(ClientDriver(addr));
            ASSERT_TRUE(ports_.back()->ok());
        }
    }

    // Each filler port (from first_port on) opens n conversations; how many
    // the service took.
    int OpenFillers(int per_port, size_t first_port = 0)
    {
        int taken = 0;
        for (size_t at = first_port; at < ports_.size(); at++) {
            for (int i = 0; i < per_port; i++) {
                KCPCB* c = nullptr;
                if (Open(*ports_[at], &c)) {
                    convs_.push_back({ports_[at].get(), c});
                    taken++;
                }
            }
        }
        return taken;
    }

    // A datagram from the filler's conversation, written by hand.
    void SendAs(const FillerConv& f, KcpUnitFields u)
    {
        u.dst = KCP_GetPeerConv(f.client);
        u.src = KCP_GetConv(f.client);
        const std::string d = KcpUnit(u);
        Socket_SendTo(f.drv->fd(), d.data(), (int)d.size(), srv_.addr(), srv_.port());
    }

    // Pumps the service until it read n more datagrams than before.
    void Read(uint64_t before, uint64_t n)
    {
        ASSERT_TRUE(PumpUntil({&srv_}, [&] { return srv_.counts().in >= before + n; }, kWaitMs))
            << "the service read " << srv_.counts().in - before << " of " << n;
    }

    // The service's conversations with the filler (any conversation of an
    // address but the genuine client's, when addr is 0).
    std::vector<KCPCB*> FillerConvs(uint32_t addr = kFillerAddr)
    {
        std::vector<KCPCB*> out;
        KCPCTX* ctx = srv_.ctx();
        for (int i = KCPCTX_NextIndex(ctx, -1); i >= 0; i = KCPCTX_NextIndex(ctx, i)) {
            KCPCB* k = KCPCTX_KcpAtIndex(ctx, i);
            if (k && KCP_GetState(k) != KCP_STATE_LISTEN
                && (addr ? KCP_GetSrcAddr(k) == addr : KCP_GetSrcAddr(k) != kGenuineAddr)) {
                out.push_back(k);
            }
        }
        return out;
    }

    // What the filler's conversations hold, counted segment by segment
    // (each its record and data) on their queues: received, or to send.
    uint64_t FillerHeld(int hold)
    {
        uint64_t n = 0;
        for (KCPCB* k : FillerConvs()) {
            const KCP_LINK* const rcv[] = {&k->rcv_buf, &k->rcv_queue};
            const KCP_LINK* const snd[] = {&k->snd_queue, &k->snd_buf};
            for (const KCP_LINK* head : hold == KCP_HOLD_RCV ? rcv : snd) {
                for (const KCP_LINK* p = head->next; p != head; p = p->next) {
                    n += sizeof(KCP_SEG) + reinterpret_cast<const KCP_SEG*>(p)->len;
                }
            }
        }
        return n;
    }

    // The service writes to the filler's conversations what they take; a
    // few ticks send it (it is in flight then), and it writes what they
    // take again.
    uint64_t WriteToFillers(uint32_t addr = kFillerAddr)
    {
        const std::string chunk(16384, 'w');
        for (int round = 0; round < 2; round++) {
            for (KCPCB* k : FillerConvs(addr)) {
                while (KCP_Send(k, chunk.data(), (int)chunk.size()) > 0) {
                }
            }
            const uint64_t ticks = srv_.counts().ticks;
            EXPECT_TRUE(PumpUntil({&srv_}, [&] { return srv_.counts().ticks >= ticks + 3; }, kWaitMs));
        }
        return FillerHeld(KCP_HOLD_SND);
    }

    // The filler opens `asked` conversations one after the other and ends
    // each with an RST as soon as it is made; how many were refused.
    int OpenAndEnd(int asked)
    {
        int refused = 0;
        for (int i = 0; i < asked; i++) {
            KcpUdpDriver& p = *ports_[(size_t)i % ports_.size()];
            KCPCB* c = nullptr;
            if (!Open(p, &c)) {
                refused++;
                KCP_Close(c);
                continue;
            }
            // The RST ends it at once; its owner closes it at the next tick
            // (long before its peer's silence would end it).
            const int ended = g_ended;
            const uint64_t in = srv_.counts().in;
            SendAs({&p, c}, {.cmd = KCP_CMD_RST});
            Read(in, 1);
            const uint64_t ticks = srv_.counts().ticks;
            EXPECT_TRUE(PumpUntil({&srv_}, [&] { return srv_.counts().ticks >= ticks + 2; }, kWaitMs));
            EXPECT_EQ(g_ended, ended + 1) << "not ended by the RST";
            KCP_Close(c);
        }
        return refused;
    }

    // The genuine client's conversation, from its own address: the
    // service's is g_genuine.
    struct Genuine {
        std::unique_ptr<KcpUdpDriver> drv;
        KCPCB* c = nullptr;
    };
    // A client from the genuine client's address is refused.
    void RefusedNewcomer()
    {
        auto drv = ClientDriver(kGenuineAddr);
        ASSERT_TRUE(drv->ok());
        KCPCB* c = nullptr;
        EXPECT_FALSE(Open(*drv, &c)) << "a newcomer got in";
        KCP_Close(c);
    }

    void OpenGenuine(Genuine* g)
    {
        g->drv = ClientDriver(kGenuineAddr);
        ASSERT_TRUE(g->drv->ok());
        ASSERT_TRUE(Open(*g->drv, &g->c)) << "the genuine client was refused";
        ASSERT_NE(g_genuine, nullptr);
    }

    // The genuine client moves 1 MiB to the service (down: from it), byte
    // for byte.
    void Moves(Genuine& g, bool down)
    {
        ASSERT_NE(g_genuine, nullptr) << "the genuine client's conversation ended";
        KCPCB* from = down ? g_genuine : g.c;
        KCPCB* to = down ? g.c : g_genuine;
        const std::vector<uint8_t> bytes = PatternBytes(7, 0, kMove);
        uint64_t sent = 0;
        std::string got;
        char buf[65536];
        const bool moved = PumpUntil(
            {&srv_, g.drv.get()},
            [&] {
                for (int n; g_genuine && sent < kMove
                            && (n = KCP_Send(from, (const char*)bytes.data() + sent,
                                             (int)std::min<uint64_t>(16384, kMove - sent)))
                                   > 0;) {
                    sent += (uint64_t)n;
                }
                for (int n; (n = KCP_Recv(to, buf, sizeof(buf))) > 0;) {
                    got.append(buf, (size_t)n);
                }
                return got.size() >= kMove || !g_genuine;
            },
            kWaitMs);
        EXPECT_TRUE(moved && g_genuine) << got.size() << " of " << kMove << " bytes";
        EXPECT_TRUE(got == std::string(bytes.begin(), bytes.end())) << "byte for byte";
    }

    // The genuine client connects and moves 1 MiB beside the filler.
    void GenuineMoves(bool down)
    {
        Genuine g;
        ASSERT_NO_FATAL_FAILURE(OpenGenuine(&g));
        // Whatever the filler holds, the budgets above the genuine client's
        // conversation leave it its own budgets whole (its address's share
        // of the context's, where the filler spent that).
        EXPECT_GE(ikcp_budget_room(g_genuine->budget, KCP_HOLD_RCV), kReceiving);
        EXPECT_GE(ikcp_budget_room(g_genuine->budget, KCP_HOLD_SND), kSending);
        Moves(g, down);
    }

    void SetLimit(int at, KCPCTX_LIMITS limits) { KCPCTX_SetLimits(srv_.ctx(), at, &limits); }

    // Pumps the service for n ticks.
    void Ticks(uint64_t n)
    {
        const uint64_t ticks = srv_.counts().ticks;
        ASSERT_TRUE(PumpUntil({&srv_}, [&] { return srv_.counts().ticks >= ticks + n; }, kWaitMs));
    }

    // The engines learn the time, the service's clock passes the stall time
    // in one step, and its ticks list what held still since as what may be
    // taken back (each conversation looked at once in KCPCTX_SPARE_TICKS).
    void PassStallTime()
    {
        Ticks(2);
        g_ahead_ms += KCP_STALL_MS;
        Ticks(KCPCTX_SPARE_TICKS + 2);
    }

    // The service's cookies of ended conversations lapse: its context ticks
    // for two cookie periods at once (their conversations long gone).
    void LapseCookies()
    {
        for (int i = 0; i < 2 * KCP_COOKIE_PERIOD_TICKS; i++) {
            KCPCTX_UpdateAll(srv_.ctx());
        }
    }

    KcpUdpDriver srv_{kTickMs};
    std::vector<std::unique_ptr<KcpUdpDriver>> ports_;
    std::vector<FillerConv> convs_;
};

class KcpBudget : public KcpService, public ::testing::WithParamInterface<std::tuple<Kind, Scope>> {
protected:
    Kind kind() const { return std::get<0>(GetParam()); }
    Scope scope() const { return std::get<1>(GetParam()); }
    bool Messages() const override { return kind() == Kind::kFragments; }

    // The filler's ports: one, or three of its address for its address's budget.
    int FillerPorts() const { return scope() == Scope::kHost ? 3 : 1; }

    // Segments of kSegBytes to each filler conversation, a round at a time:
    // ahead of a gap (sn 0 never comes), in order, or the fragments of a
    // message of 101 that never completes. The most the service held after
    // any round.
    uint64_t PushSegments()
    {
        uint64_t most = 0;
        const std::string data(kSegBytes, 'f');
        for (int round = 0; round < kRounds; round++) {
            const uint64_t before = srv_.counts().in;
            for (FillerConv& f : convs_) {
                const uint32_t sn = kind() == Kind::kOutOfOrder ? ++f.sn : f.sn++;
                SendAs(f, {.cmd = KCP_CMD_PUSH, .sn = sn, .wnd = (uint16_t)kWindow,
                           .frg = (uint8_t)(kind() == Kind::kFragments ? 100 - sn : 0), .data = data});
            }
            Read(before, convs_.size());
            most = std::max(most, FillerHeld(KCP_HOLD_RCV));
        }
        return most;
    }

    // The limit of the row's scope, set on the service: a count, or bytes
    // (unit: a conversation's own budget of that kind).
    uint64_t SetScopeLimit(uint64_t count, uint64_t units_of, uint64_t unit)
    {
        const int at = scope() == Scope::kPeer ? KCPCTX_PEER : scope() == Scope::kHost ? KCPCTX_HOST : KCPCTX_ALL;
        const uint64_t bytes = units_of * unit;
        KCPCTX_LIMITS l;
        switch (kind()) {
        case Kind::kConversations:
            l.conversations = count;
            break;
        case Kind::kCookies:
            l.cookies = count;
            break;
        case Kind::kSending:
            l.sending = bytes;
            break;
        default:
            l.received = bytes;
            break;
        }
        if (scope() != Scope::kConversation) {
            SetLimit(at, l);
        }
        return kind() == Kind::kConversations || kind() == Kind::kCookies ? count : bytes;
    }
};

std::string KindName(Kind k)
{
    static const char* const kNames[] = {"Conversations", "Cookies",   "OutOfOrder",
                                         "InOrderUnread", "Fragments", "SendingUnacknowledged"};
    return kNames[(int)k];
}

std::string ScopeName(Scope s)
{
    static const char* const kNames[] = {"OfOneConversation", "OfOneAddressAndPort", "OfOneAddress",
                                         "OfTheContext"};
    return kNames[(int)s];
}

}  // namespace

TEST_P(KcpBudget, FillerHoldsNoMoreThanTheBudgetAndAGenuineClientMovesAMebibyteBeside)
{
    ASSERT_NO_FATAL_FAILURE(AddFillerPorts(FillerPorts()));
    // Conversations per filler port: the counts' limits are 6 (8 for an
    // address's three ports); the bytes' twice (three times for an
    // address) a conversation's own budget.
    const int per_port = scope() == Scope::kConversation ? 1 : scope() == Scope::kHost ? 2 : 4;
    const uint64_t limit = SetScopeLimit(scope() == Scope::kHost ? 8 : 6, scope() == Scope::kHost ? 3 : 2,
                                         kind() == Kind::kSending ? kSending : kReceiving);
    bool down = false;
    switch (kind()) {
    case Kind::kConversations: {
        const int asked = 12;
        const int taken = OpenFillers(asked / FillerPorts());
        EXPECT_EQ((uint64_t)taken, limit);
        EXPECT_EQ(FillerConvs().size(), limit);
        if (scope() == Scope::kContext) {
            // The filler's conversations are taken back for the newcomer
            // only once they were idle for the stall time.
            ASSERT_NO_FATAL_FAILURE(RefusedNewcomer());
            ASSERT_NO_FATAL_FAILURE(PassStallTime());
        }
        break;
    }
    case Kind::kCookies: {
        const int asked = 12;
        const int refused = OpenAndEnd(asked);
        EXPECT_EQ(refused, asked - (int)limit);
        EXPECT_EQ(smap_hash_count(srv_.ctx()->cookie_tbl), limit);
        EXPECT_TRUE(FillerConvs().empty());
        if (scope() == Scope::kContext) {
            // Cookies are never taken back: the newcomer gets in once the
            // filler's lapsed.
            ASSERT_NO_FATAL_FAILURE(RefusedNewcomer());
            LapseCookies();
        }
        break;
    }
    case Kind::kSending: {
        ASSERT_EQ(OpenFillers(per_port), FillerPorts() * per_port);
        const uint64_t held = WriteToFillers();
        // A conversation that holds nothing to send may take one segment
        // whatever the budgets above it say.
        EXPECT_LE(held, (scope() == Scope::kConversation ? kSending : limit) + convs_.size() * kUnit);
        EXPECT_GT(held, (scope() == Scope::kConversation ? kSending : limit) - kUnit) << "the budget was not reached";
        down = true;
        break;
    }
    default: {
        ASSERT_EQ(OpenFillers(per_port), FillerPorts() * per_port);
        const uint64_t most = PushSegments();
        // Ahead of a gap, a conversation keeps room in its own budget for
        // the segment missing before them (as long as theirs).
        const bool keeps = kind() == Kind::kOutOfOrder && scope() == Scope::kConversation;
        const uint64_t bound = (scope() == Scope::kConversation ? kReceiving : limit) - (keeps ? kSegCost : 0);
        EXPECT_LE(most, bound);
        EXPECT_GT(most, bound - kSegCost) << "the budget was not reached";
        if (kind() == Kind::kFragments && scope() == Scope::kConversation) {
            // A message that can never be read within its budget: the
            // conversation is over its share, and ends at once (its owner
            // hears it at the next tick, long before its peer's silence
            // would end it).
            const uint64_t ticks = srv_.counts().ticks;
            EXPECT_TRUE(PumpUntil({&srv_}, [&] { return srv_.counts().ticks >= ticks + 2; }, kWaitMs));
            EXPECT_TRUE(FillerConvs().empty());
            EXPECT_EQ(g_ended, 1);
        } else {
            EXPECT_EQ(g_ended, 0);
        }
        break;
    }
    }
    GenuineMoves(down);
}

INSTANTIATE_TEST_SUITE_P(Table, KcpBudget,
                         ::testing::Values(std::make_tuple(Kind::kConversations, Scope::kPeer),
                                           std::make_tuple(Kind::kConversations, Scope::kHost),
                                           std::make_tuple(Kind::kConversations, Scope::kContext),
                                           std::make_tuple(Kind::kCookies, Scope::kPeer),
                                           std::make_tuple(Kind::kCookies, Scope::kHost),
                                           std::make_tuple(Kind::kCookies, Scope::kContext),
                                           std::make_tuple(Kind::kOutOfOrder, Scope::kConversation),
                                           std::make_tuple(Kind::kOutOfOrder, Scope::kPeer),
                                           std::make_tuple(Kind::kOutOfOrder, Scope::kHost),
                                           std::make_tuple(Kind::kOutOfOrder, Scope::kContext),
                                           std::make_tuple(Kind::kInOrder, Scope::kConversation),
                                           std::make_tuple(Kind::kInOrder, Scope::kPeer),
                                           std::make_tuple(Kind::kInOrder, Scope::kHost),
                                           std::make_tuple(Kind::kInOrder, Scope::kContext),
                                           std::make_tuple(Kind::kFragments, Scope::kConversation),
                                           std::make_tuple(Kind::kFragments, Scope::kPeer),
                                           std::make_tuple(Kind::kFragments, Scope::kHost),
                                           std::make_tuple(Kind::kFragments, Scope::kContext),
                                           std::make_tuple(Kind::kSending, Scope::kConversation),
                                           std::make_tuple(Kind::kSending, Scope::kPeer),
                                           std::make_tuple(Kind::kSending, Scope::kHost),
                                           std::make_tuple(Kind::kSending, Scope::kContext)),
                         [](const ::testing::TestParamInfo<std::tuple<Kind, Scope>>& i) {
                             return KindName(std::get<0>(i.param)) + ScopeName(std::get<1>(i.param));
                         });

// Addresses share the context's budgets fairly. Four filler addresses open
// all the conversations the service takes from them, each once the
// conversations before it were idle for the stall time; a client from a
// fifth address still gets in (an idle conversation of the address most
// over its share is reset, and its owner closes it), and moves 1 MiB. The
// context never holds more conversations than its budget.
TEST_F(KcpService, AFifthAddressGetsInWhereFourHoldTheContextsConversations)
{
    constexpr uint64_t kBudget = 8;
    SetLimit(KCPCTX_ALL, {.conversations = kBudget});
    SetLimit(KCPCTX_HOST, {.conversations = kBudget});
    uint64_t most = 0;
    for (uint32_t a = 2; a <= 5; a++) {
        const size_t first = ports_.size();
        ASSERT_NO_FATAL_FAILURE(PassStallTime());
        ASSERT_NO_FATAL_FAILURE(AddFillerPorts(1, Loopback(a)));
        for (int i = 0; i < (int)kBudget; i++) {
            KCPCB* c = nullptr;
            if (Open(*ports_[first], &c)) {
                convs_.push_back({ports_[first].get(), c});
            }
            most = std::max(most, srv_.ctx()->all.held[KCP_HOLD_CONVS]);
        }
    }
    EXPECT_EQ(most, kBudget);
    const uint64_t ticks = srv_.counts().ticks;
    ASSERT_TRUE(PumpUntil({&srv_}, [&] { return srv_.counts().ticks >= ticks + 2; }, kWaitMs));
    EXPECT_EQ(g_ended, 4 + 2 + 2) << "the second address's share, the third's and the fourth's";
    EXPECT_EQ(FillerConvs(0).size(), kBudget) << "those reset were closed";
    ASSERT_NO_FATAL_FAILURE(PassStallTime());
    Genuine g;
    ASSERT_NO_FATAL_FAILURE(OpenGenuine(&g));
    EXPECT_LE(srv_.ctx()->all.held[KCP_HOLD_CONVS], kBudget);
    Moves(g, false);
}

// An established genuine client that holds nothing keeps its share of the
// context's bytes beside a handful of addresses whose conversations fill
// the context with what the service writes to them and they never take
// (their window shut): nothing is taken from them while they hold it up for
// less than the stall time; after, its writes take their room from the
// conversations of the addresses most over their share, which are reset,
// and it moves 1 MiB down at its own budget's pace. The context holds no more than its
// budget and one segment for each conversation.
TEST_F(KcpService, AFewAddressesOverTheirShareLeaveAnEstablishedClientItsShare)
{
    SetLimit(KCPCTX_PEER, {.received = 2 * kSending, .sending = 2 * kSending});
    SetLimit(KCPCTX_HOST, {.received = 4 * kSending, .sending = 4 * kSending});
    SetLimit(KCPCTX_ALL, {.received = 8 * kSending, .sending = 8 * kSending});
    Genuine g;
    ASSERT_NO_FATAL_FAILURE(OpenGenuine(&g));
    constexpr uint32_t kAddresses = 6;
    for (uint32_t a = 2; a < 2 + kAddresses; a++) {
        const size_t first = convs_.size();
        ASSERT_NO_FATAL_FAILURE(AddFillerPorts(1, Loopback(a)));
        ASSERT_EQ(OpenFillers(4, ports_.size() - 1), 4);
        const uint64_t in = srv_.counts().in;
        for (size_t i = first; i < convs_.size(); i++) {
            SendAs(convs_[i], {.cmd = KCP_CMD_WINS, .wnd = 0});
        }
        Read(in, convs_.size() - first);
        WriteToFillers(Loopback(a));
    }
    KCPCTX* ctx = srv_.ctx();
    const uint64_t slack = (FillerConvs(0).size() + 1) * kUnit;
    EXPECT_LE(ctx->all.held[KCP_HOLD_SND], 8 * kSending + slack);
    EXPECT_GT(ctx->all.held[KCP_HOLD_SND], 7 * kSending) << "the fillers filled it";
    const int reset = g_ended;
    EXPECT_EQ(reset, 0) << "taken before the stall time";
    EXPECT_EQ(ctx->all.members, kAddresses + 1);
    EXPECT_GE(ikcp_snd_room(g_genuine), (kSending - kUnit) / kUnit * 1360) << "its share: its own budget whole";
    ASSERT_NO_FATAL_FAILURE(PassStallTime());
    Moves(g, true);
    EXPECT_GT(g_ended, reset) << "it took its room from the fillers";
    EXPECT_LE(ctx->all.held[KCP_HOLD_SND], 8 * kSending + slack);
}

// Duplicates of a segment already taken (its sn before the next one
// expected) are acknowledged at the next flush, each one. The list of
// acknowledgements owed counts with what the conversation received: one
// datagram of twice the window's duplicates (all that a list may owe)
// draws no more acknowledgements than the budget of its address and port,
// its address or the context holds in list bytes (at that budget and one
// byte short of it), and the list is gone after the flush.
TEST_F(KcpService, DuplicatesDrawNoMoreAcknowledgementsThanTheBudgetsAboveTheConversationHold)
{
    constexpr uint32_t kDuplicate = 0xFFFFFFFFu;
    constexpr uint64_t kAckBytes = 2 * sizeof(uint32_t);
    struct Row {
        int scope;
        uint64_t bytes;
    };
    constexpr Row kRows[] = {{KCPCTX_PEER, 1024}, {KCPCTX_PEER, 1023}, {KCPCTX_HOST, 1024},
                             {KCPCTX_HOST, 1023}, {KCPCTX_ALL, 1024},  {KCPCTX_ALL, 1023}};
    for (const Row& row : kRows) {
        SCOPED_TRACE(testing::Message() << "scope " << row.scope << ", " << row.bytes << " bytes");
        for (int scope = 0; scope < KCPCTX_SCOPES; scope++) {
            KCPCTX_SetLimits(srv_.ctx(), scope, nullptr);
        }
        SetLimit(row.scope, {.received = row.bytes});
        ASSERT_NO_FATAL_FAILURE(AddFillerPorts(1));
        ASSERT_EQ(OpenFillers(1, ports_.size() - 1), 1);
        const FillerConv& f = convs_.back();
        std::string d;
        for (uint32_t i = 0; i < 2 * kWindow; i++) {
            d += KcpUnit({.dst = KCP_GetPeerConv(f.client), .src = KCP_GetConv(f.client), .cmd = KCP_CMD_PUSH,
                          .sn = kDuplicate, .wnd = (uint16_t)kWindow});
        }
        const uint64_t in = srv_.counts().in;
        Socket_SendTo(f.drv->fd(), d.data(), (int)d.size(), srv_.addr(), srv_.port());
        Read(in, 1);
        const uint64_t ticks = srv_.counts().ticks;
        ASSERT_TRUE(PumpUntil({&srv_}, [&] { return srv_.counts().ticks >= ticks + 2; }, kWaitMs));
        uint64_t acks = 0;
        char buf[65536];
        for (ssize_t n; (n = recv(f.drv->fd(), buf, sizeof(buf), MSG_DONTWAIT)) > 0;) {
            for (const KCP_SEG_HDR& h : KcpUnits(std::string(buf, (size_t)n))) {
                acks += h.cmd == KCP_CMD_ACK && h.sn == kDuplicate;
            }
        }
        EXPECT_LE(acks * kAckBytes, row.bytes);
        EXPECT_GT(2 * acks * kAckBytes, row.bytes) << "the budget was reached: " << acks << " acknowledgements";
        EXPECT_EQ(srv_.ctx()->all.held[KCP_HOLD_RCV], 0u) << "the list went with the flush";
    }
}

// A quiet conversation's keepalive waits a number of ticks drawn from its
// id, and an accepted conversation's id is the cookie its peer was sent: a
// peer can keep, of many SYNs' cookies, those that wait as long, and make
// their conversations in one burst, so that all their keepalives fall due
// in one tick. No tick sends more than the context's allowance of them;
// those held back go at the next ticks, every one.
TEST_F(KcpService, KeepalivesThatAPeerChoseToFallTogetherLeaveAtMostAnAllowanceATick)
{
    constexpr size_t kAligned = 64;
    constexpr int kBatch = 128;
    ASSERT_NO_FATAL_FAILURE(AddFillerPorts(1));
    const int fd = ports_[0]->fd();
    auto send = [&](const std::string& d) { Socket_SendTo(fd, d.data(), (int)d.size(), srv_.addr(), srv_.port()); };
    // The datagrams the service sent the filler since the last call.
    auto received = [&] {
        std::vector<KCP_SEG_HDR> units;
        char buf[65536];
        for (ssize_t n; (n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) {
            for (const KCP_SEG_HDR& h : KcpUnits(std::string(buf, (size_t)n))) {
                units.push_back(h);
            }
        }
        return units;
    };
    // The wait of the conversation a cookie would make.
    auto wait_of = [](uint64_t cookie) {
        KCPCB probe;
        memset(&probe, 0, sizeof(probe));
        probe.conv = cookie;
        return KCP_KeepaliveTicks(&probe);
    };
    // SYNs until kAligned of their cookies wait as long: the peer ids that
    // got them.
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> by_wait(KCP_KEEPALIVE_TICKS + 1);
    std::vector<std::pair<uint64_t, uint64_t>>* aligned = nullptr;
    uint64_t peer_id = 0x9000;
    for (int syns = 0; !aligned && syns < 64 * kBatch * (int)kAligned; syns += kBatch) {
        const uint64_t in = srv_.counts().in;
        for (int i = 0; i < kBatch; i++) {
            send(KcpHdr(kService, ++peer_id, KCP_CMD_SYN));
        }
        Read(in, kBatch);
        for (const KCP_SEG_HDR& h : received()) {
            if (h.cmd == KCP_CMD_SYNACK && !aligned) {
                auto& same = by_wait.at(wait_of(h.src_conv));
                same.push_back({h.dst_conv, h.src_conv});
                aligned = same.size() == kAligned ? &same : nullptr;
            }
        }
    }
    ASSERT_NE(aligned, nullptr);
    const uint64_t in = srv_.counts().in;
    for (const auto& [peer, cookie] : *aligned) {
        send(KcpHdr(cookie, peer, KCP_CMD_HS_ACK));
    }
    Read(in, kAligned);
    ASSERT_EQ(FillerConvs().size(), kAligned);
    const uint32_t allowance = KCPCTX_KeepalivesPerTick(srv_.ctx());
    ASSERT_LT(allowance, kAligned / 2) << "the burst would fit one tick";
    // Each tick's keepalives are in the filler's socket when the poll that
    // ran the tick returns.
    std::vector<size_t> per_tick;
    size_t total = 0;
    // Bounded in ticks: the keepalives fall due within a period, and go
    // within kAligned ticks after.
    const uint64_t last = srv_.counts().ticks + 2 * KCP_KEEPALIVE_TICKS + kAligned;
    while (total < kAligned && srv_.counts().ticks < last) {
        const uint64_t ticks = srv_.counts().ticks;
        srv_.Poll(1);
        size_t n = 0;
        for (const KCP_SEG_HDR& h : received()) {
            n += h.cmd == KCP_CMD_KEEPALIVE;
        }
        if (n) {
            EXPECT_EQ(srv_.counts().ticks, ticks + 1) << "keepalives come only from the tick";
            per_tick.push_back(n);
        }
        total += n;
    }
    EXPECT_EQ(total, kAligned) << "every keepalive held back goes";
    ASSERT_FALSE(per_tick.empty());
    EXPECT_LE(*std::max_element(per_tick.begin(), per_tick.end()), allowance);
    EXPECT_GE(per_tick.size(), kAligned / allowance);
}
