// Real-server groups of a virtual server: the group list, and the choice of
// a group for a new client by the request's Host, by the ClientHello's
// server name, or simply the newest group.
#include <string.h>

#include "http_head_parse.h"
#include "http_head_raw.h"
#include "ip46_utl.h"
#include "mem_alloc.h"
#include "tls_hello.h"
#include "txt_utl.h"
#include "vs_utl.h"

static constexpr char kModule[] = "rs_group_mng";

// The cast gives the group only while link is the first member of RS_GROUP.
static RS_GROUP* _rs_group_of(VS_LINK* link) { return reinterpret_cast<RS_GROUP*>(link); }

// A NULL name stands for RS_GROUP_DEFAULT in Find and Get alike, so both reach the same group.
static const char* _rs_group_name(const char* name) { return name ? name : RS_GROUP_DEFAULT; }

// ---- Group list ----

void RS_GROUP_InitList(VS_LINK* head) { _vs_link_init(head); }

RS_GROUP* RS_GROUP_Find(VS_LINK* head, const char* name)
{
    name = _rs_group_name(name);
    for (VS_LINK* l = head->next; l != head; l = l->next) {
        if (strcmp(_rs_group_of(l)->name, name) == 0) {
            return _rs_group_of(l);
        }
    }
    return nullptr;
}

RS_GROUP* RS_GROUP_Get(VS_LINK* head, const char* name)
{
    name = _rs_group_name(name);
    // A name that does not fit with its terminator is refused rather than cut short, because Find
    // compares the whole name and could never find a cut copy again.
    if (strlen(name) >= RS_GROUP_NAME_SIZE) {
        return nullptr;
    }
    RS_GROUP* group = RS_GROUP_Find(head, name);
    if (group) {
        return group;
    }
    // A new group starts zeroed, so it has no host pattern and matches no name until one is set.
    // It goes in at the front, so every walk and the newest choice see it first.
    group = static_cast<RS_GROUP*>(MEM_Malloc(sizeof(RS_GROUP), kModule, __LINE__));
    if (!group) {
        return nullptr;
    }
    memset(group, 0, sizeof(*group));
    TXT_Strlcpy(group->name, name, sizeof(group->name));
    _vs_link_front(head, &group->link);
    return group;
}

RS_GROUP* RS_GROUP_Next(VS_LINK* head, RS_GROUP* previous)
{
    // A NULL previous starts at the newest group; NULL comes back after the last one.
    VS_LINK* l = previous ? previous->link.next : head->next;
    return l == head ? nullptr : _rs_group_of(l);
}

void _rs_group_unlink(RS_GROUP* group) { _vs_link_remove(&group->link); }

void RS_GROUP_FreeAll(VS_LINK* head)
{
    // Each pass frees the current first group until the head points back to itself.
    while (head->next != head) {
        RS_GROUP* group = _rs_group_of(head->next);
        _rs_group_unlink(group);
        MEM_Free(group, kModule, __LINE__);
    }
}

// ---- Choice of a group ----

// Newest first: an exact (whole-name) match is taken at once, else the
// longest match, the first of equals; NULL when no pattern matches.
static RS_GROUP* _rs_group_best(VS_LINK* head, const char* name, int len)
{
    RS_GROUP* best = nullptr;
    int best_match = -1;
    for (VS_LINK* l = head->next; l != head; l = l->next) {
        RS_GROUP* group = _rs_group_of(l);
        if (!group->host_pattern) {
            continue;
        }
        int m = HOST_MatchPattern(group->host_pattern, (int)strlen(group->host_pattern), name, len);
        // A match of the whole name wins at once. Otherwise a strictly larger result wins, so of
        // equal results the newer group stays. A negative result never beats the starting -1. For
        // a name of 7 bytes, a newer group at 3 and an older one at 5 give the older.
        if (m == len) {
            return group;
        }
        if (m > best_match) {
            best = group;
            best_match = m;
        }
    }
    return best;
}

static bool _rs_group_empty(const VS_LINK* head) { return head->next == head; }

static int _rs_group_found(RS_GROUP* group, RS_GROUP** out)
{
    if (!group) {
        return -1;
    }
    *out = group;
    return 0;
}

// The group of the request head's "Host" field (exact name).
static int _rs_group_by_host(VS_LINK* head, const void* data, int length, RS_GROUP** out)
{
    const char* bytes = static_cast<const char*>(data);
    int head_len = HTTP_GetHeadLen(bytes, length);
    // A head length of 0 means the head is not complete yet, so 1 asks for more data.
    if (head_len == 0) {
        return 1;
    }
    HTTP_HEAD_RAW raw;
    HTTP_RawInit(&raw);
    // The result stays -1 when parsing fails, the Host field is missing or empty, the list is
    // empty, or no pattern matches.
    int rc = -1;
    if (HTTP_RawParse(&raw, bytes, head_len) == 0) {
        const LSTR* host = HTTP_RawGetField(&raw, "Host");
        if (host && host->len > 0 && !_rs_group_empty(head)) {
            rc = _rs_group_found(_rs_group_best(head, host->data, (int)host->len), out);
        }
    }
    // Fini runs after every Init, including when parsing fails.
    HTTP_RawFini(&raw);
    return rc;
}

// The group of the ClientHello's server name.
static int _rs_group_by_sni(VS_LINK* head, const void* data, int length, RS_GROUP** out)
{
    if (!TLS_RecordComplete(data, length)) {
        return 1;
    }
    TLS_CLIENT_HELLO hello;
    LSTR sni;
    if (TLS_ParseClientHello(data, length, &hello) != 0
        || !TLS_FindSni(hello.extensions, hello.extensions_len, &sni) || _rs_group_empty(head)) {
        return -1;
    }
    return _rs_group_found(_rs_group_best(head, sni.data, (int)sni.len), out);
}

static int _rs_group_newest(VS_LINK* head, const void*, int, RS_GROUP** out)
{
    if (_rs_group_empty(head)) {
        // -2 tells an empty list apart from the -1 of a choice by name that matched nothing.
        return -2;
    }
    *out = _rs_group_of(head->next);
    return 0;
}

typedef int (*RS_GROUP_SELECT_FN)(VS_LINK* head, const void* data, int length, RS_GROUP** out);

struct RS_GROUP_SELECTOR {
    int type;
    RS_GROUP_SELECT_FN fn;
};

static constexpr RS_GROUP_SELECTOR kSelectors[] = {
    {VS_TYPE_HTTP, _rs_group_by_host},
    {VS_TYPE_HTTP_ALT, _rs_group_by_host},
    {VS_TYPE_SSL, _rs_group_by_sni},
};

// Results are 0 with *out set, 1 for more data, and -1 or -2 for no group. A type with a selector
// that matches nothing gets -1, not the newest group.
int RS_GROUP_Select(VS_LINK* groups, int type, const void* data, int length, RS_GROUP** out)
{
    for (const RS_GROUP_SELECTOR& s : kSelectors) {
        if (s.type == type) {
            return s.fn(groups, data, length, out);
        }
    }
    return _rs_group_newest(groups, data, length, out);
}
