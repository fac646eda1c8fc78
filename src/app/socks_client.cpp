// The SOCKS5 clients.  Writes the socks step, the state (through
// exchange_step), the roles and the notes of their exchanges, SocksStats,
// and the denied, refused, bad_connections and tunnels counters.
//
// A SOCKS client has an exchange as an HTTP client has, so that its
// tunnel, its access-log line and its route are the ones a CONNECT gets;
// the exchange's socks field says where its handshake stands.  Each step
// is bounded by socks_handshake_timeout through the record's idle limit,
// counted from the step's start: bytes that come one at a time are no
// activity, so a client that trickles a message is closed all the same.
// Every message is parsed again from its first byte as more arrives, and a
// step takes its message only when it is whole and nothing follows it
// before the answer: bytes a step does not allow close the client without
// a word, so none of them reaches an origin.
#include "app/socks_client.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "app/access.hpp"
#include "app/auth_gate.hpp"
#include "app/config.hpp"
#include "app/event_loop.hpp"
#include "app/readiness.hpp"
#include "app/route_settings.hpp"
#include "conn/timeouts.hpp"
#include "http/exchange.hpp"
#include "http/forward.hpp"
#include "http/handle_request.hpp"
#include "http/message_head.hpp"
#include "http/message_length.hpp"
#include "http/origin_failure.hpp"
#include "http/parent_route.hpp"
#include "log/log.hpp"
#include "log/parent_stats.hpp"
#include "log/rate_limit.hpp"
#include "log/socks_stats.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"
#include "net/input.hpp"
#include "net/origin.hpp"
#include "net/output.hpp"
#include "net/socks_message.hpp"

static_assert(SOCKS_REPLY_CODES == SOCKS_REPLY_KINDS, "SocksStats counts every reply code");

namespace {

// Where a SOCKS client's handshake stands (Exchange::socks).
enum SocksStep : uint8_t {
    STEP_NONE = 0,    // an HTTP client
    STEP_GREETING,    // reading the greeting
    STEP_CREDENTIALS, // reading the name and password
    STEP_CHECKING,    // the credentials are being checked (the exchange is CHECKING)
    STEP_REQUEST,     // reading the request
    STEP_ORIGIN,      // the lookup and connects of the request's route are under way
    STEP_PARENT,      // the parent has the CONNECT; its answer is awaited on the origin record
    STEP_OPEN,        // the tunnel is open: an exchange like any other
};

constexpr uint8_t CREDENTIALS_OK = 0x00;
constexpr uint8_t CREDENTIALS_REFUSED = 0x01;

// One parent answer at a time is taken apart; it is large, so it is not
// on the stack.
MessageHead parent_answer;

// The clients that sent another version than 5 are logged once each while
// they stay among the last ones logged, and all under one rate limit.
constexpr size_t VERSION_NOTED_MAX = 64;
std::array<in6_addr, VERSION_NOTED_MAX> version_noted;
size_t version_noted_count = 0;
size_t version_noted_next = 0;
RateLimit version_lines;

// The client's address as the log shows it: IPv4 as such, not mapped.
void address_text(const Conn* rec, char* out, size_t size)
{
    const in6_addr& addr = rec->addr.sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&addr))
        inet_ntop(AF_INET, addr.s6_addr + 12, out, static_cast<socklen_t>(size));
    else
        inet_ntop(AF_INET6, &addr, out, static_cast<socklen_t>(size));
}

void note_wrong_version(const Conn* rec, uint8_t version)
{
    const in6_addr& addr = rec->addr.sin6_addr;
    for (size_t i = 0; i < version_noted_count; i++)
        if (memcmp(&version_noted[i], &addr, sizeof addr) == 0)
            return;
    version_noted[version_noted_next] = addr;
    version_noted_next = (version_noted_next + 1) % VERSION_NOTED_MAX;
    if (version_noted_count < VERSION_NOTED_MAX)
        version_noted_count++;
    char text[INET6_ADDRSTRLEN];
    address_text(rec, text, sizeof text);
    if (version == 4)
        log_limited(version_lines, "SOCKS4 client %s closed: SOCKS4 and 4a are not served", text);
    else
        log_limited(version_lines,
                    "client %s closed: no SOCKS5 greeting on the SOCKS port (0x%02x)", text,
                    version);
}

void send_bytes(Conn* rec, const uint8_t* bytes, size_t n)
{
    send_out(rec, reinterpret_cast<const char*>(bytes), n);
    exchange_of(rec)->notes.to_client += n;
}

// The next step; its bound counts from now.
void begin_step(Conn* rec, SocksStep step)
{
    exchange_of(rec)->socks = step;
    note_activity(rec);
    set_idle_limit(rec, timeouts.socks_handshake_ms);
}

// What the client has sent in the step so far.
std::string_view step_input(Conn* rec)
{
    if (rec->io.more)
        fill_input(rec);
    return std::string_view(buf_bytes(rec->io.in), buf_size(rec->io.in));
}

// Whether the step has its message.  A message not whole yet waits for the
// rest unless the client has left; anything else the step does not allow
// closes the client without an answer.
bool message_whole(Conn* rec, SocksVerdict verdict)
{
    if (verdict == SOCKS_DONE)
        return true;
    const StreamState& io = rec->io;
    if (verdict == SOCKS_MORE && !io.eof && !io.error) {
        settle_input(rec);
        return false;
    }
    close_conn(rec);
    return false;
}

// The step's message has been taken: it counts as read by the proxy.  A
// password is wiped from the input before the bytes are let go.
void take_message(Conn* rec, size_t n, bool secret = false)
{
    exchange_of(rec)->notes.from_client += n;
    if (secret)
        explicit_bzero(const_cast<char*>(buf_bytes(rec->io.in)), n);
    buf_consume(rec->io.in, n);
}

void send_reply(Conn* rec, SocksReply rep, const sockaddr* bound)
{
    uint8_t reply[SOCKS_REPLY_MAX];
    size_t n = encode_socks_reply(rep, bound, reply);
    send_bytes(rec, reply, n);
    Exchange* ex = exchange_of(rec);
    ex->notes.status = rep;
    ex->notes.coded = 1;
}

// Answers the request with a failure and closes the client.
void refuse(Conn* rec, SocksReply rep)
{
    send_reply(rec, rep, nullptr);
    SocksStats.refused[rep]++;
    close_conn(rec);
}

void read_greeting(Conn* rec)
{
    std::string_view bytes = step_input(rec);
    SocksGreeting greeting;
    SocksVerdict verdict = parse_socks_greeting(bytes, &greeting);
    if (verdict == SOCKS_BAD_VERSION)
        note_wrong_version(rec, greeting.version);
    if (!message_whole(rec, verdict))
        return;
    take_message(rec, bytes.size());
    uint8_t method = socks_pick_method(greeting, auth_gate_asks(rec));
    const uint8_t answer[2] = {SOCKS_VERSION, method};
    send_bytes(rec, answer, sizeof answer);
    if (method == SOCKS_METHOD_REFUSED)
        close_conn(rec);
    else
        begin_step(rec, method == SOCKS_METHOD_PASSWORD ? STEP_CREDENTIALS : STEP_REQUEST);
}

// The credentials have been judged (GATE_PARKED: a check is under way).
void credentials_judged(Conn* rec, GateVerdict verdict)
{
    const uint8_t ok[2] = {SOCKS_CREDENTIALS_VERSION, CREDENTIALS_OK};
    const uint8_t refused[2] = {SOCKS_CREDENTIALS_VERSION, CREDENTIALS_REFUSED};
    switch (verdict) {
    case GATE_PASS:
        send_bytes(rec, ok, sizeof ok);
        begin_step(rec, STEP_REQUEST);
        return;
    case GATE_PARKED: exchange_of(rec)->socks = STEP_CHECKING; return;
    case GATE_BUSY:
    case GATE_ASK: break;
    }
    send_bytes(rec, refused, sizeof refused);
    close_conn(rec);
}

void read_credentials(Conn* rec)
{
    std::string_view bytes = step_input(rec);
    SocksCredentials creds;
    SocksVerdict verdict = parse_socks_credentials(bytes, &creds);
    if (message_whole(rec, verdict)) {
        // A client that needs none may still send them, when it offered
        // no other method: they are not checked, and name nobody.
        GateVerdict judged =
            auth_gate_asks(rec)
                ? auth_gate_check_pair(rec, std::string_view(creds.name, creds.name_len),
                                       std::string_view(creds.password, creds.password_len))
                : GATE_PASS;
        take_message(rec, bytes.size(), true);
        credentials_judged(rec, judged);
    }
    explicit_bzero(&creds, sizeof creds);
}

void checked(Conn* rec)
{
    Exchange* ex = exchange_of(rec);
    if (ex->state == EX_CHECKING) {
        if (rec->io.hup)
            close_conn(rec);
        return;
    }
    bool granted = ex->state == EX_CHECK_GRANTED;
    exchange_step(ex, EV_CHECK_TAKEN);
    credentials_judged(rec, granted ? GATE_PASS : GATE_ASK);
}

// "CONNECT host:port SOCKS5" for the access log, an IPv6 address in
// brackets as a CONNECT line writes it.
void note_request_line(Exchange* ex, const SocksRequest& request)
{
    std::array<char, sizeof request.host + 32> line;
    int n = snprintf(line.data(), line.size(),
                     request.kind == SOCKS_IPV6 ? "CONNECT [%s]:%d SOCKS5" : "CONNECT %s:%d SOCKS5",
                     request.host, request.port);
    exchange_note_line(ex, line.data(), static_cast<size_t>(n));
}

void read_request(Conn* rec)
{
    std::string_view bytes = step_input(rec);
    SocksRequest request;
    if (!message_whole(rec, parse_socks_request(bytes, &request)))
        return;
    take_message(rec, bytes.size());
    Exchange* ex = exchange_of(rec);
    note_request_line(ex, request);
    ex->notes.counted = 1;
    ex->host = xstrdup(request.host);
    ex->port = request.port;
    ex->tunnel = 1;
    if (request.refusal != SOCKS_SUCCEEDED) {
        refuse(rec, request.refusal);
        return;
    }
    // The rules of a CONNECT line: the port, then the name rules; the
    // network rules judge each address the route's lookup finds.
    if (!port_list_contains(Config.tunnel_ports, request.port)) {
        Stats.bad_connections++;
        refuse(rec, SOCKS_NOT_ALLOWED);
        return;
    }
    if (host_refused(host_rules, ex->host)) {
        ParentStats.hosts_refused++;
        Stats.bad_connections++;
        refuse(rec, SOCKS_NOT_ALLOWED);
        return;
    }
    route_tunnel(rec, &host_rules);
    ex->may_connect = destination_allowed;
    exchange_step(ex, EV_HEAD_ROUTED);
    ex->socks = STEP_ORIGIN;
    // The lookup and the connects have bounds of their own.
    note_activity(rec);
    set_idle_limit(rec, timeouts.idle_ms);
    RouteTarget target = route_target(rec);
    origin_start(rec, target.host, target.port, ex->may_connect);
}

// The origin (or the parent, which has said yes on the pair made for its
// CONNECT) is reached: the reply names the address quillmere connected
// from, and bytes pass.
void open_tunnel(Conn* client, Conn* server)
{
    sockaddr_storage local = {};
    socklen_t len = sizeof local;
    bool known = getsockname(server->fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    if (client->peer == server) {
        exchange_step(exchange_of(client), EV_SWITCHED);
        set_role(client, &TUNNEL_CLIENT_ROLE);
        set_role(server, &TUNNEL_ORIGIN_ROLE);
    } else {
        start_tunnel_pair(client, server);
    }
    // A quiet tunnel is the normal state of many protocols.
    set_idle_limit(client, timeouts.tunnel_idle_ms);
    set_idle_limit(server, timeouts.tunnel_idle_ms);
    Stats.tunnels++;
    SocksStats.tunnels++;
    exchange_of(client)->socks = STEP_OPEN;
    send_reply(client, SOCKS_SUCCEEDED,
               known ? reinterpret_cast<const sockaddr*>(&local) : nullptr);
}

// Ends a client whose parent said no, or went away, or who left while
// the parent answered; the parent's connection ends with it.
void end_with_parent(Exchange* ex, bool answer)
{
    Conn* client = ex->client;
    Conn* server = ex->origin;
    exchange_drop_origin(ex);
    client->peer = nullptr;
    if (server != nullptr) {
        server->peer = nullptr;
        close_conn(server);
    }
    if (answer)
        refuse(client, SOCKS_GENERAL_FAILURE);
    else
        close_conn(client);
}

// The parent's answer to the CONNECT: a 2xx opens the tunnel, and any
// bytes after its head are the tunnel's; anything else, or a parent that
// ends first, is a general failure.  The client sees nothing of the answer.
void read_parent_answer(Conn* server, Exchange* ex)
{
    StreamState& io = server->io;
    if (io.more || buf_size(io.in) <= ex->scan.searched)
        fill_input(server);
    for (;;) {
        size_t len = buf_size(io.in);
        HeadStatus status = HEAD_INCOMPLETE;
        if (len > 0)
            status = parse_head(buf_bytes(io.in), len, MESSAGE_RESPONSE, ex->scan, parent_answer);
        if (status == HEAD_INCOMPLETE) {
            if (io.eof || io.error)
                end_with_parent(ex, true);
            return;
        }
        MessageLength length = {};
        if (status == HEAD_COMPLETE)
            length = response_length(parent_answer, "CONNECT");
        if (status != HEAD_COMPLETE || length.fault != FRAMING_OK ||
            (length.kind != BODY_INTERIM && length.kind != BODY_TUNNEL)) {
            end_with_parent(ex, true);
            return;
        }
        buf_consume(io.in, parent_answer.length);
        ex->scan = head_scan_start();
        if (length.kind == BODY_TUNNEL)
            break;
    }
    open_tunnel(ex->client, server);
    if (!buf_empty(io.in))
        queue_conn(server);
}

bool socks_ready(const Conn* rec)
{
    const Exchange* ex = exchange_of(rec);
    const StreamState& io = rec->io;
    if (ex->client != rec)
        return input_ready(rec) || io.hup;
    switch (ex->socks) {
    case STEP_GREETING:
    case STEP_CREDENTIALS:
    case STEP_REQUEST:
        // What is buffered has been parsed: only new bytes, or the end,
        // can move the step on.
        return io.more || io.eof || io.error || io.hup;
    case STEP_CHECKING: return ex->state != EX_CHECKING || io.hup;
    case STEP_PARENT: return io.hup;
    default: return false;
    }
}

void socks_turn(Conn* rec)
{
    Exchange* ex = exchange_of(rec);
    if (ex->client != rec) {
        read_parent_answer(rec, ex);
        return;
    }
    switch (ex->socks) {
    case STEP_GREETING: read_greeting(rec); return;
    case STEP_CREDENTIALS: read_credentials(rec); return;
    case STEP_CHECKING: checked(rec); return;
    case STEP_REQUEST: read_request(rec); return;
    case STEP_PARENT:
        if (rec->io.hup)
            end_with_parent(ex, false);
        return;
    default: return;
    }
}

void socks_reach_origin(Conn* rec)
{
    Exchange* ex = exchange_of(rec);
    OriginFailure why = {};
    OriginStep step = origin_step(rec, &why);
    if (step == ORIGIN_UNREACHABLE || step == ORIGIN_TIMED_OUT || step == ORIGIN_REFUSED) {
        // A parent that cannot be reached gives way to the next route.
        RouteTarget target;
        bool exhausted = false;
        const char* cause =
            step == ORIGIN_REFUSED ? "refused by the destination rules" : cause_words(why.cause);
        if (route_after_failure(rec, cause, &target, &exhausted)) {
            origin_start(rec, target.host, target.port, ex->may_connect);
            return;
        }
        if (exhausted) {
            Stats.bad_connections++;
            refuse(rec, SOCKS_GENERAL_FAILURE);
            return;
        }
    }
    switch (step) {
    case ORIGIN_WAITING: return;
    case ORIGIN_CONNECTING: watch_connect(rec); return;
    case ORIGIN_UNREACHABLE:
    case ORIGIN_TIMED_OUT: {
        // Counted and logged as an HTTP client's failure is; the message
        // for a page is not needed.
        std::array<char, FAILURE_MESSAGE_MAX> message;
        note_origin_failure(ex->host, ex->port, FAILED_TO_CONNECT, why.cause, why.err,
                            message.data());
        refuse(rec, socks_reply_for(why.cause));
        return;
    }
    case ORIGIN_REFUSED:
        Stats.bad_connections++;
        refuse(rec, SOCKS_NOT_ALLOWED);
        return;
    case ORIGIN_NO_DESCRIPTORS:
        log_no_descriptor_for_origin(ex->host, ex->port, why.err);
        Stats.refused++;
        refuse(rec, SOCKS_GENERAL_FAILURE);
        return;
    case ORIGIN_CONNECTED: break;
    }
    Conn* server = add_conn(SERVER, rec->pending_fd);
    rec->pending_fd = -1;
    route_connected(rec);
    if (ex->via_parent) {
        // The parent gets the CONNECT the route wrote; its answer is read
        // here, not by the HTTP side, which would pass it to the client.
        start_http_pair(rec, server);
        ex->socks = STEP_PARENT;
        set_role(rec, &SOCKS_PAIRED_ROLE);
        set_role(server, &SOCKS_PARENT_ROLE);
    } else {
        open_tunnel(rec, server);
    }
    // The origin socket's events are the origin record's from now on.
    if (!server->dead)
        rewatch_record(server);
}

WatchChange socks_origin(Conn* rec)
{
    // The connects it starts and the socket it hands over it watches
    // itself.
    socks_reach_origin(rec);
    return WATCH_NOTHING;
}

} // namespace

// A SOCKS client in its handshake, and, while a parent answers its
// CONNECT, paired with the parent's connection, whose answer is read
// here, not by the HTTP side.
const Role SOCKS_CLIENT_ROLE = {CLIENT,       socks_ready, socks_turn, send_pending,
                                socks_origin, answer_idle, end_client};
const Role SOCKS_PAIRED_ROLE = {IGNORE,       socks_ready, socks_turn, send_pending,
                                socks_origin, answer_idle, end_client};
const Role SOCKS_PARENT_ROLE = {SERVER,  socks_ready, socks_turn, send_pending,
                                nullptr, nullptr,     end_origin};

void socks_admit(int fd, const sockaddr* peer)
{
    // Before the greeting there is nothing a refusal could be told in.
    if (!client_admitted(peer)) {
        Stats.denied++;
        close(fd);
        return;
    }
    if (!load_gate_admits(Config.max_load, Stats.load_average)) {
        Stats.refused++;
        close(fd);
        return;
    }
    Conn* rec = add_conn(CLIENT, fd);
    note_admission(rec, peer);
    admit_client(rec);
    set_role(rec, &SOCKS_CLIENT_ROLE);
    exchange_note_start(exchange_of(rec));
    begin_step(rec, STEP_GREETING);
    watch_record(rec);
}
