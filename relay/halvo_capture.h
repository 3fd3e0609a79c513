// The Host capture of the relay service: the event callback of a virtual
// server whose clients speak HTTP/1.1. It waits for each client's complete
// first request head, records the request's Host in g_tarn_halvo_rules
// under the descriptor of the socket towards the real server (the rule
// goes with its connection), and follows the framing of every request
// after it: each head must be one that servers read as the capture does,
// naming the same Host, whole in the rule, before a byte of it passes. The
// server's answers are followed as well, so that a connection whose client
// is cut off after a refused head still gets the answers under way. Used
// by tarn_halvo and by every relay of the same capture (the TLS relay
// driver of the tests).
#pragma once

#include <stdint.h>

#include "netend_relay.h"

// The value of g_tarn_halvo_rules: the Host, zero-padded; a 256-byte Host
// has no terminating zero.
struct HALVO_RULE {
    char host[256];
};
static_assert(sizeof(HALVO_RULE) == 256);

// Opens the instance's g_tarn_halvo_rules for the capture to write: the
// descriptor, or the open's negative result (its error record printed).
// Without it the heads are still checked and nothing is recorded.
int HALVO_CaptureOpenRules(const char* instance);

// The virtual server's event callback (a VS_EVENT_CB). The connection's
// user flags are the capture's.
int HALVO_CaptureEvent(NERELAY_CONN* conn, int event, void* data);
