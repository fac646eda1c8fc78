// Output that never blocks: what a socket does not take now waits in the
// record's pending-output buffer until the socket is writable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conn/conn_list.hpp"

// One piece of a gathered write.
struct OutPart {
    const char* bytes;
    size_t n;
};

// The most parts one send takes.
inline constexpr size_t OUT_PARTS_MAX = 16;

// How the bytes of a send stand in their stream.
enum SendEnd : uint8_t {
    SEND_GOES_ON = 0,
    // The connection closes right after them: the kernel may hold them
    // back until the close, so that the end of the stream leaves in the
    // same segment instead of one of its own.
    SEND_THEN_CLOSE,
};

// Sends the parts, in order, to rec's socket after any output already
// pending, in one system call where the socket takes them.  A socket that
// fails (its peer has gone) drops the bytes; the failure shows later as end
// of stream or an error on its own reads.
void send_parts(Conn* rec, const OutPart* parts, size_t count, SendEnd end = SEND_GOES_ON);

inline void send_out(Conn* rec, const char* bytes, size_t n)
{
    OutPart part = {bytes, n};
    send_parts(rec, &part, 1);
}

// Writes pending output now that the socket is writable: the buffered
// bytes, then those in the record's pipe.
void flush_out(Conn* rec);

// The same, and the partner, held back while the output waited, goes on
// the service queue once none is left.
void send_pending(Conn* rec);

// While sends are held (within a pass of the loop), a send of at most
// HELD_SEND_MAX bytes to a record with nothing pending waits in the
// record's buffer, as if the socket had not taken it, until the hold
// ends; the pass's sends then leave in one run.  Each one to a sleeping
// peer would wake it; in a run, a peer woken by the first is still awake
// for the next, and that wakeup is much of what a small exchange costs.
// A send that ends its connection is never held: its close is (see
// hold_closes).  Ending the hold sends what it holds.
inline constexpr size_t HELD_SEND_MAX = 16 * 1024;
void hold_sends(bool on);

inline bool has_output(const Conn* rec)
{
    return !buf_empty(rec->io.out) || rec->io.piped > 0;
}

// Shuts down writing on rec's socket once its pending output has gone (at
// once when none is pending), so its peer reads the end of the stream just
// after the last byte while rec can still read what the peer sends.
void shut_output(Conn* rec);

// The pipe through which a bulk move reaches rec's socket.
//
// The most bytes one splice moves, and the size asked for the pipe.
inline constexpr size_t PIPE_SIZE = 1024 * 1024;

// What a pipe holds where its size cannot be set or read.
inline constexpr uint32_t PIPE_DEFAULT_SIZE = 64 * 1024;

// How long a pipe stays after the last byte went into it: a source that
// runs dry for a moment costs no new pipe, and an idle pair holds none
// for long.
inline constexpr long PIPE_KEEP_MS = 1000;

// Opens rec's pipe unless it has one, and arms its keep timer.  Returns
// 0, or -1 when no pipe could be made.
int open_pipe(Conn* rec);

// Counts n bytes gone into rec's pipe, which keeps it for PIPE_KEEP_MS
// more.
void note_piped(Conn* rec, size_t n);

// Whether a splice error means that splice cannot be used between these
// descriptors at all, as opposed to a failed socket.
bool splice_unsupported(int err);
