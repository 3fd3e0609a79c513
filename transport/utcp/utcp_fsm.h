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

extern const char* const g_utcp_state_names[UTCP_STATE_COUNT];
extern const char* const g_utcp_event_names[UTCP_EV_COUNT + 1];

// Logs the state change (log flag bit 1) and sets the state.
void _utcp_fsm_set_state(uint8_t state, UTCP_TCB* tcb);

// The state-machine name of a state ("unknown" past the table).
const char* _utcp_state_name(uint8_t state);

// ---- Built with the segment-input path ----

void _utcp_fsm_init();
int _utcp_fsm_dispatch(MBUF* packet, const uint8_t* tcp, UTCP_TCB* tcb, void* arg);
void _utcp_apply_syn_options(uint16_t own_mss, const UTCP_OPTIONS* o, UTCP_TCB* tcb);
void _utcp_rtt_update(uint32_t tsecr, const uint8_t* tcp, UTCP_TCB* tcb);
void _utcp_rto_update(UTCP_TCB* tcb);
