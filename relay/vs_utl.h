// Virtual servers: what the relay listens for (a named service of one type
// at an address and port, with an event callback through which its owner
// follows every relayed connection) and its named groups of up to eight
// real servers, with the choice of the real server for a new client.
// vs_utl holds the list, the virtual server and the slots; rs_group_mng
// the group lists and the choice of a group.
#pragma once

#include <stdint.h>

struct NERELAY_CONN;

// Two links of a circular list whose head is a VS_LINK of its own.
struct VS_LINK {
    VS_LINK* next;
    VS_LINK* prev;
};

#define VS_NAME_SIZE 32
#define RS_GROUP_NAME_SIZE 64
#define RS_GROUP_SLOTS 8
#define RS_GROUP_DEFAULT "default"

// Service types.
enum {
    VS_TYPE_TCP = 0,
    VS_TYPE_HTTP = 2,       // group chosen by the request's Host; the relay opens no service of it
    VS_TYPE_HTTP_ALT = 3,   // likewise
    VS_TYPE_SSL = 4,        // group chosen by the ClientHello's server name
    VS_TYPE_KCP = 5,
    VS_TYPE_UTP = 6,
    VS_TYPE_COUNT           // sizes the tables indexed by type
};

// VS flags.
enum : uint8_t {
    VS_F_REQUESTED = 1,       // NERELAY_OpenService asked for it
    VS_F_OPEN = 2,            // listening side open
    VS_F_PROXY_IN = 16,       // clients start with a PROXY v2 header
    VS_F_PORT_FALLBACK = 32,  // a port that cannot be bound falls back to one the system chooses
    VS_F_REUSEPORT = 64,      // SO_REUSEPORT on the listening socket
    VS_F_SYN_TARGET = 128,    // a KCP client's SYN payload may name the server to connect to
};

// Events of VS_EVENT_CB.
enum {
    VS_EV_ACCEPTED = 0,
    VS_EV_FRONT_DATA = 1,
    VS_EV_BACK_CREATED = 2,
    VS_EV_BACK_CONNECTED = 3,
    VS_EV_BACK_DATA = 4,
    VS_EV_BACK_WRITABLE = 5,
    VS_EV_CLOSING = 6,
};

// RS flags.
enum : uint8_t {
    RS_F_USED = 1,
    RS_F_ENABLED = 2,
    RS_F_PROXY = 4,   // send a PROXY v2 header to this server
};

// Real-server kinds.
enum {
    RS_KIND_TCP = 0,
    RS_KIND_SSL = 3,
    RS_KIND_SSL_ALT = 4,
    RS_KIND_KCP = 5,
    RS_KIND_COUNT           // sizes the tables indexed by kind
};

// One real-server slot.
struct RS {
    uint8_t flags;       // RS_F_*
    uint8_t kind;        // RS_KIND_*
    uint16_t conv;       // KCP conversation the server listens on
    uint16_t port;       // network order
    uint32_t addr;       // network order
    uint32_t kcp_port;   // handed to a KCP server's conversation as its remote port word
};

struct RS_GROUP {
    VS_LINK link;
    char name[RS_GROUP_NAME_SIZE];
    const char* host_pattern;   // NULL = none; owned by whoever set it
    uint32_t rr_index;          // slot picked last
    RS rs[RS_GROUP_SLOTS];
};

// What VS_SelectRs chose.
struct RS_ADDR {
    uint32_t kcp_addr;   // left as the caller set it unless a pre-select hook fills it
    uint32_t kcp_port;
    uint32_t addr;       // network order
    uint16_t port;       // network order
    uint16_t conv;
    uint8_t kind;
    uint8_t flags;       // bit0: send a PROXY v2 header
};

enum : uint8_t { RS_ADDR_F_PROXY = 1 };

struct VS;

typedef int (*VS_EVENT_CB)(NERELAY_CONN* conn, int event, void* data);
// < 0 failure, 0 out filled, 1 more data needed, 2 go on with the chooser.
typedef int (*VS_PRESELECT_HOOK)(VS* vs, NERELAY_CONN* conn, const void* data, int length, RS_ADDR* out);
// < 0 failure, 0 or 2 *out chosen, 1 more data needed.
typedef int (*VS_RS_CHOOSER)(VS* vs, const void* data, int length, RS_GROUP** out);
typedef int (*VS_FOREACH_FN)(VS* vs, void* user);

struct VS {
    VS_LINK link;
    char name[VS_NAME_SIZE];
    uint8_t flags;               // VS_F_*
    uint8_t type;                // VS_TYPE_*
    uint16_t port;               // network order
    uint16_t bound_port;         // network order
    uint32_t addr;               // network order
    uint32_t kcp_addr;           // copied into each new connection
    intptr_t listen_handle;      // socket, conversation id or handle; -1 none
    int32_t refs;                // atomic; the list holds one
    const char* ca_file;
    const char* cert_file;
    const char* key_file;
    void* tls_ctx;               // server context of a TLS service
    VS_EVENT_CB event_cb;
    VS_PRESELECT_HOOK preselect;
    VS_RS_CHOOSER chooser;
    VS_LINK groups;              // RS_GROUP, newest first
};

struct VS_LIST {
    int32_t max;     // 0 = no limit
    int32_t count;
    VS_LINK head;    // newest first
};

// The list operations both modules share.
inline void _vs_link_init(VS_LINK* head) { head->next = head->prev = head; }
inline void _vs_link_front(VS_LINK* head, VS_LINK* link)
{
    link->prev = head;
    link->next = head->next;
    head->next->prev = link;
    head->next = link;
}
inline void _vs_link_remove(VS_LINK* link)
{
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->next = link->prev = link;
}

// ---- List and virtual servers (vs_utl) ----

void VS_InitList(VS_LIST* list, int max);
VS* _vs_add_default_rs_group(VS_LIST* list, const char* name, int type);
void _vs_unlink(VS_LIST* list, VS* vs);
VS* VS_Find(VS_LIST* list, const char* name);
int VS_ForEach(VS_LIST* list, VS_FOREACH_FN fn, void* user);
void VS_Ref(VS* vs);
void VS_Unref(VS* vs);

void VS_SetAddr(VS* vs, uint32_t addr, uint16_t port);
void VS_SetPortFallback(VS* vs, int on);
// Whether a KCP service honours the server address and port that a
// client's SYN payload names (off: the real server is chosen as for any
// client). Only for services whose clients may reach any address.
void VS_SetSynTarget(VS* vs, int on);
void VS_SetKcpAddr(VS* vs, uint32_t word);
uint32_t VS_GetKcpAddr(const VS* vs);
void VS_SetEventCallback(VS* vs, VS_EVENT_CB callback);
void VS_SetPreSelectHook(VS* vs, VS_PRESELECT_HOOK hook);
void VS_SetRsChooser(VS* vs, VS_RS_CHOOSER chooser);
int VS_NotifyEvent(VS* vs, NERELAY_CONN* conn, int event, void* data);

// Real servers in the group named group (NULL = "default"), which must exist.
RS* VS_AddRs(VS* vs, const char* group, uint8_t kind, uint32_t addr, uint16_t port);
RS* VS_FindRs(VS* vs, const char* group, uint8_t kind, uint32_t addr, uint16_t port);
RS* VS_NextRs(VS* vs, const char* group, RS* previous);
void VS_DelRs(VS* vs, const char* group, RS* rs);
void VS_DelAllRs(VS* vs, const char* group);

// 0 with out filled, 1 more data needed, -16 no usable slot, -1 failure.
int VS_SelectRs(VS* vs, NERELAY_CONN* conn, const void* data, int length, RS_ADDR* out);
int _vs_default_rs_choose(VS* vs, const void* data, int length, RS_GROUP** out);

// Slots
RS* RS_GROUP_AddRs(RS_GROUP* group, uint8_t kind, uint32_t addr, uint16_t port);
RS* RS_GROUP_FindRs(RS_GROUP* group, uint8_t kind, uint32_t addr, uint16_t port);
RS* RS_GROUP_NextRs(RS_GROUP* group, RS* previous);
void RS_GROUP_DelRs(RS_GROUP* group, RS* rs);
void RS_GROUP_DelAllRs(RS_GROUP* group);
void RS_SetEnable(RS* rs, int on);
void RS_SetConv(RS* rs, uint16_t conv);
// Round robin over the slots in use and enabled; NULL when none is.
RS* RS_GROUP_PickRs(RS_GROUP* group);

// ---- Group lists and the choice of a group (rs_group_mng) ----

void RS_GROUP_InitList(VS_LINK* head);
RS_GROUP* RS_GROUP_Get(VS_LINK* head, const char* name);
RS_GROUP* RS_GROUP_Find(VS_LINK* head, const char* name);
RS_GROUP* RS_GROUP_Next(VS_LINK* head, RS_GROUP* previous);
void _rs_group_unlink(RS_GROUP* group);
void RS_GROUP_FreeAll(VS_LINK* head);
// The default chooser's work: by Host for the HTTP types, by server name
// for TLS, else the newest group.
int RS_GROUP_Select(VS_LINK* groups, int type, const void* data, int length, RS_GROUP** out);
