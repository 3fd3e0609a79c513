// One handle over three transports: a plain socket, a TLS session on a
// socket, and a KCP conversation. Readiness from the poller (or the KCP
// layer) goes to one event callback; reads, writes and the close are
// chosen by the type. The CONN owns its socket and its session. The KCP
// conversation's user pointer must be its CONN (KCP_SetUser), which its
// creator sets: the KCP layer's events find the CONN through it.
#pragma once

#include <stdint.h>

#include "mypoll_utl.h"

enum {
    CONN_TYPE_FD = 1,
    CONN_TYPE_TLS = 2,
    CONN_TYPE_KCP = 3,
};

#define CONN_USER_SIZE 32

struct CONN;

// events: the poller's bits (EV_READ, EV_WRITE, EV_ERROR, EV_HANGUP,
// EV_TIMEOUT); user: the CONN's own copy of the record given to
// CONN_SetEvent.
typedef int (*CONN_EVENT_CB)(CONN* conn, uint32_t events, void* user);

struct CONN {
    uint8_t type;                      // CONN_TYPE_*
    uint8_t state;                     // the module's own bits
    uint8_t want;                      // the event bits its owner asked for (types 1 and 2)
    int32_t fd;                        // types 1 and 2; -1 when none
    void* session;                     // SSL (type 2) or KCP control block (type 3)
    MYPOLL* poller;                    // types 1 and 2
    CONN_EVENT_CB cb;
    uint8_t user[CONN_USER_SIZE];
    uint64_t user_words[2];
};
static_assert(sizeof(CONN) == 80);

CONN* CONN_Create(int type);
void CONN_Init(CONN* conn, int type);
// Releases socket and session; may be called again.
void CONN_Close(CONN* conn);
void CONN_Destroy(CONN* conn);

void CONN_SetType(CONN* conn, int type);
void CONN_SetFd(CONN* conn, int fd);
void CONN_SetSession(CONN* conn, void* session);
void* CONN_GetSession(CONN* conn);
void CONN_SetPoller(CONN* conn, MYPOLL* poller);
MYPOLL* CONN_GetPoller(CONN* conn);
int CONN_GetFd(CONN* conn);
void CONN_SetUserWord(CONN* conn, int index, uint64_t value);
uint64_t CONN_GetUserWord(CONN* conn, int index);

// Events: -1 for a NULL conn, -7 for a type this build does not carry.
int CONN_SetEvent(CONN* conn, uint32_t events, CONN_EVENT_CB cb, const void* user);
int CONN_AddEvent(CONN* conn, uint32_t events);
int CONN_DelEvent(CONN* conn, uint32_t events);
int CONN_ClearEvent(CONN* conn);
int CONN_ModifyEvent(CONN* conn, uint32_t events);
int CONN_SetTimtoutTime(CONN* conn, int seconds);
int CONN_SetEventResetTime(CONN* conn, int on);
int CONN_DelFromPoller(CONN* conn);

// Transfer: the transport's results unchanged (-11 would block; a read of
// 0 is an orderly close).
int CONN_Read(CONN* conn, void* buffer, int length);
int CONN_Write(CONN* conn, const void* data, int length);
// The bytes of first and then those of second in one call: what is taken
// is the front of the stream that they make. A TLS CONN gathers them into
// one record (up to the largest); the other types send the first alone.
int CONN_Write2(CONN* conn, const void* first, int first_len, const void* second, int second_len);
int CONN_WriteAll(CONN* conn, const void* data, int length);
int CONN_WriteString(CONN* conn, const char* text);
// Decrypted bytes a TLS CONN holds, which a read returns without the socket.
int CONN_Pending(CONN* conn);
// Whether a read of a TLS CONN returns without the socket (TLS_HasPending).
bool CONN_HasPending(CONN* conn);
// Ends the stream toward the peer, reading goes on: a socket's write side
// is shut, a TLS session sends its close-notify (at once, or when the
// socket next takes it). 0, a negative failure, -7 for a KCP conversation
// (which has no end of stream of its own) or another type.
int CONN_Shutdown(CONN* conn);

// What a CONN tells of its peer, by type; NULL for a NULL conn and where
// the type has nothing to tell. The server name the client of a TLS server
// session asked for (SNI; NULL when it named none); why a TLS session
// failed (TLS_FailureReason).
const char* CONN_GetServerName(CONN* conn);
const char* CONN_FailureReason(CONN* conn);
