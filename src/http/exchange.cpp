// The exchanges of client connections.  Writes the requests,
// requests_per_connection_sum and requests_per_connection_count counters,
// and the access log.
//
// A request counts, and gets its access-log line, when its answer is over
// or its connection closes before that, whichever comes first; the bytes
// the line shows are what the relay moved on the client's stream since the
// request began, and what the proxy read or wrote itself.
#include "http/exchange.hpp"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "conn/timeouts.hpp"
#include "log/access_log.hpp"
#include "log/clock.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"
#include "net/relay.hpp"

namespace {

// The access-log line of a request; an IPv4 client is written as one, not
// in its mapped form.
void log_access(const Conn* client, const RequestNotes& notes)
{
    sockaddr_in v4 = {};
    const sockaddr_in6& addr = client->addr;
    const auto* from = reinterpret_cast<const sockaddr*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&addr.sin6_addr)) {
        v4.sin_family = AF_INET;
        v4.sin_port = addr.sin6_port;
        memcpy(&v4.sin_addr, addr.sin6_addr.s6_addr + 12, 4);
        from = reinterpret_cast<const sockaddr*>(&v4);
    }
    AccessEntry entry = {};
    entry.when = time(nullptr);
    entry.client = from;
    entry.request_line = notes.line;
    entry.request_len = notes.line_len;
    entry.status = notes.status == 0 && !notes.coded ? -1 : notes.status;
    entry.bytes_to_client = notes.to_client + (client->io.given - notes.given_mark);
    entry.bytes_from_client = notes.from_client + (client->io.taken - notes.taken_mark);
    entry.duration_ms = monotonic_ms() - notes.started_ms;
    entry.user = notes.user;
    write_access_line(entry);
}

} // namespace

void exchange_begin(Conn* client)
{
    auto* ex = static_cast<Exchange*>(xmalloc(sizeof(Exchange)));
    *ex = Exchange{};
    ex->client = client;
    client->exchange = ex;
}

void exchange_note_start(Exchange* ex)
{
    RequestNotes& notes = ex->notes;
    free(notes.line);
    free(notes.user);
    notes = RequestNotes{};
    // The first request of a connection began when the client came.
    notes.started_ms = ex->requests == 0 ? ex->client->admitted_ms : monotonic_ms();
    notes.taken_mark = ex->client->io.taken;
    notes.given_mark = ex->client->io.given;
    ex->in_request = 1;
    ex->requests++;
    set_idle_limit(ex->client, timeouts.idle_ms);
    // Nothing of the request before carries over.
    ex->version = 0;
    ex->wants_keep = 0;
    ex->keep = 0;
    ex->head_request = 0;
    ex->answered = 0;
    ex->tunnel = 0;
    ex->body_kind = BODY_NONE;
    ex->request_left = 0;
    ex->answer_left = 0;
    ex->head_fields = 0;
    ex->retryable = 0;
    ex->reused = 0;
    ex->retried = 0;
    ex->reuse = ReuseFacts{};
}

void exchange_note_line(Exchange* ex, const char* line, size_t n)
{
    RequestNotes& notes = ex->notes;
    if (!access_log_open())
        return;
    size_t keep = n < ACCESS_REQUEST_MAX ? n : ACCESS_REQUEST_MAX;
    free(notes.line);
    notes.line = static_cast<char*>(xmalloc(keep + 1));
    memcpy(notes.line, line, keep);
    notes.line[keep] = '\0';
    notes.line_len = static_cast<uint32_t>(keep);
}

void exchange_note_end(Exchange* ex)
{
    if (ex->in_request) {
        if (ex->notes.counted)
            Stats.requests++;
        if (ex->notes.line != nullptr)
            log_access(ex->client, ex->notes);
        ex->in_request = 0;
    }
    free(ex->notes.line);
    ex->notes.line = nullptr;
    free(ex->notes.user);
    ex->notes.user = nullptr;
    free(ex->host);
    ex->host = nullptr;
    buf_release(ex->head_out);
    free(ex->parent_label);
    ex->parent_label = nullptr;
    free(ex->parent_host);
    ex->parent_host = nullptr;
    ex->via_parent = 0;
    buf_release(ex->head_kept);
    free(ex->upgrade);
    ex->upgrade = nullptr;
}

void exchange_drop_origin(Exchange* ex)
{
    Conn* origin = ex->origin;
    ex->origin = nullptr;
    if (origin == nullptr)
        return;
    origin->exchange = nullptr;
    // Whatever it still sends goes to the client, if it is there.
    if (!origin->dead)
        set_role(origin, &RELAYING_ORIGIN);
}

void exchange_end(Conn* rec)
{
    Exchange* ex = rec->exchange;
    rec->exchange = nullptr;
    if (ex == nullptr || ex->client != rec) {
        if (ex != nullptr && ex->origin == rec)
            ex->origin = nullptr;
        return;
    }
    exchange_note_end(ex);
    exchange_drop_origin(ex);
    Stats.requests_per_connection_sum += ex->requests;
    Stats.requests_per_connection_count++;
    free(ex);
}
