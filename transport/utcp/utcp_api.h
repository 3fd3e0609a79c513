// The socket-like interface of the user-space TCP stack: handles are
// created in an instance, bound, made to listen or connect, accept
// connections, send and receive bytes or whole packet buffers, take
// options, and report readiness through one event callback each.
//
// Results: 0 or a count on success. The byte and packet counts of
// UTCP_Send, UTCP_Recv and UTCP_RecvPackets come with negative failures
// (-11 would block, -12 no memory, -22 bad argument or state), so that a
// transfer of 11 bytes is never taken for one that would block; the other
// calls return the positive errno numbers 11, 12, 22, 95 and 111, except
// UTCP_Bind (-13 bad argument, -3 port in use, 22 no free port or a handle
// past CLOSED) and the option calls (0 or -1).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utcp_tcb.h"

// Address of bind, connect and the name calls: family 2 or 10, then the
// address in network order (IPv4 in the first 4 bytes).
struct UTCP_ADDR {
    uint16_t family;
    uint16_t reserved;
    uint8_t addr[16];
};
static_assert(sizeof(UTCP_ADDR) == 20);
static_assert(offsetof(UTCP_ADDR, addr) == 4);

// A caller's packet list, linked through each MBUF's next field.
struct UTCP_PKT_LIST {
    MBUF* head;
    MBUF* tail;
    uint32_t count;
};

enum {
    UTCP_EAGAIN = 11,
    UTCP_ENOMEM = 12,
    UTCP_EINVAL = 22,
    UTCP_ENOADDR = 95,
    UTCP_ECONNFAIL = 111,
};

enum {
    UTCP_OPTION_SYN_PAYLOAD = 0,
    UTCP_OPTION_MSS = 1,
    UTCP_OPTION_TOS = 2,
    UTCP_OPTION_TCLASS = 3,
    UTCP_OPTION_BUFFER = 4,
    UTCP_OPTION_RST_CLOSE = 5,
    UTCP_OPTION_KEEPALIVE = 8,
    UTCP_OPTION_KEEPALIVE_PARAMS = 9,
    UTCP_OPTION_FLAG18 = 18,
};

UTCP_TCB* UTCP_Create(UTCPCTX* ctx, int family);
// The owner's last step before UTCPCTX_Fini: every record still in one of
// the instance's tables is detached and its initial reference dropped,
// the application's handles included (they are not used afterwards).
void UTCPCTX_EndAll(UTCPCTX* ctx);
int UTCP_Bind(UTCP_TCB* h, const UTCP_ADDR* addr, uint16_t port);
int UTCP_Listen(UTCP_TCB* h, uint32_t backlog);
UTCP_TCB* UTCP_Accept(UTCP_TCB* listener);
int UTCP_Connect(UTCP_TCB* h, const UTCP_ADDR* addr, uint16_t port);
int UTCP_Send(UTCP_TCB* h, const void* bytes, uint32_t len);
int UTCP_Recv(UTCP_TCB* h, void* buf, uint32_t size);
int UTCP_SendPackets(UTCP_TCB* h, UTCP_PKT_LIST* list);
int UTCP_RecvPackets(UTCP_TCB* h, UTCP_PKT_LIST* list);
void UTCP_Close(UTCP_TCB* h);

int UTCP_SetOpt(UTCP_TCB* h, int option, uint32_t size, const void* value);
int UTCP_GetOpt(UTCP_TCB* h, int option, uint32_t* size, void* value);
int UTCP_GetSockName(UTCP_TCB* h, UTCP_ADDR* addr, uint16_t* port);
int UTCP_GetPeerName(UTCP_TCB* h, UTCP_ADDR* addr, uint16_t* port);

void UTCP_SetEventCallback(UTCP_TCB* h, UTCP_EVENT_CB cb);
void UTCP_SetUserData(UTCP_TCB* h, int i, void* value);
void* UTCP_GetUserData(UTCP_TCB* h, int i);
void* UTCP_GetOutputArg(UTCP_TCB* h);
// Once a mask is set, the error event stays in it: a handle that a reset or
// a timer ended always tells its application, which then closes it.
void UTCP_SetEvents(UTCP_TCB* h, uint32_t bits);
void UTCP_AddEvents(UTCP_TCB* h, uint32_t bits);
void UTCP_DelEvents(UTCP_TCB* h, uint32_t bits);
void UTCP_SetTimeoutTime(UTCP_TCB* h, uint32_t seconds);
void UTCP_SetEventResetTime(UTCP_TCB* h, int on);
