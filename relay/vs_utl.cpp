// Virtual servers: the list, the server record with its references and
// setters, the real-server slots of a group with their round robin, and
// the choice of a real server for a new client.
#include "vs_utl.h"

#include <string.h>

#include <atomic>

#include "err_utl.h"
#include "mem_alloc.h"
#include "txt_utl.h"

static constexpr char kModule[] = "vs_utl";

// Reinterprets the link as its record, which holds only because link is the first member of VS;
// moving it would break every list walk here.
static VS* _vs_of(VS_LINK* link) { return reinterpret_cast<VS*>(link); }

// ---- List ----

void VS_InitList(VS_LIST* list, int max)
{
    list->max = max;
    list->count = 0;
    _vs_link_init(&list->head);
}

VS* _vs_add_default_rs_group(VS_LIST* list, const char* name, int type)
{
    // A max of 0 sets no limit; with max 2 and two records a third is refused, returning nullptr
    // without setting an error.
    if (list->max != 0 && list->count >= list->max) {
        return nullptr;
    }
    auto* vs = static_cast<VS*>(MEM_Malloc(sizeof(VS), kModule, __LINE__));
    if (!vs) {
        return nullptr;
    }
    // Zeroing leaves flags, hooks, addresses and the file and context pointers at 0 or null, so no
    // event callback or pre-select hook runs until one is set.
    memset(vs, 0, sizeof(*vs));
    // This one reference belongs to the list and is dropped by _vs_unlink.
    vs->refs = 1;
    _vs_link_front(&list->head, &vs->link);
    list->count++;
    TXT_Strlcpy(vs->name, name ? name : "", sizeof(vs->name));
    vs->type = (uint8_t)type;
    vs->listen_handle = -1;
    vs->chooser = _vs_default_rs_choose;
    RS_GROUP_InitList(&vs->groups);
    // When the group cannot be made, the record is unlinked and freed directly while refs is still
    // 1, so no holder can remain.
    if (!RS_GROUP_Get(&vs->groups, nullptr)) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "_vs_add_default_rs_group", 59);
        _vs_link_remove(&vs->link);
        list->count--;
        MEM_Free(vs, kModule, __LINE__);
        return nullptr;
    }
    return vs;
}

// The record is freed here only when no caller still holds a VS_Ref on it; otherwise the last
// VS_Unref frees it.
void _vs_unlink(VS_LIST* list, VS* vs)
{
    _vs_link_remove(&vs->link);
    list->count--;
    VS_Unref(vs);
}

VS* VS_Find(VS_LIST* list, const char* name)
{
    // New records go in after the head, so walking prev from the head visits the oldest first;
    // with two equal names the older record is found. name must not be null.
    for (VS_LINK* l = list->head.prev; l != &list->head; l = l->prev) {
        if (strcmp(_vs_of(l)->name, name) == 0) {
            return _vs_of(l);
        }
    }
    return nullptr;
}

int VS_ForEach(VS_LIST* list, VS_FOREACH_FN fn, void* user)
{
    // The following link is saved before the callback, so the callback may unlink and release the
    // current record; a negative result stops the walk and is returned as it is.
    for (VS_LINK* l = list->head.prev; l != &list->head;) {
        VS_LINK* older = l->prev;
        int rc = fn(_vs_of(l), user);
        if (rc < 0) {
            return rc;
        }
        l = older;
    }
    return 0;
}

void VS_Ref(VS* vs) { std::atomic_ref<int32_t>(vs->refs).fetch_add(1); }

void VS_Unref(VS* vs)
{
    // fetch_sub returns the value before the decrement, so 1 means this call dropped the last
    // reference. The record is not unlinked here, so it must already have left the list, as
    // _vs_unlink does.
    if (std::atomic_ref<int32_t>(vs->refs).fetch_sub(1) == 1) {
        RS_GROUP_FreeAll(&vs->groups);
        MEM_Free(vs, kModule, __LINE__);
    }
}

// ---- Setters ----

void VS_SetAddr(VS* vs, uint32_t addr, uint16_t port)
{
    vs->addr = addr;
    vs->port = port;
}

static void _vs_set_flag(VS* vs, uint8_t bit, int on)
{
    vs->flags = (uint8_t)(on ? vs->flags | bit : vs->flags & ~bit);
}

void VS_SetPortFallback(VS* vs, int on) { _vs_set_flag(vs, VS_F_PORT_FALLBACK, on); }

void VS_SetSynTarget(VS* vs, int on) { _vs_set_flag(vs, VS_F_SYN_TARGET, on); }

void VS_SetKcpAddr(VS* vs, uint32_t word) { vs->kcp_addr = word; }

uint32_t VS_GetKcpAddr(const VS* vs) { return vs->kcp_addr; }

void VS_SetEventCallback(VS* vs, VS_EVENT_CB callback) { vs->event_cb = callback; }

void VS_SetPreSelectHook(VS* vs, VS_PRESELECT_HOOK hook) { vs->preselect = hook; }

// A null chooser restores the default, so vs->chooser is never null, which VS_SelectRs counts on
// when it calls it unchecked.
void VS_SetRsChooser(VS* vs, VS_RS_CHOOSER chooser) { vs->chooser = chooser ? chooser : _vs_default_rs_choose; }

int VS_NotifyEvent(VS* vs, NERELAY_CONN* conn, int event, void* data)
{
    return vs->event_cb ? vs->event_cb(conn, event, data) : 0;
}

// ---- Real servers of a named group ----

RS* VS_AddRs(VS* vs, const char* group, uint8_t kind, uint32_t addr, uint16_t port)
{
    // A group that does not exist makes these calls return nullptr or do nothing.
    RS_GROUP* g = RS_GROUP_Find(&vs->groups, group);
    return g ? RS_GROUP_AddRs(g, kind, addr, port) : nullptr;
}

RS* VS_FindRs(VS* vs, const char* group, uint8_t kind, uint32_t addr, uint16_t port)
{
    RS_GROUP* g = RS_GROUP_Find(&vs->groups, group);
    return g ? RS_GROUP_FindRs(g, kind, addr, port) : nullptr;
}

RS* VS_NextRs(VS* vs, const char* group, RS* previous)
{
    RS_GROUP* g = RS_GROUP_Find(&vs->groups, group);
    return g ? RS_GROUP_NextRs(g, previous) : nullptr;
}

void VS_DelRs(VS* vs, const char* group, RS* rs)
{
    RS_GROUP* g = RS_GROUP_Find(&vs->groups, group);
    if (g) {
        RS_GROUP_DelRs(g, rs);
    }
}

void VS_DelAllRs(VS* vs, const char* group)
{
    RS_GROUP* g = RS_GROUP_Find(&vs->groups, group);
    if (g) {
        RS_GROUP_DelAllRs(g);
    }
}

// ---- Slots ----

static bool _vs_rs_used(const RS* rs) { return rs->flags & RS_F_USED; }

// A slot needs both bits to be picked; RS_GROUP_AddRs sets only RS_F_USED, so a new slot stays out
// of the round robin until RS_SetEnable(rs, 1).
static bool _vs_rs_usable(const RS* rs) { return (rs->flags & (RS_F_USED | RS_F_ENABLED)) == (RS_F_USED | RS_F_ENABLED); }

RS* RS_GROUP_FindRs(RS_GROUP* group, uint8_t kind, uint32_t addr, uint16_t port)
{
    for (RS& rs : group->rs) {
        if (_vs_rs_used(&rs) && rs.kind == kind && rs.addr == addr && rs.port == port) {
            return &rs;
        }
    }
    return nullptr;
}

// An identical slot is returned as it is, keeping its enable flag and conv; otherwise the first
// unused slot is zeroed, which clears ENABLED, PROXY, conv and kcp_port. nullptr when all eight
// are in use.
RS* RS_GROUP_AddRs(RS_GROUP* group, uint8_t kind, uint32_t addr, uint16_t port)
{
    RS* same = RS_GROUP_FindRs(group, kind, addr, port);
    if (same) {
        return same;
    }
    for (RS& rs : group->rs) {
        if (!_vs_rs_used(&rs)) {
            memset(&rs, 0, sizeof(rs));
            rs.flags = RS_F_USED;
            rs.kind = kind;
            rs.addr = addr;
            rs.port = port;
            return &rs;
        }
    }
    return nullptr;
}

RS* RS_GROUP_NextRs(RS_GROUP* group, RS* previous)
{
    RS* end = group->rs + RS_GROUP_SLOTS;
    // previous must point into this group's array; nullptr starts at slot 0, and the scan resumes
    // after previous, so deleting the current slot while walking skips nothing.
    for (RS* rs = previous ? previous + 1 : group->rs; rs < end; rs++) {
        if (_vs_rs_used(rs)) {
            return rs;
        }
    }
    return nullptr;
}

// Only the used bit is cleared; the other fields stay until RS_GROUP_AddRs reuses and zeroes the
// slot.
void RS_GROUP_DelRs(RS_GROUP*, RS* rs) { rs->flags &= (uint8_t)~RS_F_USED; }

void RS_GROUP_DelAllRs(RS_GROUP* group)
{
    for (RS& rs : group->rs) {
        rs.flags &= (uint8_t)~RS_F_USED;
    }
}

// Only bit 0 of on counts: 1 and 3 enable, 2 disables.
void RS_SetEnable(RS* rs, int on) { rs->flags = (uint8_t)((on & 1) ? rs->flags | RS_F_ENABLED : rs->flags & ~RS_F_ENABLED); }

void RS_SetConv(RS* rs, uint16_t conv) { rs->conv = conv; }

// The slots after the last pick first, the last pick itself last.
RS* RS_GROUP_PickRs(RS_GROUP* group)
{
    // With rr_index 2 and slots 2 and 5 usable, steps 1 to 3 check slots 3, 4 and 5 and pick 5;
    // the next call checks 6, 7, 0, 1 and picks 2. A single usable slot is found at step 8 every
    // time.
    for (uint32_t step = 1; step <= RS_GROUP_SLOTS; step++) {
        uint32_t i = (group->rr_index + step) % RS_GROUP_SLOTS;
        if (_vs_rs_usable(&group->rs[i])) {
            group->rr_index = i;
            return &group->rs[i];
        }
    }
    return nullptr;
}

// ---- Choice of the real server ----

int _vs_default_rs_choose(VS* vs, const void* data, int length, RS_GROUP** out)
{
    return RS_GROUP_Select(&vs->groups, vs->type, data, length, out);
}

// The pre-select hook's results: 0 and 1 are final, 2 goes on.
static int _vs_preselect(VS* vs, NERELAY_CONN* conn, const void* data, int length, RS_ADDR* out)
{
    int r = vs->preselect(vs, conn, data, length, out);
    // Results outside 0 to 2 become -1, so a hook returning -16 or 7 fails the selection.
    return (r >= 0 && r <= 2) ? r : -1;
}

static void _vs_fill_addr(const RS* rs, RS_ADDR* out)
{
    out->kcp_port = rs->kcp_port;
    out->addr = rs->addr;
    out->port = rs->port;
    out->conv = rs->conv;
    out->kind = rs->kind;
    // Only the proxy bit is rewritten from the slot; the other bits of out->flags and kcp_addr
    // keep what the caller or the hook left.
    out->flags = (uint8_t)((out->flags & ~RS_ADDR_F_PROXY) | ((rs->flags & RS_F_PROXY) ? RS_ADDR_F_PROXY : 0));
}

int VS_SelectRs(VS* vs, NERELAY_CONN* conn, const void* data, int length, RS_ADDR* out)
{
    if (vs->preselect) {
        int r = _vs_preselect(vs, conn, data, length, out);
        if (r != 2) {
            return r;
        }
    }
    RS_GROUP* group = nullptr;
    // The chooser's 1 passes through as more data needed; 0 or 2 with a group goes on to the round
    // robin; any other result or a null group is -1. out changes only on a 0 return.
    int r = vs->chooser(vs, data, length, &group);
    if (r == 1) {
        return 1;
    }
    if ((r != 0 && r != 2) || !group) {
        return -1;
    }
    RS* rs = RS_GROUP_PickRs(group);
    if (!rs) {
        ERR_Set(ERR_EMPTY, nullptr, kModule, "VS_SelectRs", __LINE__);
        return ERR_EMPTY;
    }
    _vs_fill_addr(rs, out);
    return 0;
}
