// The relay.  Writes the bytes counter and both records' last_activity.
// Owns the drain queue: records whose partner ended with an error wait
// there for their output to leave before they are reset, looked at on a
// short timer because the kernel says nothing when its queue empties.
//
// A record is served only while its peer has no pending output (the event
// loop sees to that), so what one read took is always written, or waiting
// in the peer's buffer, before the next read: a peer that stops reading
// stops its partner's reads instead of the server.
//
// Bulk streams skip the copies: once a stream has copied BULK_MARK bytes
// past its head, it is taken to be bulk for the rest of its life, and
// from the next turn on, while nothing of it is buffered, its socket is
// spliced into the partner's pipe and the pipe into the partner's socket.
// A smaller stream (every small response: one read takes it all) never
// costs a pipe.  Whether a single read fills the input bound depends on
// how far the socket's window has grown, so the mark counts bytes, not
// reads.  The pipe is the partner's pending output, so the partner's
// backpressure holds the stream back exactly as its buffer does.  It stays
// while the stream moves and for PIPE_KEEP_MS after its last byte, so a
// source that runs dry for a moment costs no new pipe, and is given back
// after that, so an idle pair holds none.  A splice moves as much as the
// pipe holds.
#include "net/relay.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "conn/timers.hpp"
#include "conn/transport.hpp"
#include "log/stats.hpp"
#include "net/input.hpp"
#include "net/origin_pool.hpp"
#include "net/output.hpp"

namespace {

Timer drain_timer = {};

void on_drain_timer(Timer*)
{
    Conn* rec = first_queued(DRAIN_QUEUE);
    while (rec != nullptr) {
        Conn* next = rec->loop.drain.next;
        flush_out(rec);
        if (output_gone(rec))
            close_conn(rec);
        rec = next;
    }
    if (first_queued(DRAIN_QUEUE) != nullptr)
        timer_arm_in(&drain_timer, DRAIN_CHECK_MS, on_drain_timer, nullptr);
}

// Counts bytes taken from rec's socket, of which sent went to its partner
// (lines left out or added by the layer above make the two differ).
void count_moved(Conn* rec, size_t taken, size_t sent)
{
    note_activity(rec);
    Stats.bytes += 2 * taken;
    rec->io.taken += taken;
    rec->peer->io.given += sent;
}

bool may_splice(const Conn* rec)
{
    return !rec->io.no_splice && !rec->peer->io.no_splice;
}

enum SpliceOutcome {
    SPLICE_COPY,
    SPLICE_DONE,
    SPLICE_ENDED
};

// One bulk turn of at most limit bytes: a splice from rec's socket into
// its partner's empty pipe, and on into the partner's socket as far as it
// takes it.  SPLICE_COPY, having moved nothing, when the turn must copy
// instead; SPLICE_ENDED when rec's stream has ended.
SpliceOutcome splice_turn(Conn* rec, size_t limit)
{
    Conn* peer = rec->peer;
    if (!buf_empty(peer->io.out) || peer->io.piped > 0 || open_pipe(peer) != 0)
        return SPLICE_COPY;
    ssize_t n;
    do {
        n = rec->transport->splice_in(rec, peer->io.pipe_wr,
                                      std::min(static_cast<size_t>(peer->io.pipe_size), limit));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        count_moved(rec, static_cast<size_t>(n), static_cast<size_t>(n));
        note_piped(peer, static_cast<size_t>(n));
        // A splice stops where the pipe has no free slot, not only where
        // the socket has no more: io.more stays set (a splice turn is only
        // taken with it set), so the next turn finds out which.
        flush_out(peer);
        return SPLICE_DONE;
    }
    int err = errno;
    StreamState& io = rec->io;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        // The socket has run dry for now: the empty pipe waits for its next
        // bytes, given back by its timer if none come.  After a reported
        // end the reader must go on to it, which the copying turn knows how
        // to do.
        if (io.fin || io.hup)
            return SPLICE_COPY;
        io.more = 0;
        return SPLICE_DONE;
    }
    // The stream has ended or cannot be spliced: the empty pipe goes.
    close_pipe(peer);
    if (n == 0) {
        io.eof = 1;
    } else if (splice_unsupported(err)) {
        io.no_splice = 1;
        io.bulk = 0;
        return SPLICE_COPY;
    } else {
        io.error = 1;
    }
    io.more = 0;
    return SPLICE_ENDED;
}

} // namespace

bool relay_prepare(Conn* rec)
{
    Conn* peer = rec->peer;
    if (peer == nullptr || peer->dead) {
        close_conn(rec);
        return false;
    }
    // Bytes left from an earlier read go out without asking the socket
    // again, unless it has reported more since.
    if (rec->io.more || buffered_input(rec) == INPUT_WAIT)
        fill_input(rec);
    return true;
}

size_t relay_span(const Conn* rec, size_t from)
{
    const StreamState& io = rec->io;
    size_t all = buf_size(io.in);
    if (from >= all || from >= RELAY_BUDGET)
        return 0;
    return std::min(all - from, RELAY_BUDGET - from);
}

void relay_send(Conn* rec, const OutPart* parts, size_t count, size_t taken, SendEnd end)
{
    size_t sent = 0;
    for (size_t i = 0; i < count; i++)
        sent += parts[i].n;
    count_moved(rec, taken, sent);
    send_parts(rec->peer, parts, count, end);
    buf_consume(rec->io.in, taken);
    settle_input(rec);
}

bool output_gone(const Conn* rec)
{
    if (has_output(rec))
        return false;
    int unsent = 0;
    return ioctl(rec->fd, SIOCOUTQNSD, &unsent) != 0 || unsent == 0;
}

void relay_finish(Conn* rec)
{
    long end = buffered_input(rec);
    if (end != 0 && end != -1) {
        settle_input(rec);
        return;
    }
    Conn* peer = rec->peer;
    close_conn(rec);
    if (end == 0 || peer->dead) {
        close_conn(peer);
        return;
    }
    // The partner may still hold bytes for its socket; they go first, and
    // the loop closes it once they have left.
    peer->io.reset = 1;
    peer->peer = nullptr;
    if (output_gone(peer)) {
        close_conn(peer);
        return;
    }
    queue_conn(peer, DRAIN_QUEUE);
    if (!timer_armed(&drain_timer))
        timer_arm_in(&drain_timer, DRAIN_CHECK_MS, on_drain_timer, nullptr);
}

RelayOutcome relay_stream(Conn* rec, size_t limit)
{
    Conn* peer = rec->peer;
    if (peer != nullptr && !peer->dead) {
        // The loop never serves a record whose partner has output waiting;
        // a caller that does finds nothing read while the pipe holds bytes.
        if (peer->io.piped > 0) {
            flush_out(peer);
            if (peer->io.piped > 0)
                return RELAY_GOING;
        }
        StreamState& io = rec->io;
        if (io.bulk && io.more && buf_empty(io.in) && !io.eof && !io.error && may_splice(rec)) {
            SpliceOutcome spliced = splice_turn(rec, limit);
            if (spliced == SPLICE_ENDED)
                return RELAY_ENDED;
            if (spliced == SPLICE_DONE)
                return RELAY_GOING;
        }
    }
    if (!relay_prepare(rec))
        return RELAY_GOING;
    StreamState& io = rec->io;
    if (io.copied + buf_size(io.in) >= BULK_MARK && may_splice(rec))
        io.bulk = 1;
    // A bulk turn empties the buffer, so that the next one can splice:
    // past the heads the bytes are not looked at.
    size_t taken = io.bulk ? std::min(buf_size(io.in), RELAY_BUDGET) : relay_span(rec);
    taken = std::min(taken, limit);
    io.copied = static_cast<uint32_t>(std::min(io.copied + taken, BULK_MARK));
    if (taken == 0) {
        long end = buffered_input(rec);
        if (limit > 0 && (end == 0 || end == -1))
            return RELAY_ENDED;
        settle_input(rec);
        return RELAY_GOING;
    }
    OutPart part = {buf_bytes(rec->io.in), taken};
    relay_send(rec, &part, 1, taken);
    return RELAY_GOING;
}

void relay_bytes(Conn* rec)
{
    if (relay_stream(rec, SIZE_MAX) == RELAY_ENDED)
        relay_finish(rec);
}

const Role RELAYING_CLIENT = {IGNORE,  input_ready, relay_bytes, send_pending,
                              nullptr, nullptr,     pool_forget};
const Role RELAYING_ORIGIN = {SERVER,  input_ready, relay_bytes, send_pending,
                              nullptr, nullptr,     pool_forget};
