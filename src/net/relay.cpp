// The relay.  Writes the bytes counter and both records' last_activity.
//
// A record is served only while its peer has no pending output (the event
// loop sees to that), so a chunk is always written, or waiting in the
// peer's buffer, before the next one is read: a peer that stops reading
// stops its partner's reads instead of the server.
//
// In the client's direction the first empty line that begins a line ends
// the request head; "Connection: close" goes to the origin just before it,
// so that each client connection carries exactly one request.
#include "net/relay.hpp"

#include <ctime>

#include "log/stats.hpp"
#include "net/chunk.hpp"
#include "net/output.hpp"
#include "net/read_line.hpp"

bool relay_partial_ok(const Conn* rec)
{
    return !(rec->type == IGNORE && rec->head != HEAD_DONE);
}

bool head_ends_at(HeadState& head, const char* chunk, size_t n)
{
    if (head == HEAD_DONE || n == 0)
        return false;
    bool empty_line = (n == 1 && chunk[0] == '\n') ||
                      (n == 2 && chunk[0] == '\r' && chunk[1] == '\n');
    if (head == HEAD_LINE_START && empty_line) {
        head = HEAD_DONE;
        return true;
    }
    head = chunk[n - 1] == '\n' ? HEAD_LINE_START : HEAD_MID_LINE;
    return false;
}

namespace {

// Cuts the complete chunks waiting in rec's input, up to the budget, and
// counts them.  Returns the bytes they hold; *insert tells whether the
// empty line that ends the request head is among them, at *head_end.
size_t take_chunks(Conn* rec, const char* bytes, size_t len, size_t* head_end, bool* insert)
{
    size_t taken = 0;
    while (taken < RELAY_BUDGET) {
        bool partial = relay_partial_ok(rec);
        bool whole = rec->in_eof || (partial && !rec->in_more && !rec->in_error);
        if (partial && len <= RELAY_BUDGET) {
            // Past the request head nothing looks inside the chunks, and
            // all the rest fit the budget: take their span in one step.
            size_t span = complete_span(bytes + taken, len - taken, RELAY_CHUNK_MAX, whole);
            Stats.bytes += 2 * span;
            return taken + span;
        }
        size_t n = cut_chunk(bytes + taken, len - taken, RELAY_CHUNK_MAX, whole);
        if (n == 0)
            break;
        if (rec->type == IGNORE && head_ends_at(rec->head, bytes + taken, n)) {
            *insert = true;
            *head_end = taken;
        }
        Stats.bytes += 2 * n;
        taken += n;
    }
    return taken;
}

} // namespace

void relay_chunk(Conn* rec)
{
    Conn* peer = rec->peer;
    if (peer == nullptr || peer->dead) {
        close_conn(rec);
        return;
    }
    // Chunks left from an earlier read go out without asking the socket
    // again, unless it has reported more since.
    if (rec->in_more || peek_chunk(rec, RELAY_CHUNK_MAX, relay_partial_ok(rec)) == CHUNK_WAIT)
        fill_input(rec);

    const char* bytes = buf_bytes(rec->in);
    size_t len = buf_size(rec->in);
    size_t head_end = 0;
    bool insert = false;
    size_t taken = take_chunks(rec, bytes, len, &head_end, &insert);

    if (taken == 0) {
        long end = peek_chunk(rec, RELAY_CHUNK_MAX, relay_partial_ok(rec));
        if (end == 0 || end == -1) {
            close_conn(rec);
            close_conn(peer);
            return;
        }
        settle_input(rec);
        return;
    }
    time_t now = time(nullptr);
    peer->last_activity = now;
    rec->last_activity = now;
    if (insert) {
        OutPart parts[] = {{bytes, head_end},
                           {CONNECTION_CLOSE, sizeof CONNECTION_CLOSE - 1},
                           {bytes + head_end, taken - head_end}};
        send_parts(peer, parts, 3);
    } else {
        send_out(peer, bytes, taken);
    }
    buf_consume(rec->in, taken);
    settle_input(rec);
}
