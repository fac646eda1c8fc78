// The relay.  Writes the bytes counter and both records' last_activity.
//
// A record is served only while its peer has no pending output (the event
// loop sees to that), so a chunk is always written, or waiting in the
// peer's buffer, before the next one is read: a peer that stops reading
// stops its partner's reads instead of the server.
#include "net/relay.hpp"

#include <ctime>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "log/stats.hpp"
#include "net/chunk.hpp"
#include "net/read_line.hpp"

bool relay_prepare(Conn* rec)
{
    Conn* peer = rec->peer;
    if (peer == nullptr || peer->dead) {
        close_conn(rec);
        return false;
    }
    // Chunks left from an earlier read go out without asking the socket
    // again, unless it has reported more since.
    if (rec->io.more || next_chunk(rec) == CHUNK_WAIT)
        fill_input(rec);
    return true;
}

size_t relay_span(const Conn* rec, size_t from)
{
    const StreamState& io = rec->io;
    size_t all = buf_size(io.in);
    if (from >= all || from >= RELAY_BUDGET)
        return 0;
    size_t len = all - from;
    bool capped = len > RELAY_BUDGET - from;
    if (capped)
        len = RELAY_BUDGET - from;
    if (io.cut == CUT_NONE)
        return len;
    bool whole = !capped && (io.eof || io.error || (io.cut == CUT_LINES && !io.more));
    return complete_span(buf_bytes(io.in) + from, len, io.chunk_max, whole);
}

void relay_send(Conn* rec, const OutPart* parts, size_t count, size_t taken)
{
    Conn* peer = rec->peer;
    time_t now = time(nullptr);
    peer->last_activity = now;
    rec->last_activity = now;
    Stats.bytes += 2 * taken;
    // Only a client record's notes matter: what was read from it, and
    // what it was sent, added lines included.
    rec->notes.from_client += taken;
    for (size_t i = 0; i < count; i++)
        peer->notes.to_client += parts[i].n;
    send_parts(peer, parts, count);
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
    long end = next_chunk(rec);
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
    if (output_gone(peer))
        close_conn(peer);
    else
        queue_conn(peer, DRAIN_QUEUE);
}

void relay_bytes(Conn* rec)
{
    if (!relay_prepare(rec))
        return;
    size_t taken = relay_span(rec);
    if (taken == 0) {
        relay_finish(rec);
        return;
    }
    OutPart part = {buf_bytes(rec->io.in), taken};
    relay_send(rec, &part, 1, taken);
}
