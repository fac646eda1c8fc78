// A client's request and its answer on the way between the client and the
// origin: the request's body and the answer framed, the answer's heads
// rewritten, and what follows the answer: the next request on a kept
// connection, or the connection's end.  A tunnel, and a connection that
// switched protocols, pass bytes unchanged both ways.  The proxy's own
// answers end their exchange the same way.
#pragma once

#include "conn/conn_list.hpp"

// Pairs a client whose request head is ready for the origin with its new
// origin record: the head goes out, and whatever of the body the client
// has sent follows it.
void start_http_pair(Conn* client, Conn* server);

// Pairs a CONNECT client with its origin record: bytes pass unchanged both
// ways, in blocks as large as the buffers allow.
void start_tunnel_pair(Conn* client, Conn* server);

// Whether the origin record of an exchange has something to do now.
bool answer_ready(const Conn* origin);

// One turn of a paired record, or of a client whose connection ends.
void forward_turn(Conn* rec);

// Answers the client's present request with the proxy's page of this code
// and message.  On a connection that stays open after it, the page goes
// out as HTTP/1.1 with a Content-Length (no body for HEAD) and the next
// request is read; otherwise it goes out as for a closing connection and
// the connection ends.  The 400, 431 and 502 pages always end it.
void answer_page(Conn* client, int code, const char* message);

// The same for a whole answer the caller formatted as HTTP/1.1 with a
// Content-Length (the 407 page), of this status: sent as it is on a kept
// connection, with HTTP/1.0 for its version on one that ends.
void answer_formed_page(Conn* client, int code, const char* page, int len);

// The same for the statistics page, or the metrics page.
void answer_stats(Conn* client, bool metrics);
