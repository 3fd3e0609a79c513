// The out-of-order queue of the user-space TCP stack and the SACK report
// that follows it, kept by the segment-input path under the connection's
// state lock.
//
// The queue keeps what arrived ahead of RCV.NXT as runs: each entry is a
// packet buffer of data alone (its headers cut off) holding the bytes
// [seq, end), end past the FIN when the run ends with one; runs neither
// overlap nor touch, and stand in order of sequence number. A segment that
// continues a run joins it: its bytes are copied into the room behind the
// run's last bytes when they fit there, so that a peer sending a byte at a
// time does not pin a cluster per byte, and otherwise its blocks move
// behind the run's. What the runs pin, buffer records and whole clusters,
// is held to about twice the receive buffer: a segment that would take the
// queue beyond is dropped, and the peer sends it again. The SACK report
// follows the runs: each of its blocks is a run.
//
// Beside the list, which keeps the runs in order for delivery, the runs
// form a treap: a binary search tree by sequence number that is a heap by
// a random priority, so that a segment finds its place in about log n
// steps wherever it falls, at the head of a long queue or at its end.
#pragma once

#include <stdint.h>

#include "utcp_tcb.h"

// Keeps the data of a segment that starts at seq, ahead of RCV.NXT inside
// the window, once its headers (the first `headers` bytes of m) are cut
// off; fin: the segment carries the peer's FIN. What lies beyond the window
// (with a FIN there) is cut off. The run that holds its bytes afterwards,
// or NULL when the queue had no room for them; the packet is consumed.
MBUF* _utcp_ooo_insert(UTCP_TCB* tcb, MBUF* m, uint32_t headers, uint32_t seq, bool fin);

// The last run of the queue that starts at or before seq, or NULL; *steps
// (when asked) receives the runs the search looked at.
MBUF* _utcp_ooo_before(const UTCP_TCB* tcb, uint32_t seq, uint32_t* steps);

// Hands the runs that RCV.NXT has reached to the state machine; true when
// one was taken.
bool _utcp_ooo_drain(UTCP_TCB* tcb);

// Frees the queue (a record's end, or a connection past ESTABLISHED, which
// keeps nothing out of order).
void _utcp_ooo_free(UTCP_TCB* tcb);

// The run that the latest segment went into comes first in the SACK report
// (RFC 2018); the blocks it took in leave, the others keep their order
// behind it.
void _utcp_sack_note(UTCP_TCB* tcb, MBUF* run);

// After the queue drained: the blocks at or below RCV.NXT leave the
// report, and runs from the lowest that it lacks fill it up again.
void _utcp_sack_rebuild(UTCP_TCB* tcb);
