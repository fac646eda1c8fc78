// The HTTP side of the relay.  Writes the exchange of the pair, and the
// refused_framing, origin_retried and origin_excess_bytes counters.
//
// A request's body, and an answer's, are framed: a body of known length
// is relayed up to that length (spliced when it is bulk), a chunked one is
// copied through the body framer, which sees every byte; bytes past a
// message's end never go with it.  The answer's heads are read whole and
// rewritten; a 1xx head goes out before the final one.  Once the answer
// is over the origin connection goes idle into the pool when the answer
// left it fit for another request (keep_origin), or is closed; a GET that a
// pooled connection's origin closed on unanswered is sent once more on a
// fresh connection (send_again).  The client's connection either reads its next
// request, which may already wait in its input, or ends: writing is shut
// down once the answer has left, and whatever the client sends until then
// is read and dropped, so that no unread byte turns the close into a
// reset that could throw the answer away.
#include "http/forward.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "conn/timeouts.hpp"
#include "http/exchange.hpp"
#include "http/head_writer.hpp"
#include "http/message_length.hpp"
#include "http/metrics.hpp"
#include "http/origin_failure.hpp"
#include "http/pages.hpp"
#include "http/parent_route.hpp"
#include "http/roles.hpp"
#include "log/stats.hpp"
#include "net/input.hpp"
#include "net/origin.hpp"
#include "net/origin_pool.hpp"
#include "net/output.hpp"
#include "net/relay.hpp"

namespace {

// Scratch space, one use at a time: the answer head is large, so it is not
// on the stack; the heads and pages are formatted here before they go out.
MessageHead answer_scratch;
std::array<char, HEAD_MAX_BYTES + 1024> head_text;
std::array<char, 2 * METRICS_BUFFER_SIZE> page_text;
std::array<char, 2 * METRICS_BUFFER_SIZE> kept_text;

// Done with the origin connection of the exchange: it goes into the pool
// when to_pool says so (see keep_origin), else it is closed.
void release_origin(Exchange* ex, bool to_pool = false)
{
    Conn* origin = ex->origin;
    exchange_drop_origin(ex);
    ex->client->peer = nullptr;
    if (origin == nullptr)
        return;
    origin->peer = nullptr;
    if (to_pool) {
        RouteTarget target = route_target(ex->client);
        pool_give(origin, target.host, target.port, ex->via_parent ? POOL_PARENT : POOL_DIRECT);
    } else
        close_conn(origin);
}

// The answer is over.  Its origin connection goes idle into the pool when
// the request went whole, the answer ended where its framing said with
// nothing after it, and neither head said the connection ends; bytes past
// the end are dropped and counted, and the connection is closed, so no
// later request ever reads them.
void keep_origin(Exchange* ex)
{
    Conn* origin = ex->origin;
    if (origin == nullptr)
        return;
    size_t extra = buf_size(origin->io.in);
    Stats.origin_excess_bytes += extra;
    ReuseFacts facts = ex->reuse;
    facts.request_whole = state_request_whole(ex->state);
    facts.end = extra > 0 ? ANSWER_EXCESS : ANSWER_COMPLETE;
    // A parent's answer to a CONNECT ends that connection, tunnel or not.
    release_origin(ex, !ex->tunnel && origin_reusable(facts));
}

// The origin closed a connection from the pool before a byte of the
// answer came: it may have closed it as idle just as the request left.  A
// request that is safe to send twice, with no body, goes once more on a
// fresh connection to the same route (the origin, or the parent), and
// says whether it does.
bool send_again(Exchange* ex)
{
    if (!ex->reused || ex->retried || !ex->retryable || !state_request_whole(ex->state) ||
        buf_empty(ex->head_out))
        return false;
    Conn* client = ex->client;
    release_origin(ex);
    ex->reused = 0;
    ex->retried = 1;
    Stats.origin_retried++;
    exchange_step(ex, EV_SENT_AGAIN);
    RouteTarget target = route_target(client);
    origin_start(client, target.host, target.port, ex->may_connect);
    queue_conn(client);
    return true;
}

// What the client sends once its connection is ending is dropped; the
// connection closes once its output has gone, or the client has closed.
void drop_input(Conn* client)
{
    // A socket whose last read drained it, with nothing announced since,
    // has nothing to read.
    if (client->io.more)
        fill_input(client);
    buf_release(client->io.in);
    if (client->io.eof || client->io.error || client->io.hup || !has_output(client))
        close_conn(client);
}

// The request is over, whatever comes after it: its origin goes, its log
// line is written, and the client has no partner.
Exchange* end_request(Conn* client)
{
    Exchange* ex = exchange_of(client);
    release_origin(ex);
    exchange_note_end(ex);
    set_role(client, &CLIENT_ROLE);
    return ex;
}

// The client's connection ends after what it has been sent.
void linger(Conn* client)
{
    Exchange* ex = end_request(client);
    exchange_step(ex, EV_CLOSING);
    // With nothing left to send, the close itself sends the end.
    if (has_output(client))
        shut_output(client);
    drop_input(client);
}

// The client's connection stays open: its next request is read once the
// answer has left.
void next_request(Conn* client)
{
    Exchange* ex = end_request(client);
    exchange_step(ex, EV_NEXT_REQUEST);
    ex->scan = head_scan_start();
    // A kept connection with no request in progress has a bound of its own.
    set_idle_limit(client, timeouts.keepalive_ms);
    queue_conn(client);
}

// Both connections end at once: a message cut short or misframed.
void end_both(Exchange* ex)
{
    Conn* client = ex->client;
    release_origin(ex);
    close_conn(client);
}

void answer_done(Exchange* ex)
{
    keep_origin(ex);
    if (ex->keep && state_request_whole(ex->state))
        next_request(ex->client);
    else
        linger(ex->client);
}

// The origin's answer could not be relayed as it is.
void answer_failed(Exchange* ex, const char* cause)
{
    if (ex->answered) {
        end_both(ex);
        return;
    }
    release_origin(ex);
    std::array<char, 160> message;
    snprintf(message.data(), message.size(), "Bad answer from the origin: %s!", cause);
    answer_page(ex->client, 502, message.data());
}

// The origin ended before any byte of its answer: the client gets the
// page that says so instead of an empty reply.
void answer_unanswered(Exchange* ex, FailureCause cause)
{
    std::array<char, FAILURE_MESSAGE_MAX> message;
    int status =
        note_origin_failure(ex->host, ex->port, FAILED_TO_ANSWER, cause, 0, message.data());
    release_origin(ex);
    answer_page(ex->client, status, message.data());
}

// The page as formatted for a closing connection, sent in the form the
// connection needs.
void send_own(Conn* client, const char* page, int len)
{
    Exchange* ex = exchange_of(client);
    bool body_done =
        ex->body_kind == BODY_NONE || (ex->body_kind == BODY_LENGTH && ex->request_left == 0);
    bool keep = ex->wants_keep && body_done && !page_closes(ex->notes.status) && len > 0;
    int kept = -1;
    if (keep)
        kept = kept_page_form(page, static_cast<size_t>(len), ex->version != HTTP_11,
                              ex->head_request != 0, kept_text.data(), kept_text.size());
    if (kept >= 0) {
        send_out(client, kept_text.data(), static_cast<size_t>(kept));
        ex->notes.to_client += static_cast<unsigned long>(kept);
        next_request(client);
        return;
    }
    if (len > 0)
        send_out(client, page, static_cast<size_t>(len));
    ex->notes.to_client += static_cast<unsigned long>(len > 0 ? len : 0);
    linger(client);
}

void send_head(Conn* origin, const char* text, size_t n, size_t taken)
{
    OutPart part = {text, n};
    relay_send(origin, &part, 1, taken);
}

void send_answer_body(Conn* origin);

// The Connection value the client gets with the final head.
std::string_view connection_value(const Exchange* ex, uint8_t answer_version)
{
    if (!ex->keep)
        return "close";
    if (ex->version != HTTP_11 || answer_version != HTTP_11)
        return "keep-alive";
    return "";
}

ReuseFraming reuse_framing(const MessageLength& length)
{
    switch (length.kind) {
    case BODY_NONE:
    case BODY_INTERIM: return REUSE_NO_BODY;
    case BODY_LENGTH: return REUSE_LENGTH;
    case BODY_CHUNKED: return REUSE_CHUNKED;
    case BODY_SWITCH: return REUSE_SWITCH;
    case BODY_TUNNEL: return REUSE_TUNNEL;
    default: return REUSE_UNTIL_CLOSE;
    }
}

// What the final head says of its connection, for keep_origin.  The
// request went without close: quillmere never sends one to an origin or
// a parent.
void note_reuse_facts(Exchange* ex, const MessageHead& answer_head, const MessageLength& length)
{
    ReuseFacts& facts = ex->reuse;
    facts.method = ex->head_request ? "HEAD" : "GET";
    facts.request_close = false;
    facts.answer_http11 = answer_head.version == HTTP_11;
    facts.status = answer_head.status;
    facts.answer_close = connection_names(answer_head, "close");
    facts.answer_keep_alive = connection_names(answer_head, "keep-alive");
    facts.framing = reuse_framing(length);
}

// How much of the body that came with the head goes out with it, and
// where the body then stands.  A counted or chunked body only: the other
// kinds go their own way.
struct BodyStart {
    size_t bytes;
    uint8_t status; // FrameStatus: FRAME_DONE when the body has ended with them
};

BodyStart body_with_head(Conn* origin, Exchange* ex, size_t head_len)
{
    size_t span = relay_span(origin, head_len);
    if (ex->answer_body.kind == BODY_LENGTH) {
        size_t n = ex->answer_left < span ? static_cast<size_t>(ex->answer_left) : span;
        ex->answer_left -= n;
        origin->io.copied = static_cast<uint32_t>(std::min(origin->io.copied + n, BULK_MARK));
        return {n, ex->answer_left == 0 ? uint8_t{FRAME_DONE} : uint8_t{FRAME_MORE}};
    }
    if (ex->answer_body.kind == BODY_CHUNKED && span > 0) {
        FrameStep step =
            body_framer_feed(ex->answer_body, buf_bytes(origin->io.in) + head_len, span);
        return {step.used, step.status};
    }
    return {0, FRAME_MORE};
}

void take_final_head(Conn* origin, Exchange* ex, const MessageHead& answer_head,
                     const MessageLength& length)
{
    Conn* client = ex->client;
    note_reuse_facts(ex, answer_head, length);
    bool raw = length.kind == BODY_SWITCH || length.kind == BODY_TUNNEL;
    ex->keep =
        ex->wants_keep && !raw && length.kind != BODY_UNTIL_CLOSE && state_request_whole(ex->state);
    std::string_view value = raw ? std::string_view() : connection_value(ex, answer_head.version);
    long n = write_response_head(answer_head, value, head_text.data(), head_text.size());
    if (n < 0) {
        answer_failed(ex, "head too large");
        return;
    }
    ex->notes.status = answer_head.status;
    ex->answered = 1;
    ex->scan = head_scan_start();
    // A length of zero ends the answer with its head: no byte is to come,
    // so none would ever wake the origin's turn on a connection it keeps.
    bool empty = length.kind == BODY_NONE || (length.kind == BODY_LENGTH && length.length == 0);
    if (raw || empty) {
        send_head(origin, head_text.data(), static_cast<size_t>(n), answer_head.length);
        if (empty) {
            answer_done(ex);
            return;
        }
        if (ex->tunnel) {
            // The parent has opened the tunnel.  A quiet tunnel is the
            // normal state of many protocols.
            Stats.tunnels++;
            set_idle_limit(client, timeouts.tunnel_idle_ms);
            set_idle_limit(origin, timeouts.tunnel_idle_ms);
        }
        // From now on the bytes are the new protocol's, both ways.
        exchange_step(ex, EV_SWITCHED);
        set_role(client, &TUNNEL_CLIENT_ROLE);
        set_role(origin, &TUNNEL_ORIGIN_ROLE);
        if (!buf_empty(client->io.in))
            queue_conn(client);
        return;
    }
    exchange_step(ex, EV_FINAL_HEAD);
    ex->answer_body = body_framer_start(length);
    ex->answer_left = length.kind == BODY_LENGTH ? length.length : 0;
    // The head and the body bytes that came with it leave in one write: a
    // small answer reaches the client as one segment, not two.
    BodyStart start = body_with_head(origin, ex, answer_head.length);
    OutPart parts[2] = {{head_text.data(), static_cast<size_t>(n)},
                        {buf_bytes(origin->io.in) + answer_head.length, start.bytes}};
    // A whole answer on a connection that ends with it: the end goes with
    // it (answer_done closes the connection at once).
    SendEnd end = start.status == FRAME_DONE && !ex->keep ? SEND_THEN_CLOSE : SEND_GOES_ON;
    relay_send(origin, parts, start.bytes > 0 ? 2 : 1, answer_head.length + start.bytes, end);
    if (start.status == FRAME_DONE)
        answer_done(ex);
    else if (start.status == FRAME_BAD)
        end_both(ex);
    else if (!buf_empty(origin->io.in))
        send_answer_body(origin);
}

void read_answer_head(Conn* origin, Exchange* ex)
{
    MessageHead& answer_head = answer_scratch;
    StreamState& io = origin->io;
    if (io.more || buf_size(io.in) <= ex->scan.searched)
        fill_input(origin);
    size_t len = buf_size(io.in);
    HeadStatus status = HEAD_INCOMPLETE;
    if (len > 0)
        status = parse_head(buf_bytes(io.in), len, MESSAGE_RESPONSE, ex->scan, answer_head);
    switch (status) {
    case HEAD_INCOMPLETE:
        if (io.eof || io.error) {
            if (len == 0 && !ex->answered) {
                if (!send_again(ex))
                    answer_unanswered(ex, io.error ? CAUSE_RESET : CAUSE_CLOSED);
            } else {
                answer_failed(ex, "head cut short");
            }
        }
        return;
    case HEAD_NOT_HTTP:
        // Passed unchanged; it ends when the origin closes, and so does the
        // client's connection.
        exchange_step(ex, EV_NOT_HTTP);
        ex->keep = 0;
        ex->answered = 1;
        forward_turn(origin);
        return;
    case HEAD_TOO_LARGE: answer_failed(ex, "head too large"); return;
    case HEAD_BAD:
        answer_failed(ex, head_fault_text(static_cast<HeadFault>(answer_head.fault)));
        return;
    case HEAD_COMPLETE: break;
    }
    // A CONNECT goes out as such only to a parent, whose 2xx opens the
    // tunnel.
    const char* method = ex->tunnel ? "CONNECT" : ex->head_request ? "HEAD" : "GET";
    MessageLength length = response_length(answer_head, method);
    if (length.fault != FRAMING_OK) {
        // Nothing of an answer framed two ways goes on: its head would
        // tell the client something the proxy did not follow.
        answer_failed(ex, framing_fault_text(static_cast<FramingFault>(length.fault)));
        return;
    }
    // A switch the request did not offer would hand the client's next
    // requests to this origin unread, credentials and all.
    if (length.kind == BODY_SWITCH && !switch_was_offered(answer_head, ex->upgrade)) {
        answer_failed(ex, ex->upgrade == nullptr ? "a switch of protocols not asked for"
                                                 : "a switch to a protocol not offered");
        return;
    }
    if (length.kind != BODY_INTERIM) {
        take_final_head(origin, ex, answer_head, length);
        return;
    }
    long n = write_response_head(answer_head, "", head_text.data(), head_text.size());
    if (n < 0) {
        answer_failed(ex, "head too large");
        return;
    }
    ex->answered = 1;
    send_head(origin, head_text.data(), static_cast<size_t>(n), answer_head.length);
    ex->scan = head_scan_start();
}

// A chunked body's turn: what the framer accepts goes on.  Returns the
// framer's status.
uint8_t send_chunked(Conn* rec, BodyFramer& framer)
{
    if (!relay_prepare(rec))
        return FRAME_MORE;
    size_t len = std::min(buf_size(rec->io.in), RELAY_BUDGET);
    if (len == 0) {
        if (rec->io.eof || rec->io.error)
            relay_finish(rec);
        return FRAME_MORE;
    }
    const char* bytes = buf_bytes(rec->io.in);
    FrameStep step = body_framer_feed(framer, bytes, len);
    if (step.used > 0) {
        OutPart part = {bytes, step.used};
        relay_send(rec, &part, 1, step.used);
    }
    return step.status;
}

// A body of known length's turn.  Returns whether the body is complete.
bool send_counted(Conn* rec, uint64_t& left)
{
    unsigned long before = rec->io.taken;
    size_t limit = left > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(left);
    RelayOutcome outcome = relay_stream(rec, limit);
    if (rec->dead)
        return false;
    left -= rec->io.taken - before;
    if (left == 0)
        return true;
    // Cut short: the other side cannot be told, so both ends close.
    if (outcome == RELAY_ENDED)
        relay_finish(rec);
    return false;
}

void send_answer_body(Conn* origin)
{
    Exchange* ex = exchange_of(origin);
    switch (ex->answer_body.kind) {
    case BODY_LENGTH:
        if (send_counted(origin, ex->answer_left))
            answer_done(ex);
        return;
    case BODY_CHUNKED: {
        uint8_t status = send_chunked(origin, ex->answer_body);
        if (status == FRAME_DONE)
            answer_done(ex);
        else if (status == FRAME_BAD)
            end_both(ex);
        return;
    }
    default:
        if (relay_stream(origin, SIZE_MAX) == RELAY_ENDED) {
            if (origin->io.error)
                relay_finish(origin);
            else
                answer_done(ex);
        }
        return;
    }
}

void request_sent(Exchange* ex)
{
    exchange_step(ex, EV_BODY_SENT);
}

void send_request_body(Conn* client, Exchange* ex)
{
    if (ex->body_kind == BODY_LENGTH) {
        if (send_counted(client, ex->request_left))
            request_sent(ex);
        return;
    }
    uint8_t status = send_chunked(client, ex->request_body);
    if (client->dead)
        return;
    if (status == FRAME_DONE) {
        request_sent(ex);
    } else if (status == FRAME_BAD) {
        // Nothing after the fault goes on, and the origin connection is
        // never used again.
        Stats.refused_framing++;
        if (ex->answered) {
            end_both(ex);
            return;
        }
        release_origin(ex);
        std::array<char, 160> message;
        snprintf(message.data(), message.size(), "Malformed request: %s!",
                 frame_fault_text(static_cast<FrameFault>(ex->request_body.fault)));
        answer_page(client, 400, message.data());
    }
}

void client_turn(Conn* client, Exchange* ex)
{
    ExchangeState state = ex->state;
    if (state_sends_body(state))
        send_request_body(client, ex);
    else if (state_request_whole(state)) {
        if (client->io.fin || client->io.hup)
            end_both(ex);
    } else if (state == EX_RAW)
        relay_bytes(client);
    else if (state == EX_LINGER)
        drop_input(client);
}

void origin_turn(Conn* origin, Exchange* ex)
{
    if (ex->state == EX_RAW) {
        relay_bytes(origin);
        return;
    }
    switch (state_answer(ex->state)) {
    case ANSWER_HEAD: read_answer_head(origin, ex); return;
    case ANSWER_BODY: send_answer_body(origin); return;
    case ANSWER_RAW:
        if (relay_stream(origin, SIZE_MAX) == RELAY_ENDED) {
            if (origin->io.error)
                relay_finish(origin);
            else
                answer_done(ex);
        }
        return;
    }
}

void pair(Conn* client, Conn* server)
{
    Exchange* ex = exchange_of(client);
    client->peer = server;
    server->peer = client;
    set_role(client, &SERVED_CLIENT_ROLE);
    set_role(server, &ORIGIN_ROLE);
    ex->origin = server;
    server->exchange = ex;
    ex->answered = 0;
    ex->scan = head_scan_start();
}

} // namespace

void start_tunnel_pair(Conn* client, Conn* server)
{
    pair(client, server);
    Exchange* ex = exchange_of(client);
    exchange_step(ex, EV_TUNNEL_OPENED);
    set_role(client, &TUNNEL_CLIENT_ROLE);
    set_role(server, &TUNNEL_ORIGIN_ROLE);
}

void start_http_pair(Conn* client, Conn* server)
{
    pair(client, server);
    Exchange* ex = exchange_of(client);
    // A fresh connection counts in the pool's bound for its route from its
    // first request on, as one taken from the pool does.
    if (!ex->reused) {
        RouteTarget target = route_target(client);
        pool_note_busy(server, target.host, target.port,
                       ex->via_parent ? POOL_PARENT : POOL_DIRECT);
    }
    send_out(server, buf_bytes(ex->head_out), buf_size(ex->head_out));
    // On a connection from the pool, a request that may be sent again
    // keeps its head until the answer comes (send_again).
    if (!(ex->reused && ex->retryable))
        buf_release(ex->head_out);
    // The head's fields count as relayed, as the body does; the request
    // line, rewritten, and the lines the proxy adds do not.  A request sent
    // again counts once.
    if (!ex->retried)
        Stats.bytes += 2 * ex->head_fields;
    bool body =
        ex->body_kind == BODY_CHUNKED || (ex->body_kind == BODY_LENGTH && ex->request_left > 0);
    exchange_step(ex, body ? EV_PAIRED_BODY : EV_PAIRED_SENT);
    if (body && !buf_empty(client->io.in))
        send_request_body(client, ex);
}

bool answer_ready(const Conn* origin)
{
    const Exchange* ex = exchange_of(origin);
    const StreamState& io = origin->io;
    if (ex->state != EX_RAW && state_answer(ex->state) == ANSWER_HEAD)
        return io.more || io.eof || io.error || io.hup || buf_size(io.in) > ex->scan.searched;
    return input_ready(origin) || io.hup;
}

void forward_turn(Conn* rec)
{
    Exchange* ex = exchange_of(rec);
    if (ex->client == rec)
        client_turn(rec, ex);
    else
        origin_turn(rec, ex);
}

void answer_page(Conn* client, int code, const char* message)
{
    Exchange* ex = exchange_of(client);
    ex->notes.status = static_cast<uint16_t>(code);
    int len = format_error_page(page_text.data(), page_text.size(), code, message);
    send_own(client, page_text.data(), len);
}

void answer_formed_page(Conn* client, int code, const char* page, int len)
{
    Exchange* ex = exchange_of(client);
    ex->notes.status = static_cast<uint16_t>(code);
    // The kept form is made from the closing one, which says HTTP/1.0.
    constexpr std::string_view V11 = "HTTP/1.1 ";
    if (len < static_cast<int>(V11.size()) || static_cast<size_t>(len) >= page_text.size() ||
        std::string_view(page, V11.size()) != V11) {
        send_own(client, page, -1);
        return;
    }
    memcpy(page_text.data(), page, static_cast<size_t>(len));
    memcpy(page_text.data(), "HTTP/1.0 ", V11.size());
    page_text[static_cast<size_t>(len)] = '\0';
    send_own(client, page_text.data(), len);
}

void answer_stats(Conn* client, bool metrics)
{
    Exchange* ex = exchange_of(client);
    ex->notes.status = 200;
    int len;
    if (metrics) {
        MetricsGauges gauges = {take_census(), process_start_time, pool_idle_count()};
        len = format_metrics_page(page_text.data(), page_text.size(), Stats, gauges);
    } else {
        len = format_stats_page(page_text.data(), page_text.size(), Stats);
    }
    send_own(client, page_text.data(), len);
}
