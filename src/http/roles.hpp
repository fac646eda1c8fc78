// The roles of HTTP records, and what the loop asks of the HTTP side: the
// one header of src/http/ the loop includes.  A client record takes
// CLIENT_ROLE when it is admitted and whenever its request is over;
// SERVED_CLIENT_ROLE and ORIGIN_ROLE when an origin connection takes its
// request; the TUNNEL roles when the pair passes bytes unchanged (a
// CONNECT, a switched protocol).  An origin whose exchange has gone
// relays what is left (net/relay) or idles in the pool (net/origin_pool).
#pragma once

#include <sys/socket.h>

#include "conn/conn_list.hpp"
#include "http/connect_line.hpp"
#include "net/routes.hpp"

extern const Role CLIENT_ROLE;
extern const Role SERVED_CLIENT_ROLE;
extern const Role ORIGIN_ROLE;
extern const Role TUNNEL_CLIENT_ROLE;
extern const Role TUNNEL_ORIGIN_ROLE;

// The closes of the roles above, for the roles of other protocols whose
// records carry an exchange: a client's ends its credentials check, its
// origin attempt and its exchange; an origin's lets the exchange go on
// without it.
void end_client(Conn* rec);
void end_origin(Conn* rec);

// What the settings say about requests.
struct RequestPolicy {
    const char* stathost;         // empty: the statistics page is never served
    const PortList* tunnel_ports; // empty: CONNECT lines are bad requests
    bool (*may_connect)(const Conn* rec, const sockaddr* addr); // the destination rules
    const HostRules* host_rules; // parents, direct lines and the name rules; never null
};

// Where the client roles take the policy from, at each turn, so that a
// reload applies to the next request read.
void set_request_policy(RequestPolicy (*current)());

// Gives a newly admitted client record its exchange and CLIENT_ROLE.
void admit_client(Conn* rec);

// Why a client is turned away before it has a record.
enum TurnAway {
    TURN_AWAY_DENIED,     // the access list: 403
    TURN_AWAY_OVERLOADED, // the load gate: 503
};

// Writes the page for why to the socket of a client that gets no record,
// and closes it.
void turn_away(int fd, TurnAway why);

// Closes the longest idle kept client that waits for its next request,
// for its descriptor; counts it.  Returns whether there was one.
bool shed_waiting_client();
