// The HTTP state of a client's connection: where its present request and
// answer stand, how their bodies are framed, and the notes each request
// leaves in the access log.  One Exchange belongs to each client record
// from its admission to its close; the origin record of the request under
// way points at the same one.
#pragma once

#include <cstdint>

#include "conn/conn_list.hpp"
#include "http/body_framer.hpp"
#include "http/exchange_step.hpp"
#include "http/message_head.hpp"
#include "http/reuse_rule.hpp"
#include "net/origin.hpp"
#include "net/routes.hpp"

// What the access log says of one request.
struct RequestNotes {
    char* line; // the request line as received (at most 512 bytes), or null
    uint32_t line_len;
    uint16_t status;           // the status of the answer the client got; 0: none seen
    uint8_t coded;             // status is a reply code the client got, 0 included (SOCKS5)
    uint8_t counted;           // the request line was accepted: it counts as a request
    long started_ms;           // when the request began, monotonic
    unsigned long from_client; // bytes of the request the proxy read itself
    unsigned long to_client;   // bytes of the proxy's own answers
    unsigned long taken_mark;  // the client stream's relay counts when the request began
    unsigned long given_mark;
    char* user; // the authenticated user, or null
};

struct Exchange {
    Conn* client;
    Conn* origin;          // the origin record of the request under way, or null
    ExchangeState state;   // written by exchange_step alone
    uint8_t version;       // the request's HttpVersion
    uint8_t wants_keep;    // the client asked for the connection to stay open
    uint8_t keep;          // the connection stays open after this answer
    uint8_t head_request;  // the method is HEAD: no answer has a body
    uint8_t answered;      // some byte of the answer has reached the client
    uint8_t in_request;    // a request has begun and its log line is not written
    uint8_t tunnel;        // the request is a CONNECT: a tunnel once the origin is reached
    uint8_t body_kind;     // the request body's BodyKind
    uint64_t request_left; // a request body of known length: bytes still to send
    uint64_t answer_left;  // an answer body of known length: bytes still to send
    HeadScan scan;         // the search for the end of the head being read
    BodyFramer request_body;
    BodyFramer answer_body;
    char* host; // the origin's host name, while a request is under way
    int port;
    ByteBuf head_out; // the request head for the origin, until it takes it
    // The route of the request under way (http/parent_route.hpp).
    const HostRules* rules;         // the routes the request was given
    uint8_t via_parent;             // the connect under way goes to a parent proxy
    size_t route_line;              // that parent's line in host_rules
    unsigned long route_generation; // host_rules.generation the line belongs to
    char* parent_label;             // that parent's "HOST:PORT", never its credentials
    char* parent_host;              // that parent's host and port, kept across a reload
    int parent_port;
    uint8_t parent_counted;   // that parent's request counter has this request
    ByteBuf head_kept;        // the client's head, while a later route may need it
    size_t head_fields;       // bytes of the received head after its request line
    AddressCheck may_connect; // the destination rules the request's origin is judged by
    uint8_t retryable;        // idempotent with no body: may be sent again on a fresh connection
    uint8_t reused;           // the origin connection came from the pool
    uint8_t retried;          // the request has been sent again once
    ReuseFacts reuse;         // what the request and the final answer's head said, for the pool
    char* upgrade;            // the protocols the request offers (upgrade_offer), or null
    RequestNotes notes;
    unsigned long requests; // requests read on this connection
    uint8_t socks;          // the SOCKS5 handshake's step (app/socks_client); 0: an HTTP client
};

// Gives a newly admitted client record its exchange.
void exchange_begin(Conn* client);

// The exchange of a client or origin record, or null.
inline Exchange* exchange_of(const Conn* rec)
{
    return rec->exchange;
}

// A new request on the client's connection: the notes start over.
void exchange_note_start(Exchange* ex);

// Keeps the request line as received for the access log, when one is
// open.
void exchange_note_line(Exchange* ex, const char* line, size_t n);

// The request is over: counts it when its line was accepted, writes its
// access-log line and drops its origin details.  Does nothing when no
// request is under way.
void exchange_note_end(Exchange* ex);

// Lets go of the origin record: it no longer belongs to the exchange, and
// relays what is left to its peer, if it has one (net/relay), until the
// caller pools or closes it.
void exchange_drop_origin(Exchange* ex);

// For the roles' closes (http/roles): for the origin record it lets the exchange
// go on without it; for the client record it ends the request under way
// (its log line), counts the connection's requests and frees the exchange.
void exchange_end(Conn* rec);
