// Moving bytes between the two ends of a proxied pair.  The relay knows
// streams, not what they carry: the protocol layer above decides which
// bytes go on, and uses these steps to move them.
#pragma once

#include <cstddef>

#include "conn/conn_list.hpp"
#include "net/output.hpp"

// The most bytes one turn of a record moves, so that every other ready
// record is still served in the same pass.
inline constexpr size_t RELAY_BUDGET = 256 * 1024;

// Gets rec ready for a turn: closes it when its partner is gone (returns
// false), and reads its socket unless bytes are already buffered and the
// socket has reported nothing since.
bool relay_prepare(Conn* rec);

// The bytes of rec's input from offset from on that may go on now: every
// byte buffered, up to the budget for the turn.
size_t relay_span(const Conn* rec, size_t from = 0);

// Sends the parts to rec's partner in one write and drops the first taken
// bytes of rec's input; the taken bytes count twice in bytes, and both
// records' last_activity is refreshed.  The parts may hold less than was
// taken (bytes left out) or more (bytes added); added bytes are not
// counted.
void relay_send(Conn* rec, const OutPart* parts, size_t count, size_t taken,
                SendEnd end = SEND_GOES_ON);

// After a turn that moved nothing: at end of stream both ends are closed;
// after a read error rec is closed and its partner is reset once its
// output has gone, so that its reader sees the error too.  (An origin that
// ends before any byte of its answer is the protocol layer's to answer:
// it reads the answer's head itself.)
void relay_finish(Conn* rec);

// How many bytes a stream copies in these turns before it is bulk.
inline constexpr size_t BULK_MARK = 256 * 1024;

// A whole turn for a stream whose bytes all go on unchanged.  A stream
// that has copied BULK_MARK bytes here is bulk: from then on, while none
// of it is buffered, its socket is spliced into the partner's pipe, which
// is opened for the move and closed once it has held nothing for
// PIPE_KEEP_MS after its last byte.  Where splice cannot be used, the turn
// copies.
void relay_bytes(Conn* rec);

// The roles of a pair's ends that pass bytes unchanged with no protocol
// state: an origin whose exchange has gone, and the ends the tests pair
// by hand.  A relaying origin may still hold an entry the pool lent it.
extern const Role RELAYING_CLIENT;
extern const Role RELAYING_ORIGIN;

enum RelayOutcome {
    RELAY_GOING, // bytes moved, or none could move now
    RELAY_ENDED, // rec's stream has ended (end of stream or a read error) with nothing left
};

// The same turn, moving at most limit bytes of rec's stream, splicing or
// copying; at the end of rec's stream nothing is closed: the caller
// decides (relay_finish does what relay_bytes does).
RelayOutcome relay_stream(Conn* rec, size_t limit);

// How often the records whose output must leave before their reset are
// looked at: the kernel says nothing when a socket's queue empties.
inline constexpr long DRAIN_CHECK_MS = 10;

// Whether every byte given to rec's socket has left for the network, so
// that a reset no longer throws any of them away.
bool output_gone(const Conn* rec);
