// The HTTP side of the relay.  The head rule's state for the stream a
// record reads is kept in the record's proto_state.  While a head lasts
// its chunks are cut only where they are complete and judged one by one;
// once it is over, the stream is moved in spans of whole chunks.
#include "http/forward.hpp"

#include <cstring>

#include "http/head_rule.hpp"
#include "net/chunk.hpp"
#include "net/read_line.hpp"
#include "net/relay.hpp"

namespace {

static_assert(sizeof(HeadRule) <= sizeof(Conn::proto_state));

HeadRule load_rule(const Conn* rec)
{
    HeadRule rule;
    memcpy(&rule, &rec->proto_state, sizeof rule);
    return rule;
}

void store_rule(Conn* rec, const HeadRule& rule)
{
    memcpy(&rec->proto_state, &rule, sizeof rule);
    if (head_rule_done(rule))
        set_cut(rec, CUT_LINES, RELAY_CHUNK_MAX);
}

// The parts of one write out of a head: runs of the input that go on, and
// the lines added between them.
struct HeadWrite {
    OutPart parts[OUT_PARTS_MAX];
    size_t count;
    const char* run; // start of the run being gathered
    size_t run_len;
};

void end_run(HeadWrite& w)
{
    if (w.run_len > 0)
        w.parts[w.count++] = {w.run, w.run_len};
    w.run_len = 0;
}

// Judges the complete chunks at the front of rec's input, up to the budget,
// into w.  Returns the bytes taken.  Stops early, with the parts whole,
// when w has no room for another two.
size_t judge_chunks(Conn* rec, HeadRule& rule, HeadWrite& w)
{
    const char* bytes = buf_bytes(rec->io.in);
    size_t len = buf_size(rec->io.in);
    bool whole = rec->io.eof || rec->io.error;
    size_t taken = 0;
    w.run = bytes;
    while (taken < RELAY_BUDGET && !head_rule_done(rule) && w.count + 3 <= OUT_PARTS_MAX) {
        size_t n = cut_chunk(bytes + taken, len - taken, RELAY_CHUNK_MAX, whole);
        if (n == 0)
            break;
        switch (head_rule_judge(rule, bytes + taken, n)) {
        case FATE_SEND:
            w.run_len += n;
            break;
        case FATE_DROP:
            end_run(w);
            w.run = bytes + taken + n;
            break;
        case FATE_CLOSE_FIRST:
            end_run(w);
            w.parts[w.count++] = {CONNECTION_CLOSE, sizeof CONNECTION_CLOSE - 1};
            w.run = bytes + taken;
            w.run_len = n;
            break;
        }
        taken += n;
    }
    return taken;
}

void relay_head(Conn* rec, HeadRule rule)
{
    head_rule_look(rule, buf_bytes(rec->io.in), buf_size(rec->io.in));
    HeadWrite w = {};
    size_t taken = judge_chunks(rec, rule, w);
    store_rule(rec, rule);
    // The client's access-log line shows the status of the final head.
    if (rule.side == HEAD_RESPONSE && rule.status != 0 && rec->peer != nullptr)
        rec->peer->notes.status = rule.status;
    if (head_rule_done(rule) && taken < RELAY_BUDGET) {
        // Past the head nothing is looked at: the rest that may go now
        // joins the last run.
        size_t rest = relay_span(rec, taken);
        if (w.run_len == 0)
            w.run = buf_bytes(rec->io.in) + taken;
        w.run_len += rest;
        taken += rest;
    }
    end_run(w);
    if (taken == 0) {
        relay_finish(rec);
        return;
    }
    relay_send(rec, w.parts, w.count, taken);
}

} // namespace

void start_tunnel_pair(Conn* client, Conn* server)
{
    client->proto_state = 0;
    server->proto_state = 0;
    set_cut(client, CUT_NONE, 0);
    set_cut(server, CUT_NONE, 0);
}

void start_http_pair(Conn* client, Conn* server, bool line_start)
{
    set_cut(client, CUT_WHOLE, RELAY_CHUNK_MAX);
    set_cut(server, CUT_WHOLE, RELAY_CHUNK_MAX);
    store_rule(client, head_rule_start(HEAD_REQUEST, line_start));
    store_rule(server, head_rule_start(HEAD_RESPONSE, true));
}

void relay_chunk(Conn* rec)
{
    HeadRule rule = load_rule(rec);
    if (rec->io.cut == CUT_NONE || head_rule_done(rule)) {
        relay_bytes(rec);
        return;
    }
    if (relay_prepare(rec))
        relay_head(rec, rule);
}

