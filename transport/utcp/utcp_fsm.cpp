// State machine of the user-space TCP stack.
#include "utcp_fsm.h"

#include "utcp_ev.h"

const char* const g_utcp_state_names[UTCP_STATE_COUNT] = {
    "CLOSED",   "LISTEN",  "SYNSENT", "SYNRECEIVED", "ESTABLISHED", "CLOSEWAIT",
    "FINWAIT1", "CLOSING", "LASTACK", "FINWAIT2",    "TIMEWAIT",
};

const char* const g_utcp_event_names[UTCP_EV_COUNT + 1] = {
    "SYN", "SYNACK", "FIN", "ACK", "RST", "NONE", "TIMEOUT", nullptr,
};

const char* _utcp_state_name(uint8_t state)
{
    return state < UTCP_STATE_COUNT ? g_utcp_state_names[state] : "unknown";
}

void _utcp_fsm_set_state(uint8_t state, UTCP_TCB* tcb)
{
    if (_utcp_log_on(tcb->ctx, UTCP_LOG_APP)) {
        char text[UTCP_TEXT_SIZE];
        _utcp_log(tcb->ctx, UTCP_LOG_APP, "%s [%s] state migrated: %s -> %s.\r\n", _utcp_role(tcb, true),
                  _utcp_tcb_to_string(tcb, text, sizeof(text)), _utcp_state_name(tcb->state),
                  _utcp_state_name(state));
    }
    tcb->state = state;
}
