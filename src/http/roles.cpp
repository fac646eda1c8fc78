// The roles of HTTP records.  Writes the kept_clients_shed counter.
//
// Every role writes pending output the same way; the client roles share
// their turns, which the exchange's state steers, and differ in the census
// type only, so that a client whose request is served counts as an
// ignore.  An origin's close lets its exchange go on without it; a
// client's ends its credentials check, its origin attempt and its
// exchange.
#include "http/roles.hpp"

#include <unistd.h>

#include "http/exchange.hpp"
#include "http/handle_request.hpp"
#include "http/pages.hpp"
#include "log/stats.hpp"
#include "net/input.hpp"
#include "net/origin.hpp"
#include "net/origin_pool.hpp"
#include "net/output.hpp"
#include "net/relay.hpp"

namespace {

RequestPolicy (*policy_of)() = nullptr;

void http_read(Conn* rec)
{
    http_turn(rec, policy_of());
}

bool tunnel_ready(const Conn* rec)
{
    return input_ready(rec) || rec->io.hup;
}

} // namespace

const Role CLIENT_ROLE = {CLIENT,          http_ready,  http_read, send_pending,
                          advance_request, answer_idle, end_client};
const Role SERVED_CLIENT_ROLE = {IGNORE,          http_ready,  http_read, send_pending,
                                 advance_request, answer_idle, end_client};
const Role ORIGIN_ROLE = {SERVER,  http_ready, http_read, send_pending,
                          nullptr, nullptr,    end_origin};
const Role TUNNEL_CLIENT_ROLE = {IGNORE,  tunnel_ready, relay_bytes, send_pending,
                                 nullptr, answer_idle,  end_client};
const Role TUNNEL_ORIGIN_ROLE = {SERVER,  tunnel_ready, relay_bytes, send_pending,
                                 nullptr, nullptr,      end_origin};

void end_client(Conn* rec)
{
    const Exchange* ex = exchange_of(rec);
    if (ex != nullptr && ex->client == rec && ex->state == EX_CHECKING &&
        request_gate_cancel != nullptr)
        request_gate_cancel(rec);
    origin_end(rec);
    exchange_end(rec);
}

void end_origin(Conn* rec)
{
    pool_forget(rec);
    exchange_end(rec);
}

void set_request_policy(RequestPolicy (*current)())
{
    policy_of = current;
}

void admit_client(Conn* rec)
{
    exchange_begin(rec);
    set_role(rec, &CLIENT_ROLE);
}

void turn_away(int fd, TurnAway why)
{
    if (why == TURN_AWAY_DENIED)
        send_error(fd, 403, "Access denied!");
    else
        send_error(fd, 503, OVERLOAD_MESSAGE);
    close(fd);
}

bool shed_waiting_client()
{
    Conn* longest = nullptr;
    for (Conn* rec = conn_list.next; rec != nullptr; rec = rec->next)
        if (awaits_request(rec) &&
            (longest == nullptr || rec->last_activity < longest->last_activity))
            longest = rec;
    if (longest == nullptr)
        return false;
    Stats.kept_clients_shed++;
    close_conn(longest);
    close_held();
    return true;
}
