// One side of a relayed connection: a transport reached through three
// operations, a read buffer, a write buffer, the endpoint of the other side
// (its peer) and the hooks through which the relay follows the data.
// netend_utl holds the endpoint, netend_inner the transport adapters and
// the growth of the receive room.
#pragma once

#include <stdint.h>

#include "mypoll_utl.h"
#include "vbuf_utl.h"

// The module name that the endpoints' buffer allocations and records carry.
inline constexpr char kNetendModule[] = "netend_utl";

#define NETEND_BUF_HIGH 8192

enum {
    NETEND_KIND_NONE = 0,     // never open
    NETEND_KIND_FD = 1,       // socket, socket adapter
    NETEND_KIND_CONN = 2,     // CONN pointer
    NETEND_KIND_FD_BARE = 3,  // socket without an adapter
    NETEND_KIND_KCP = 4,      // KCP conversation
    NETEND_KIND_UTCP = 5,     // user-space TCP handle
    NETEND_KIND_COUNT = 6,
};

enum {
    NETEND_F_PROXY_EXPECT = 1,    // a PROXY v2 header is expected at the start of the received data
    NETEND_F_PROXY_DONE = 2,      // that header was consumed
    NETEND_F_RECV_PENDING = 4,    // the receive step waits for more data
    NETEND_F_WRITE_STOPPED = 8,
    NETEND_F_CLOSED = 16,
    NETEND_F_FORWARD = 32,        // pull the peer's received bytes into the write buffer
};

// ctrl operations
enum {
    NETEND_CTRL_CLOSE = 0,
    NETEND_CTRL_ADD = 1,
    NETEND_CTRL_DEL = 2,
};

struct NETEND;

typedef int (*NETEND_HOOK)(NETEND* endpoint);

// read: > 0 bytes read, 0 nothing now, < 0 error or closed.
// write: > 0 bytes taken, 0 nothing now, < 0 error.
// ctrl: close the transport, or add / remove the event bits *events; 0.
struct NETEND_OPS {
    int (*ctrl)(NETEND* endpoint, int op, int* events);
    int (*read)(NETEND* endpoint, void* buffer, int length);
    int (*write)(NETEND* endpoint, const void* data, int length);
};

struct NETEND {
    uint8_t kind;                 // NETEND_KIND_*
    uint8_t flags;                // NETEND_F_*
    uint32_t proxy_src_addr;      // from a received PROXY v2 header, network order
    uint32_t proxy_dst_addr;
    uint16_t proxy_src_port;
    uint16_t proxy_dst_port;
    union {
        int32_t fd;               // kinds 1 and 3; -1 when none
        void* handle;             // kinds 2, 4, 5; NULL when none
    };
    MYPOLL* poller;               // where the socket adapter registers
    NETEND* peer;                 // the other side
    VBUF rbuf;                    // received bytes not yet taken
    VBUF wbuf;                    // bytes waiting to be sent
    uint32_t rbuf_high;           // 8192
    uint32_t wbuf_high;           // 8192
    NETEND_OPS ops;
    NETEND_HOOK recv_hook;        // > 0 wants more data, 0 done, < 0 error
    NETEND_HOOK writable_hook;    // result unused
};

int NETEND_Init(NETEND* endpoint);
void NETEND_FreeBuffers(NETEND* endpoint);
// -7 for a kind outside the table or one whose transport this build lacks.
int NETEND_SetKind(NETEND* endpoint, int kind);
void NETEND_SetFd(NETEND* endpoint, int fd);
void NETEND_SetHandle(NETEND* endpoint, void* handle);
void NETEND_SetRecvHook(NETEND* endpoint, NETEND_HOOK hook);
void NETEND_SetWritableHook(NETEND* endpoint, NETEND_HOOK hook);

uint64_t NETEND_GetRecvLen(const NETEND* endpoint);
uint64_t NETEND_GetSendLen(const NETEND* endpoint);
bool NETEND_IsOpen(const NETEND* endpoint);
bool NETEND_IsClosed(const NETEND* endpoint);

int NETEND_AddPollerEvent(NETEND* endpoint, uint32_t bits);
int NETEND_DelPollerEvent(NETEND* endpoint, uint32_t bits);
int NETEND_StopWrite(NETEND* endpoint);
int NETEND_ResumeWrite(NETEND* endpoint);
int NETEND_SetForwardMode(NETEND* endpoint, int on);
int NETEND_Close(NETEND* endpoint);

// Takes up to n received bytes; 0 while the receive step waits.
int NETEND_Read(NETEND* endpoint, void* buffer, int n);
// Queues n bytes to send and returns n; 0 with nothing queued when the
// write buffer is at its high-water mark (a negative force queues anyway).
int _netend_write(NETEND* endpoint, const void* data, int n, int force);
// Sends once what the write buffer holds: the count taken, or the write
// operation's negative result.
int NETEND_Flush(NETEND* endpoint);
int NETEND_Forward(NETEND* source, NETEND* target, uint32_t limit);
int NETEND_ReserveRecv(NETEND* endpoint);
int NETEND_AddProxyV2Header(NETEND* endpoint, uint32_t dst_addr, uint32_t src_addr, uint16_t dst_port,
                            uint16_t src_port);

// Handles one transport event; 0, or negative when the endpoint is done.
int NETEND_Pump(NETEND* endpoint, uint32_t events);

// Adapters (netend_inner)
int NETEND_InstallFdOps(NETEND* endpoint);
// A CONN of type 1 or 2; other types are refused by every operation.
int NETEND_InstallConnOps(NETEND* endpoint);
