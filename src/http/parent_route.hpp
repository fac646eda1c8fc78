// The route of a client's request: straight to its origin, or through the
// parent proxies the settings name for its host, one after the other as
// each fails.  Owns the route fields of the Exchange and writes the head
// each route needs into its head_out; counts the parents' requests and
// failures and logs a parent that cannot be reached, by HOST:PORT only.
#pragma once

#include "conn/conn_list.hpp"
#include "http/message_head.hpp"
#include "http/request_line.hpp"
#include "net/origin.hpp"
#include "net/routes.hpp"

// Where the next connect goes.
struct RouteTarget {
    const char* host; // valid until the next call here or a reload
    int port;
};

// Chooses the first route for rec's request, whose head and parsed line
// are given, under rules, and writes its head.  Returns false when the
// head is too large for any route.
bool route_request(Conn* rec, const MessageHead& head, const ParsedRequest& line,
                   const HostRules* rules);

// The same for rec's CONNECT to ex->host and ex->port: through a parent,
// the head is the CONNECT the parent gets; direct, none.
void route_tunnel(Conn* rec, const HostRules* rules);

// Where the connect for the route chosen last goes: the parent, or the
// request's own host and port.
RouteTarget route_target(const Conn* rec);

// The connect to the route under way has failed, for cause (words for
// the log).  When that route
// was a parent, counts and logs it and chooses the next: returns true with
// out set and the head rewritten.  Returns false when the failed route was
// direct (the origin's failure is the client's answer) or when no parent
// is left (*exhausted is then set: the client gets the 502 page).
bool route_after_failure(Conn* rec, const char* cause, RouteTarget* out, bool* exhausted);

// The connect to the route under way has completed.
void route_connected(Conn* rec);
