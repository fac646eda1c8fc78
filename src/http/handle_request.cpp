// Request handling.  Writes the client record's host, port, request, peer
// and type, and the bad_connections, refused and tunnels counters.
//
// Before its pair exists, a client record's proto_state holds where its
// request stands (ClientState); the head rule takes the word over once the
// pair is made.
#include "http/handle_request.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include "conn/timeouts.hpp"
#include "http/forward.hpp"
#include "http/head_rule.hpp"
#include "http/metrics.hpp"
#include "http/origin_failure.hpp"
#include "http/pages.hpp"
#include "http/request_line.hpp"
#include "log/access_log.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"
#include "net/origin.hpp"
#include "net/output.hpp"
#include "net/read_line.hpp"
#include "net/relay.hpp"

namespace {

constexpr char TUNNEL_OPEN[] = "HTTP/1.1 200 Connection established\r\n\r\n";

struct ClientState {
    uint8_t line_start; // the request line ended in LF
    uint8_t tunnel;     // a CONNECT request
    uint8_t in_head;    // a tunnel's head is being read up to its empty line
};

ClientState load_state(const Conn* rec)
{
    ClientState state;
    memcpy(&state, &rec->proto_state, sizeof state);
    return state;
}

void store_state(Conn* rec, const ClientState& state)
{
    rec->proto_state = 0;
    memcpy(&rec->proto_state, &state, sizeof state);
}

char* copy_view(std::string_view text)
{
    char* copy = static_cast<char*>(xmalloc(text.size() + 1));
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

bool wants_stats(const char* host, const char* stathost)
{
    size_t len = strlen(stathost);
    return len > 0 && strncmp(host, stathost, len) == 0;
}

// The status of the answer the client gets, for the access log.
void note_status(Conn* rec, int status)
{
    rec->notes.status = static_cast<uint16_t>(status);
}

void answer(Conn* rec, int code, const char* message)
{
    note_status(rec, code);
    rec->notes.to_client += static_cast<unsigned long>(send_error(rec->fd, code, message));
    close_conn(rec);
}

void refuse_unreachable(Conn* rec, const OriginFailure& why)
{
    answer_origin_failure(rec, FAILED_TO_CONNECT, why.cause, why.err);
    close_conn(rec);
}

// An origin that ended before any byte of its answer: the client gets the
// page instead of an empty reply.
void answer_unanswered(Conn* client, FailureCause cause)
{
    answer_origin_failure(client, FAILED_TO_ANSWER, cause, 0);
}

// The bound of the whole attempt ran out before the origin was reached.
void refuse_timed_out(Conn* rec, const OriginFailure& why)
{
    answer_origin_failure(rec, FAILED_TO_CONNECT, why.cause, why.err);
    close_conn(rec);
}

// A destination the rules forbid counts like one that cannot be reached.
void refuse_destination(Conn* rec)
{
    answer(rec, 403, "Destination denied!");
    Stats.bad_connections++;
}

// Out of descriptors is the proxy's own state, not the host's fault: the
// client is refused as at high load.
void refuse_overloaded(Conn* rec, const OriginFailure& why)
{
    log_no_descriptor_for_origin(rec, why.err);
    answer(rec, 503, OVERLOAD_MESSAGE);
    Stats.refused++;
}

// Keeps the line as received for the access log, when there is one.
void note_line(Conn* rec, const char* line, size_t n)
{
    rec->notes.from_client += n;
    if (!access_log_open())
        return;
    size_t keep = n < ACCESS_REQUEST_MAX ? n : ACCESS_REQUEST_MAX;
    free(rec->notes.line);
    rec->notes.line = static_cast<char*>(xmalloc(keep + 1));
    memcpy(rec->notes.line, line, keep);
    rec->notes.line[keep] = '\0';
    rec->notes.line_len = static_cast<uint32_t>(keep);
}

void reach(Conn* rec, const RequestPolicy& policy)
{
    origin_start(rec, rec->host, rec->port, policy.may_connect);
}

// A CONNECT line with tunnels on: checked, then the rest of the head.
void start_tunnel(Conn* rec, const char* line, const RequestPolicy& policy)
{
    ParsedConnect parsed = parse_connect_line(line);
    if (parsed.verdict != CONNECT_OK) {
        answer(rec, 400, connect_reject_message(parsed.verdict));
        return;
    }
    rec->host = copy_view(parsed.host);
    rec->port = parsed.port;
    rec->request = xstrdup(line);
    if (!port_list_contains(*policy.tunnel_ports, parsed.port)) {
        answer(rec, 403, "Port denied!");
        Stats.bad_connections++;
        return;
    }
    ClientState state = load_state(rec);
    state.tunnel = 1;
    state.in_head = 1;
    store_state(rec, state);
}

// Reads a tunnel's head up to its empty line and drops it; bytes after it
// stay for the tunnel.
void read_tunnel_head(Conn* rec, const RequestPolicy& policy)
{
    std::array<char, REQUEST_LINE_MAX + 1> chunk;
    ClientState state = load_state(rec);
    for (;;) {
        long n = read_line(rec, chunk.data(), REQUEST_LINE_MAX, false);
        if (n == CHUNK_WAIT)
            break;
        if (n <= 0) {
            close_conn(rec);
            return;
        }
        auto len = static_cast<size_t>(n);
        if (state.line_start && is_empty_line(std::string_view(chunk.data(), len))) {
            state.in_head = 0;
            store_state(rec, state);
            reach(rec, policy);
            return;
        }
        state.line_start = chunk[len - 1] == '\n';
    }
    store_state(rec, state);
}

void start_pair(Conn* rec, Conn* server, const ClientState& state)
{
    rec->peer = server;
    server->peer = rec;
    rec->type = IGNORE;
    origin_unanswered = answer_unanswered;
    if (state.tunnel) {
        // A quiet tunnel is the normal state of many protocols.
        set_idle_limit(rec, timeouts.tunnel_idle_ms);
        set_idle_limit(server, timeouts.tunnel_idle_ms);
        Stats.tunnels++;
        note_status(rec, 200);
        start_tunnel_pair(rec, server);
        send_out(rec, TUNNEL_OPEN, sizeof TUNNEL_OPEN - 1);
        rec->notes.to_client += sizeof TUNNEL_OPEN - 1;
    } else {
        start_http_pair(rec, server, state.line_start);
        // The rewritten line waits in the origin's output while the part of
        // the head the client has sent already joins it, and both go in one
        // write.
        buf_append(server->io.out, rec->request, strlen(rec->request));
    }
    if (next_chunk(rec) > 0)
        relay_chunk(rec);
    if (!server->dead)
        flush_out(server);
}

} // namespace

void answer_idle(Conn* rec)
{
    bool client = rec->type == IGNORE || rec->type == CLIENT;
    if (!client || rec->request == nullptr || rec->notes.to_client != 0)
        return;
    note_status(rec, 504);
    rec->notes.to_client += static_cast<unsigned long>(send_error(rec->fd, 504, GATEWAY_TIMEOUT_MESSAGE));
}

void prepare_client(Conn* rec)
{
    set_cut(rec, CUT_WHOLE, REQUEST_LINE_MAX);
}

void handle_request(Conn* rec, const RequestPolicy& policy)
{
    if (load_state(rec).in_head) {
        read_tunnel_head(rec, policy);
        return;
    }
    std::array<char, REQUEST_LINE_MAX + 1> line;
    long n = read_line(rec, line.data(), REQUEST_LINE_MAX, false);
    if (n == CHUNK_WAIT)
        return;
    if (n <= 0) {
        close_conn(rec);
        return;
    }
    auto len = static_cast<size_t>(n);
    note_line(rec, line.data(), len);
    ClientState state = {};
    state.line_start = line[len - 1] == '\n';
    store_state(rec, state);

    if (policy.tunnel_ports != nullptr && policy.tunnel_ports->count > 0 &&
        parse_connect_line(line.data()).verdict != CONNECT_NOT_CONNECT) {
        start_tunnel(rec, line.data(), policy);
        if (!rec->dead)
            read_tunnel_head(rec, policy);
        return;
    }

    ParsedRequest parsed = parse_request_line(line.data());
    if (parsed.verdict != REQUEST_OK) {
        answer(rec, 400, reject_message(parsed.verdict));
        return;
    }
    if (parsed.has_port)
        rec->port = parsed.port;
    rec->host = copy_view(parsed.host);
    rec->request = static_cast<char*>(xmalloc(rewritten_length(parsed) + 1));
    rewrite_request(parsed, rec->request);

    if (wants_stats(rec->host, policy.stathost)) {
        note_status(rec, 200);
        int sent = is_metrics_path(parsed.after_slash) ? show_metrics(rec->fd) : show_stats(rec->fd);
        rec->notes.to_client += static_cast<unsigned long>(sent);
        close_conn(rec);
        return;
    }
    reach(rec, policy);
}

RequestProgress advance_request(Conn* rec)
{
    OriginFailure why = {};
    switch (origin_step(rec, &why)) {
    case ORIGIN_WAITING:
        return REQUEST_WAITING;
    case ORIGIN_CONNECTING:
        return REQUEST_CONNECTING;
    case ORIGIN_UNREACHABLE:
        refuse_unreachable(rec, why);
        return REQUEST_ENDED;
    case ORIGIN_REFUSED:
        refuse_destination(rec);
        return REQUEST_ENDED;
    case ORIGIN_NO_DESCRIPTORS:
        refuse_overloaded(rec, why);
        return REQUEST_ENDED;
    case ORIGIN_TIMED_OUT:
        refuse_timed_out(rec, why);
        return REQUEST_ENDED;
    case ORIGIN_CONNECTED:
        break;
    }
    Conn* server = add_conn(SERVER, rec->pending_fd);
    rec->pending_fd = -1;
    start_pair(rec, server, load_state(rec));
    return REQUEST_PAIRED;
}
