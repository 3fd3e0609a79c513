// Virtual servers: the list, references, slots, round robin and the choice
// of a real server through the pre-select hook and the group chooser.
#include "vs_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// A list that unlinks (and so frees) what is left when the test ends.
struct List {
    VS_LIST list;
    // A limit of 0 is what the tests use for an unbounded list; ListLimitNameCutAndOrder adds
    // three servers to one.
    List(int max = 0) { VS_InitList(&list, max); }
    ~List()
    {
        // Each pass drops the first entry, so the loop ends once the sentinel head links back to
        // itself.
        while (list.head.next != &list.head) {
            _vs_unlink(&list, reinterpret_cast<VS*>(list.head.next));
        }
    }
    VS* Add(const char* name, int type = VS_TYPE_TCP) { return _vs_add_default_rs_group(&list, name, type); }
};

// A null name looks up the default group, the one VS_AddRs and VS_SelectRs use when given no group
// name.
RS_GROUP* DefaultGroup(VS* vs) { return RS_GROUP_Find(&vs->groups, nullptr); }

// The slot index comes from the pointer difference into g->rs; a null pick maps to -1 so the
// tables can write "none" as -1.
int SlotOf(RS_GROUP* g, const RS* rs) { return rs ? (int)(rs - g->rs) : -1; }

// Makes exactly the given slots usable (in use and enabled).
void UseSlots(RS_GROUP* g, const std::vector<int>& slots)
{
    // Slots not listed keep their zeroed flags and so stay unusable; each listed slot gets its own
    // address and port, e.g. slot 3 gets port 8003.
    for (int i : slots) {
        g->rs[i].flags = RS_F_USED | RS_F_ENABLED;
        g->rs[i].addr = htonl(0x0A000000u + (uint32_t)i);
        g->rs[i].port = htons((uint16_t)(8000 + i));
    }
}

}  // namespace

// ---- List ----

TEST(VirtualServers, ListLimitNameCutAndOrder)
{
    List one(1);
    ASSERT_NE(one.Add("a"), nullptr);
    // With a limit of 1 the second add fails and the count stays at 1.
    EXPECT_EQ(one.Add("b"), nullptr);
    EXPECT_EQ(one.list.count, 1);

    List many;
    std::string long_name(40, 'n');
    VS* cut = many.Add(long_name.c_str());
    ASSERT_NE(cut, nullptr);
    // A 40-character name is kept as its first 31 characters.
    EXPECT_EQ(std::string(cut->name), long_name.substr(0, 31));
    EXPECT_EQ(cut->listen_handle, -1);
    EXPECT_EQ(cut->refs, 1);
    EXPECT_EQ(cut->chooser, _vs_default_rs_choose);
    EXPECT_NE(DefaultGroup(cut), nullptr);

    // Duplicate names are accepted; VS_Find returns the one added first, and "sam" shows that
    // matching is not by prefix.
    VS* older = many.Add("same");
    VS* newer = many.Add("same");
    EXPECT_EQ(many.list.count, 3);
    EXPECT_EQ(VS_Find(&many.list, "same"), older);
    EXPECT_EQ(VS_Find(&many.list, "sam"), nullptr);

    std::vector<VS*> seen;
    auto collect = [](VS* vs, void* user) {
        static_cast<std::vector<VS*>*>(user)->push_back(vs);
        return 0;
    };
    EXPECT_EQ(VS_ForEach(&many.list, collect, &seen), 0);
    // The walk visits servers in the order they were added.
    EXPECT_EQ(seen, (std::vector<VS*>{cut, older, newer}));

    // A negative result stops the walk and is returned.
    int calls = 0;
    // The callback returns -5 on its second call, so the walk stops there without visiting the
    // third server.
    auto stop_at_second = [](VS*, void* user) { return ++*static_cast<int*>(user) == 2 ? -5 : 0; };
    EXPECT_EQ(VS_ForEach(&many.list, stop_at_second, &calls), -5);
    EXPECT_EQ(calls, 2);
}

TEST(VirtualServers, LastReferenceFreesServerAndGroups)
{
    List l;
    VS* vs = l.Add("x");
    // A second group is created so that the final release has more than the default group to free.
    ASSERT_NE(RS_GROUP_Get(&vs->groups, "second"), nullptr);
    // refs goes from 1 to 2 here; unlinking then drops only the list's reference, leaving refs at
    // 1.
    VS_Ref(vs);
    _vs_unlink(&l.list, vs);
    EXPECT_EQ(l.list.count, 0);
    EXPECT_EQ(vs->refs, 1);  // still ours; AddressSanitizer reports a use after the last one
    EXPECT_EQ(std::string(vs->name), "x");
    // This drops the last reference, which frees the server and its groups.
    VS_Unref(vs);
}

// ---- Slots ----

TEST(VirtualServers, SlotsAddFindDelete)
{
    List l;
    VS* vs = l.Add("x");
    RS_GROUP* g = DefaultGroup(vs);
    const uint32_t a = htonl(0x0A010203);
    // A new slot is marked in use but not enabled, so round robin skips it until RS_SetEnable
    // turns it on.
    RS* first = VS_AddRs(vs, nullptr, RS_KIND_TCP, a, htons(80));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->flags, RS_F_USED);  // not enabled
    // Kind, address and port identify a slot: adding the same triple returns the existing slot,
    // while another kind is not found.
    EXPECT_EQ(VS_AddRs(vs, nullptr, RS_KIND_TCP, a, htons(80)), first);
    EXPECT_EQ(VS_FindRs(vs, nullptr, RS_KIND_TCP, a, htons(80)), first);
    EXPECT_EQ(VS_FindRs(vs, nullptr, RS_KIND_KCP, a, htons(80)), nullptr);
    // An unknown group name fails rather than creating a group.
    EXPECT_EQ(VS_AddRs(vs, "missing", RS_KIND_TCP, a, htons(80)), nullptr);

    // Ports 81 to 87 add seven more slots, eight in all.
    for (uint16_t p = 81; p < 88; p++) {
        ASSERT_NE(VS_AddRs(vs, nullptr, RS_KIND_TCP, a, htons(p)), nullptr);
    }
    EXPECT_EQ(VS_AddRs(vs, nullptr, RS_KIND_TCP, a, htons(88)), nullptr);  // all 8 in use

    // Once slot 3 is freed, the walk from slot 2 skips to slot 4, and the next add reuses slot 3
    // even for another kind.
    VS_DelRs(vs, nullptr, &g->rs[3]);
    EXPECT_EQ(SlotOf(g, VS_NextRs(vs, nullptr, &g->rs[2])), 4);
    RS* again = VS_AddRs(vs, nullptr, RS_KIND_KCP, a, htons(99));
    EXPECT_EQ(SlotOf(g, again), 3);
    EXPECT_EQ(again->flags, RS_F_USED);

    VS_DelAllRs(vs, nullptr);
    // A null start asks for the first slot in use; after VS_DelAllRs there is none.
    EXPECT_EQ(VS_NextRs(vs, nullptr, nullptr), nullptr);
}

TEST(VirtualServers, RoundRobin)
{
    struct Case {
        const char* what;
        std::vector<int> usable;
        uint32_t index;
        std::vector<int> picks;  // -1: none
    };
    // The search starts after rr_index and wraps. In the first case, starting at 0, slots 1 to 7
    // are tried, slot 2 wins and becomes the index; from 2 the search wraps and finds 0.
    const Case kCases[] = {
        {"slots 0 and 2 from index 0", {0, 2}, 0, {2, 0, 2, 0}},
        {"the current slot comes last", {5}, 5, {5, 5}},
        {"from the last slot round to the first", {0, 7}, 7, {0, 7, 0}},
        {"nothing usable", {}, 3, {-1, -1}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // A zeroed group has no slot in use.
        RS_GROUP g = {};
        UseSlots(&g, c.usable);
        g.rr_index = c.index;
        for (int want : c.picks) {
            EXPECT_EQ(SlotOf(&g, RS_GROUP_PickRs(&g)), want);
        }
        if (c.usable.empty()) {
            // When nothing can be picked, rr_index is left as it was.
            EXPECT_EQ(g.rr_index, c.index);
        }
    }

    // In use without the enabled bit, or enabled without being in use: not usable.
    RS_GROUP g = {};
    g.rs[1].flags = RS_F_USED;
    g.rs[2].flags = RS_F_ENABLED;
    EXPECT_EQ(RS_GROUP_PickRs(&g), nullptr);
    RS_SetEnable(&g.rs[1], 1);
    EXPECT_EQ(SlotOf(&g, RS_GROUP_PickRs(&g)), 1);
    // Only bit 0 of the value counts, so 2 clears the enabled bit and the slot drops out again.
    RS_SetEnable(&g.rs[1], 2);  // bit 0 of on
    EXPECT_EQ(RS_GROUP_PickRs(&g), nullptr);
}

// ---- VS_SelectRs ----

namespace {

// The hook is a plain function pointer with no user data, so its result and call count live in
// globals.
int g_hook_result;
int g_hook_calls;

int Hook(VS*, NERELAY_CONN*, const void*, int, RS_ADDR* out)
{
    g_hook_calls++;
    // These values differ from what the slot would supply, so the cases can tell a hook fill from
    // a slot fill.
    out->addr = 0x01020304;
    out->kcp_addr = 77;
    return g_hook_result;
}

int g_chooser_result;

// Always picks the default group and returns whatever the case asks for.
int Chooser(VS* vs, const void*, int, RS_GROUP** out)
{
    *out = RS_GROUP_Find(&vs->groups, nullptr);
    return g_chooser_result;
}

}  // namespace

TEST(VirtualServers, SelectThroughHookAndChooser)
{
    struct Case {
        const char* what;
        bool hook;
        int hook_result;
        bool chooser;
        int chooser_result;
        bool enabled;
        int rc;
        bool filled_by_slot;
    };
    // The expected codes: 0 means a slot or the hook chose, 1 asks for more data, a hook result of
    // 2 hands over to the chooser, a chooser result of 2 counts as chosen, and 3 or a negative
    // result gives -1. A chosen slot that is not enabled gives -16.
    const Case kCases[] = {
        {"default chooser, enabled slot", false, 0, false, 0, true, 0, true},
        {"slot in use but not enabled", false, 0, false, 0, false, -16, false},
        {"hook fills the address", true, 0, false, 0, true, 0, false},
        {"hook wants more data", true, 1, false, 0, true, 1, false},
        {"hook goes on to the chooser", true, 2, false, 0, true, 0, true},
        {"hook result 3", true, 3, false, 0, true, -1, false},
        {"hook failure", true, -9, false, 0, true, -1, false},
        {"chooser result 2 counts as chosen", false, 0, true, 2, true, 0, true},
        {"chooser wants more data", false, 0, true, 1, true, 1, false},
        {"chooser result 3", false, 0, true, 3, true, -1, false},
        {"chooser failure", false, 0, true, -4, true, -1, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        List l;
        VS* vs = l.Add("x");
        RS* rs = VS_AddRs(vs, nullptr, RS_KIND_TCP, htonl(0x7F000001), htons(0x1F90));
        // The slot's proxy flag shows up in the result as RS_ADDR_F_PROXY.
        rs->flags |= RS_F_PROXY;
        rs->conv = 9;
        rs->kcp_port = 55;
        RS_SetEnable(rs, c.enabled);
        g_hook_result = c.hook_result;
        g_chooser_result = c.chooser_result;
        g_hook_calls = 0;
        if (c.hook) {
            VS_SetPreSelectHook(vs, Hook);
        }
        if (c.chooser) {
            VS_SetRsChooser(vs, Chooser);
        }
        RS_ADDR out = {};
        // Preset values show that a slot fill ORs its flags into out.flags and leaves kcp_addr
        // alone.
        out.kcp_addr = 5;
        out.flags = 0x80;
        EXPECT_EQ(VS_SelectRs(vs, nullptr, "", 0, &out), c.rc);
        // A hook, when set, runs exactly once per selection, whatever it returns.
        EXPECT_EQ(g_hook_calls, c.hook ? 1 : 0);
        if (c.filled_by_slot) {
            EXPECT_EQ(out.addr, htonl(0x7F000001));
            EXPECT_EQ(out.port, htons(0x1F90));
            EXPECT_EQ(out.conv, 9);
            EXPECT_EQ(out.kcp_port, 55u);
            EXPECT_EQ(out.kind, RS_KIND_TCP);
            EXPECT_EQ(out.flags, 0x80 | RS_ADDR_F_PROXY);
            EXPECT_EQ(out.kcp_addr, c.hook ? 77u : 5u);  // the slot never sets it
        }
    }
}

TEST(VirtualServers, ChooserDefaultRestoredAndEmptyGroupList)
{
    List l;
    VS* vs = l.Add("x");
    VS_SetRsChooser(vs, Chooser);
    EXPECT_EQ(vs->chooser, Chooser);
    // A null chooser brings back the default one.
    VS_SetRsChooser(vs, nullptr);
    EXPECT_EQ(vs->chooser, _vs_default_rs_choose);

    // With no groups left, the default chooser returns -2, selection fails with -1 and no slot can
    // be added.
    RS_GROUP_FreeAll(&vs->groups);
    RS_GROUP* g = nullptr;
    EXPECT_EQ(_vs_default_rs_choose(vs, "", 0, &g), -2);
    RS_ADDR out = {};
    EXPECT_EQ(VS_SelectRs(vs, nullptr, "", 0, &out), -1);
    EXPECT_EQ(VS_AddRs(vs, nullptr, RS_KIND_TCP, 1, 1), nullptr);
}

TEST(VirtualServers, SettersAndEvents)
{
    List l;
    VS* vs = l.Add("x");
    VS_SetAddr(vs, htonl(0x0A000001), htons(443));
    EXPECT_EQ(vs->addr, htonl(0x0A000001));
    EXPECT_EQ(vs->port, htons(443));
    // Any nonzero value sets the fallback flag; 0 clears it.
    VS_SetPortFallback(vs, 7);
    EXPECT_EQ(vs->flags, VS_F_PORT_FALLBACK);
    VS_SetPortFallback(vs, 0);
    EXPECT_EQ(vs->flags, 0);
    VS_SetKcpAddr(vs, 0xABCD);
    EXPECT_EQ(VS_GetKcpAddr(vs), 0xABCDu);

    // With no event callback set, notifying returns 0.
    EXPECT_EQ(VS_NotifyEvent(vs, nullptr, VS_EV_ACCEPTED, nullptr), 0);
    // Statics, because the callback lambda must capture nothing to convert to a function pointer.
    static int seen_event;
    static void* seen_data;
    VS_SetEventCallback(vs, [](NERELAY_CONN*, int event, void* data) {
        seen_event = event;
        seen_data = data;
        return 42;
    });
    int token;
    // The callback's result is returned, and the data pointer is passed through unchanged.
    EXPECT_EQ(VS_NotifyEvent(vs, nullptr, VS_EV_BACK_DATA, &token), 42);
    EXPECT_EQ(seen_event, VS_EV_BACK_DATA);
    EXPECT_EQ(seen_data, &token);
}
