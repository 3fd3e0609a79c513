// The state machine of the user-space TCP stack: every received segment
// that the segment-input path matched with a record is classified by its
// flags byte and handled by the handler of that event in the record's
// state; the handshake on both sides, in-order data, the close with its FIN
// states, resets, and the RTT estimator.
#pragma once

#include <stdint.h>

#include "utcp_pkt.h"
#include "utcp_tcb.h"

enum {
    UTCP_EV_SYN = 0,
    UTCP_EV_SYNACK = 1,
    UTCP_EV_FIN = 2,
    UTCP_EV_ACK = 3,
    UTCP_EV_RST = 4,
    UTCP_EV_NONE = 5,
    UTCP_EV_TIMEOUT = 6,
    UTCP_EV_COUNT = 7,
};

// The smallest MSS a connection takes, whatever a peer announces, so that a
// segment always carries data next to its timestamps option.
enum : uint16_t { UTCP_MSS_FLOOR = 64 };

extern const char* const g_utcp_state_names[UTCP_STATE_COUNT];
extern const char* const g_utcp_event_names[UTCP_EV_COUNT + 1];
extern uint32_t g_utcp_flags_event[256];

// A handler of one event in one state: consumes the packet; 0 handled, -1
// dropped, or the result of the segment it sent.
typedef int (*UTCP_FSM_FN)(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb, void* arg);
extern const UTCP_FSM_FN g_utcp_fsm_table[UTCP_STATE_COUNT][UTCP_EV_COUNT];

// Logs the state change (log flag bit 1) and sets the state.
void _utcp_fsm_set_state(uint8_t state, UTCP_TCB* tcb);

// The state-machine name of a state ("unknown" past the table).
const char* _utcp_state_name(uint8_t state);

// Sequence-number order (RFC 9293: modulo 2^32).
inline bool _utcp_seq_lt(uint32_t a, uint32_t b) { return (int32_t)(a - b) < 0; }
inline bool _utcp_seq_gt(uint32_t a, uint32_t b) { return (int32_t)(a - b) > 0; }

// The peer's window, and the largest it ever offered (MAX.SND.WND of RFC
// 5961), which bounds the acknowledgements taken and the segments that a
// small window lets go (the sender's SWS avoidance, RFC 9293
// 3.8.6.2.1).
inline void _utcp_set_peer_wnd(UTCP_TCB* tcb, uint32_t wnd)
{
    tcb->peer_wnd = wnd;
    tcb->max_snd_wnd = wnd > tcb->max_snd_wnd ? wnd : tcb->max_snd_wnd;
}
// TS.Recent, and the tick it was set, from which PAWS tells whether it is
// still valid (RFC 7323 5.5).
void _utcp_ts_recent_set(UTCP_TCB* tcb, uint32_t tsval);

// Data bytes of the segment whose headers open the packet's first block.
uint32_t _utcp_seg_datalen(MBUF* packet, const uint8_t* tcp);
// MSS held to its floor.
uint16_t _utcp_mss_floor(uint32_t mss);
// Emptiness of the two packet queues, each read under its lock.
bool _utcp_sndq_empty(UTCP_TCB* tcb);
bool _utcp_rcvq_empty(UTCP_TCB* tcb);

void _utcp_fsm_init();
int _utcp_fsm_dispatch(MBUF* packet, const uint8_t* tcp, UTCP_TCB* tcb, void* arg);
void _utcp_apply_syn_options(uint16_t own_mss, const UTCP_OPTIONS* o, UTCP_TCB* tcb);
void _utcp_rtt_update(uint32_t tsecr, const uint8_t* tcp, UTCP_TCB* tcb);
void _utcp_rto_update(UTCP_TCB* tcb);
// Appends the segment's new bytes (within the receive window) to the
// receive queue; consumes the packet. 1 when bytes were delivered.
int _utcp_deliver_data(const uint8_t* tcp, uint32_t len, MBUF* packet, UTCP_TCB* tcb);
int _utcp_passive_established(const uint8_t* tcp, int from_cookie, MBUF* packet, UTCP_TCB* tcb);
int _utcp_cookie_child(UTCPCTX* ctx, const uint8_t* tcp, MBUF* packet, UTCP_TCB* listener, uint16_t mss);
// Sends the FIN that the application's close left owed, once the send
// queue has drained in ESTABLISHED or CLOSEWAIT; 1 when it went out.
int _utcp_send_owed_fin(UTCP_TCB* tcb);

int _utcp_fsm_drop(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb, void* arg);
