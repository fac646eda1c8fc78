// Request handling.  Writes the client's exchange and type, and the
// bad_connections, refused, refused_framing, loops_detected and tunnels
// counters, and loop_lines.
//
// A request head is read whole before anything of it goes on: its fields,
// its framing and its request line are judged first, so nothing of a
// refused request reaches an origin.  The bytes after the head stay in the
// client's input: they are the request's body, or the next request, read
// only once the answer to this one has left.  A request's origin
// connection is an idle one from the pool when there is one it may use
// (get_origin), else a fresh lookup and connect.
#include "http/handle_request.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conn/timeouts.hpp"
#include "http/exchange.hpp"
#include "http/forward.hpp"
#include "http/head_writer.hpp"
#include "http/message_length.hpp"
#include "http/metrics.hpp"
#include "http/origin_failure.hpp"
#include "http/pages.hpp"
#include "http/parent_route.hpp"
#include "http/request_line.hpp"
#include "http/via.hpp"
#include "log/access_log.hpp"
#include "log/log.hpp"
#include "log/parent_stats.hpp"
#include "log/rate_limit.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"
#include "net/input.hpp"
#include "net/origin.hpp"
#include "net/origin_pool.hpp"
#include "net/output.hpp"
#include "net/relay.hpp"
#include "net/routes.hpp"

namespace {

// The first byte of a TLS handshake record.
constexpr char TLS_HANDSHAKE_RECORD = 0x16;

constexpr char TUNNEL_OPEN[] = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr char TOO_LARGE_MESSAGE[] = "Request Header Fields Too Large";

RateLimit loop_lines;

// One head at a time is taken apart; it is large, so it is not on the
// stack.
MessageHead head_scratch;
// The request line with its line end and a NUL, as the line parsers take it.
std::array<char, HEAD_MAX_BYTES + 3> line_text;

char* copy_view(std::string_view text)
{
    char* copy = static_cast<char*>(xmalloc(text.size() + 1));
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// The stathost is matched in the case the client wrote, though the name
// is looked up in lower case.
bool wants_stats(std::string_view host, const char* stathost)
{
    size_t len = strlen(stathost);
    return len > 0 && host.starts_with(std::string_view(stathost, len));
}

// The first line of a head, without the empty lines before it, for the
// access log of a head that could not be taken apart.
std::string_view first_line(const char* bytes, size_t len, size_t skipped)
{
    std::string_view text(bytes + skipped, len - skipped);
    size_t lf = text.find('\n');
    text = text.substr(0, lf == std::string_view::npos ? text.size() : lf + 1);
    return text.substr(0, ACCESS_REQUEST_MAX);
}

// The origin could not be reached: the page names the host, the port and
// the cause.
void refuse_unreachable(Conn* rec, const OriginFailure& why)
{
    Exchange* ex = exchange_of(rec);
    std::array<char, FAILURE_MESSAGE_MAX> message;
    int status = note_origin_failure(ex->host, ex->port, FAILED_TO_CONNECT, why.cause, why.err,
                                     message.data());
    answer_page(rec, status, message.data());
}

// A destination the rules forbid counts like one that cannot be reached.
void refuse_destination(Conn* rec)
{
    answer_page(rec, 403, "Destination denied!");
    Stats.bad_connections++;
}

// Out of descriptors is the proxy's own state, not the host's fault: the
// client is refused as at high load.
void refuse_overloaded(Conn* rec, const OriginFailure& why)
{
    Exchange* ex = exchange_of(rec);
    log_no_descriptor_for_origin(ex->host, ex->port, why.err);
    // A connection kept after this page would only bring its next request
    // to the same shortage; closed, it gives a descriptor back.
    ex->wants_keep = 0;
    answer_page(rec, 503, OVERLOAD_MESSAGE);
    Stats.refused++;
}

// A head or a framing that could be read more than one way.
void refuse_framing(Conn* rec, int code, const char* cause)
{
    Stats.refused_framing++;
    if (code == 431) {
        answer_page(rec, 431, TOO_LARGE_MESSAGE);
        return;
    }
    std::array<char, 160> message;
    snprintf(message.data(), message.size(), "Malformed request: %s!", cause);
    answer_page(rec, 400, message.data());
}

// The name rules refuse the destination: nothing is sent anywhere.
void refuse_host(Conn* rec)
{
    ParentStats.hosts_refused++;
    refuse_destination(rec);
}

// Every parent the request could go through has failed: the page names
// the last one tried, label, and why it failed.
void refuse_no_parent(Conn* rec, const char* label, const char* cause)
{
    std::array<char, FAILURE_MESSAGE_MAX> message;
    format_parent_failure_message(message.data(), message.size(), label, cause);
    answer_page(rec, 502, message.data());
    Stats.bad_connections++;
}

// A request whose Via names this proxy has been here before: sent on, it
// would come round again and again.
bool refuse_loop(Conn* rec, const MessageHead& head)
{
    if (!via_loop(head))
        return false;
    Exchange* ex = exchange_of(rec);
    Stats.loops_detected++;
    bool v6 = strchr(ex->host, ':') != nullptr;
    log_limited(loop_lines, "forwarding loop detected for %s%.255s%s:%d", v6 ? "[" : "", ex->host,
                v6 ? "]" : "", ex->port);
    answer_page(rec, 508, "Loop Detected");
    return true;
}

// The request goes on its route once its head has left the input (see
// read_head): get_origin then finds it a connection.
void reach(Conn* rec, AddressCheck check)
{
    Exchange* ex = exchange_of(rec);
    exchange_step(ex, EV_HEAD_ROUTED);
    ex->may_connect = check;
}

// Gets the request a connection for its route: an idle one from the pool,
// filed for the same route (the origin, or the parent), whose address the
// rules let this client reach now, else a lookup and a connect, which
// know nothing of the pool.  A tunnel always gets a connection of its own.
void get_origin(Conn* rec)
{
    Exchange* ex = exchange_of(rec);
    RouteTarget target = route_target(rec);
    if (!ex->tunnel) {
        Conn* idle = pool_take(target.host, target.port, rec, ex->may_connect,
                               ex->via_parent ? POOL_PARENT : POOL_DIRECT);
        if (idle != nullptr) {
            ex->reused = 1;
            route_connected(rec);
            set_idle_limit(idle, timeouts.idle_ms);
            start_http_pair(rec, idle);
            return;
        }
    }
    origin_start(rec, target.host, target.port, ex->may_connect);
}

bool is_idempotent(std::string_view method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// A CONNECT line with tunnels on: checked, then the tunnel's origin.  The
// bytes after the head are the tunnel's.
void start_tunnel(Conn* rec, const MessageHead& head, const char* line, const RequestPolicy& policy)
{
    Exchange* ex = exchange_of(rec);
    ParsedConnect parsed = parse_connect_line(line);
    if (parsed.verdict != CONNECT_OK) {
        answer_page(rec, 400, connect_reject_message(parsed.verdict));
        return;
    }
    ex->host = copy_view(parsed.host);
    ex->port = parsed.port;
    ex->notes.counted = 1;
    ex->tunnel = 1;
    if (!port_list_contains(*policy.tunnel_ports, parsed.port)) {
        answer_page(rec, 403, "Port denied!");
        Stats.bad_connections++;
        return;
    }
    if (host_refused(*policy.host_rules, ex->host)) {
        refuse_host(rec);
        return;
    }
    if (refuse_loop(rec, head))
        return;
    route_tunnel(rec, policy.host_rules);
    reach(rec, policy.may_connect);
}

// A complete head: judged, then answered or sent on its way.
// fields_len is the bytes of the head after its request line: they count
// as relayed once they go to the origin.
void start_request(Conn* rec, const MessageHead& head, size_t fields_len,
                   const RequestPolicy& policy)
{
    Exchange* ex = exchange_of(rec);
    std::string_view start = head.start_line;
    memcpy(line_text.data(), start.data(), start.size());
    memcpy(line_text.data() + start.size(), "\r\n", 3);
    const char* line = line_text.data();
    exchange_note_line(ex, start.data(), start.size());
    ex->version = head.version;
    ex->wants_keep = request_wants_keep_alive(head) ? 1 : 0;
    ex->head_request = head.method == "HEAD" ? 1 : 0;
    ex->reuse.request_upgrade = is_upgrade_request(head);
    free(ex->upgrade);
    ex->upgrade = upgrade_offer(head);

    if (policy.tunnel_ports != nullptr && policy.tunnel_ports->count > 0 &&
        parse_connect_line(line).verdict != CONNECT_NOT_CONNECT) {
        ex->wants_keep = 0;
        start_tunnel(rec, head, line, policy);
        return;
    }
    ParsedRequest parsed = parse_request_line(line);
    if (parsed.verdict != REQUEST_OK) {
        Stats.refused_framing++;
        answer_page(rec, reject_status(parsed.verdict), reject_message(parsed.verdict));
        return;
    }
    MessageLength body = request_length(head);
    if (body.fault != FRAMING_OK) {
        refuse_framing(rec, 400, framing_fault_text(static_cast<FramingFault>(body.fault)));
        return;
    }
    ex->port = parsed.port;
    // Names are looked up, judged and pooled in lower case.
    ex->host = copy_view(parsed.host);
    for (char* c = ex->host; *c != '\0'; c++)
        if (*c >= 'A' && *c <= 'Z')
            *c = static_cast<char>(*c + 0x20);
    ex->notes.counted = 1;
    ex->request_body = body_framer_start(body);
    if (body.kind == BODY_CHUNKED) {
        // A fault in the part of the body already here is found before
        // anything reaches the origin.
        BodyFramer probe = ex->request_body;
        const StreamState& io = rec->io;
        if (body_framer_feed(probe, buf_bytes(io.in) + head.length, buf_size(io.in) - head.length)
                .status == FRAME_BAD) {
            refuse_framing(rec, 400, frame_fault_text(static_cast<FrameFault>(probe.fault)));
            return;
        }
    }
    ex->request_left = body.kind == BODY_LENGTH ? body.length : 0;
    ex->body_kind = body.kind;

    if (wants_stats(parsed.host, policy.stathost)) {
        answer_stats(rec, is_metrics_path(parsed.after_slash));
        return;
    }
    if (host_refused(*policy.host_rules, ex->host)) {
        refuse_host(rec);
        return;
    }
    if (refuse_loop(rec, head))
        return;
    ex->retryable = is_idempotent(head.method) &&
                    (body.kind == BODY_NONE || (body.kind == BODY_LENGTH && body.length == 0));
    if (!route_request(rec, head, parsed, policy.host_rules)) {
        refuse_framing(rec, 431, nullptr);
        return;
    }
    ex->head_fields = fields_len;
    reach(rec, policy.may_connect);
}

// Whether the head may go on to be judged; when not, it has been
// answered, or it waits for the gate.
bool pass_gate(Conn* rec, const MessageHead& head)
{
    if (request_gate == nullptr)
        return true;
    Exchange* ex = exchange_of(rec);
    exchange_note_line(ex, head.start_line.data(), head.start_line.size());
    GateAnswer answer = request_gate(rec, head);
    switch (answer.verdict) {
    case GATE_PASS: return true;
    case GATE_PARKED: exchange_step(ex, EV_HEAD_PARKED); return false;
    case GATE_BUSY: answer_page(rec, 503, OVERLOAD_MESSAGE); return false;
    case GATE_ASK: break;
    }
    // A body after the head would be read as the next request: the
    // connection stays open only when there is none.
    MessageLength body = request_length(head);
    ex->version = head.version;
    ex->wants_keep =
        request_wants_keep_alive(head) && body.fault == FRAMING_OK &&
                (body.kind == BODY_NONE || (body.kind == BODY_LENGTH && body.length == 0))
            ? 1
            : 0;
    ex->head_request = head.method == "HEAD" ? 1 : 0;
    answer_formed_page(rec, 407, answer.page, answer.page_len);
    return false;
}

// Reads the next request head; a whole one is judged and handled.
void read_head(Conn* rec, const RequestPolicy& policy)
{
    MessageHead& request_head = head_scratch;
    Exchange* ex = exchange_of(rec);
    StreamState& io = rec->io;
    // A head waiting for the gate stays unread; its client may only leave.
    if (ex->state == EX_CHECKING) {
        if (io.hup)
            close_conn(rec);
        return;
    }
    // Back from the gate's check: the same head, already noted.
    bool resumed = ex->state == EX_CHECK_GRANTED || ex->state == EX_CHECK_REFUSED;
    if (io.more || buf_size(io.in) <= ex->scan.searched)
        fill_input(rec);
    size_t len = buf_size(io.in);
    if (len == 0) {
        // Between requests a client may leave at any time.
        if (io.eof || io.error || io.hup)
            close_conn(rec);
        else
            settle_input(rec);
        return;
    }
    const char* bytes = buf_bytes(io.in);
    // A TLS record where a request should begin: no parse would end it.
    if (!resumed && bytes[0] == TLS_HANDSHAKE_RECORD && ex->scan.searched == 0) {
        note_activity(rec);
        exchange_note_start(ex);
        ex->notes.from_client += len;
        buf_release(io.in);
        answer_page(rec, 400, TLS_ON_PLAIN_PORT_MESSAGE);
        return;
    }
    HeadStatus status = parse_head(bytes, len, MESSAGE_REQUEST, ex->scan, request_head);
    if (status == HEAD_INCOMPLETE) {
        // A head cut short by the client's leaving is no request.  One
        // still arriving keeps only the room its bytes need, so that many
        // slow heads cost what they hold, not a read's full bound each.
        if (io.eof || io.error)
            close_conn(rec);
        else
            settle_input(rec);
        return;
    }
    // A whole head is activity; its bytes one by one are not, so a head
    // that never ends falls to the idle rule.
    note_activity(rec);
    if (!resumed)
        exchange_note_start(ex);
    if (status != HEAD_COMPLETE) {
        std::string_view line = first_line(bytes, len, ex->scan.skipped);
        exchange_note_line(ex, line.data(), line.size());
        ex->notes.from_client += len;
        buf_release(io.in);
        if (status == HEAD_TOO_LARGE)
            refuse_framing(rec, 431, nullptr);
        else
            refuse_framing(rec, 400, head_fault_text(static_cast<HeadFault>(request_head.fault)));
        return;
    }
    // The head's fields count as relayed, as the body does; the request
    // line, rewritten, does not.
    size_t head_len = request_head.length;
    if (!resumed)
        ex->notes.from_client += head_len;
    size_t line_end = static_cast<size_t>(request_head.start_line.data() - bytes) +
                      request_head.start_line.size();
    line_end += line_end < len && bytes[line_end] == '\r' ? 2 : 1;
    size_t fields_len = head_len > line_end ? head_len - line_end : 0;
    ex->scan = head_scan_start();
    if (!pass_gate(rec, request_head)) {
        if (!rec->dead && ex->state != EX_LINGER && ex->state != EX_CHECKING)
            buf_consume(io.in, head_len);
        return;
    }
    start_request(rec, request_head, fields_len, policy);
    // The head's views point into the input until here; a page may have
    // closed the record meanwhile.
    if (!rec->dead && ex->state != EX_LINGER)
        buf_consume(io.in, head_len);
    if (!rec->dead && ex->state == EX_REACHING_ORIGIN)
        get_origin(rec);
}

} // namespace

RequestGate request_gate = nullptr;
void (*request_gate_cancel)(Conn* client) = nullptr;

void answer_idle(Conn* rec)
{
    Exchange* ex = exchange_of(rec);
    if (ex == nullptr || ex->client != rec || !ex->in_request || !ex->notes.counted ||
        ex->answered || ex->notes.to_client != 0)
        return;
    ex->notes.status = 504;
    // Through the record, whose transport may not be the bare socket.
    std::array<char, PAGE_BUFFER_SIZE> page;
    int len = format_error_page(page.data(), page.size(), 504, GATEWAY_TIMEOUT_MESSAGE);
    if (len <= 0)
        return;
    send_out(rec, page.data(), static_cast<size_t>(len));
    ex->notes.to_client += static_cast<unsigned long>(len);
}

bool http_ready(const Conn* rec)
{
    const Exchange* ex = exchange_of(rec);
    if (ex == nullptr)
        return input_ready(rec);
    if (ex->client != rec)
        return answer_ready(rec);
    const StreamState& io = rec->io;
    ExchangeState state = ex->state;
    if (state == EX_CHECKING)
        return io.hup;
    if (state_reads_head(state)) {
        // The next request waits until the answer before it has left.
        return !has_output(rec) &&
               (io.more || io.eof || io.error || io.hup || buf_size(io.in) > ex->scan.searched);
    }
    if (state == EX_REACHING_ORIGIN)
        return false;
    if (state == EX_LINGER)
        return !has_output(rec) || input_ready(rec) || io.hup;
    if (state_request_whole(state)) {
        // A client that has ended its stream has ended the exchange: there
        // is no half-closed pair.  Bytes it sends meanwhile wait unread.
        return io.fin || io.hup;
    }
    return input_ready(rec) || io.hup;
}

bool awaits_request(const Conn* rec)
{
    const Exchange* ex = exchange_of(rec);
    return rec->type == CLIENT && ex != nullptr && ex->client == rec &&
           state_reads_head(ex->state) && ex->state != EX_CHECKING && ex->requests > 0 &&
           !ex->in_request && buf_empty(rec->io.in) && !has_output(rec);
}

void http_turn(Conn* rec, const RequestPolicy& policy)
{
    Exchange* ex = exchange_of(rec);
    if (ex != nullptr && ex->client == rec && state_reads_head(ex->state)) {
        read_head(rec, policy);
        return;
    }
    forward_turn(rec);
}

WatchChange advance_request(Conn* rec)
{
    OriginFailure why = {};
    OriginStep step = origin_step(rec, &why);
    if (step == ORIGIN_UNREACHABLE || step == ORIGIN_TIMED_OUT || step == ORIGIN_REFUSED) {
        // A parent that cannot be reached gives way to the next route.
        Exchange* ex = exchange_of(rec);
        RouteTarget target;
        bool exhausted = false;
        const char* cause =
            step == ORIGIN_REFUSED ? "refused by the destination rules" : cause_words(why.cause);
        // Choosing the next route replaces the label of the one that failed.
        std::array<char, PARENT_LABEL_MAX + 1> tried = {};
        if (ex->via_parent && ex->parent_label != nullptr)
            snprintf(tried.data(), tried.size(), "%s", ex->parent_label);
        if (route_after_failure(rec, cause, &target, &exhausted)) {
            origin_start(rec, target.host, target.port, ex->may_connect);
            return WATCH_NOTHING;
        }
        if (exhausted) {
            refuse_no_parent(rec, tried.data(), cause);
            return WATCH_NOTHING;
        }
    }
    switch (step) {
    case ORIGIN_WAITING: return WATCH_NOTHING;
    case ORIGIN_CONNECTING: return WATCH_CONNECT;
    case ORIGIN_UNREACHABLE:
    case ORIGIN_TIMED_OUT:
        // The page says which: 504 when a bound ran out, else 502.
        refuse_unreachable(rec, why);
        return WATCH_NOTHING;
    case ORIGIN_REFUSED: refuse_destination(rec); return WATCH_NOTHING;
    case ORIGIN_NO_DESCRIPTORS: refuse_overloaded(rec, why); return WATCH_NOTHING;
    case ORIGIN_CONNECTED: break;
    }
    Conn* server = add_conn(SERVER, rec->pending_fd);
    rec->pending_fd = -1;
    Exchange* ex = exchange_of(rec);
    route_connected(rec);
    if (ex->tunnel && !ex->via_parent) {
        // A quiet tunnel is the normal state of many protocols.
        set_idle_limit(rec, timeouts.tunnel_idle_ms);
        set_idle_limit(server, timeouts.tunnel_idle_ms);
        Stats.tunnels++;
        ex->notes.status = 200;
        start_tunnel_pair(rec, server);
        send_out(rec, TUNNEL_OPEN, sizeof TUNNEL_OPEN - 1);
        ex->notes.to_client += sizeof TUNNEL_OPEN - 1;
        // The tunnel's first bytes may have come with its head.
        if (!buf_empty(rec->io.in))
            relay_bytes(rec);
    } else {
        // A tunnel through a parent begins as an exchange: the parent's
        // answer to the CONNECT opens it, or goes to the client.
        start_http_pair(rec, server);
    }
    return WATCH_PEER;
}
