// A proxied pair's turns: the head rule on both heads, then bytes
// unchanged.  A tunnel has no heads: its bytes pass unchanged from the
// first.
#pragma once

#include "conn/conn_list.hpp"

// The line that goes out just before the empty line of a head, so that each
// client connection carries exactly one request.
inline constexpr char CONNECTION_CLOSE[] = "Connection: close\r\n";

// Sets up both streams of a new pair: client is the forwarded client,
// server its origin.  line_start tells whether the request line ended in
// LF.
void start_http_pair(Conn* client, Conn* server, bool line_start);

// Sets up both streams of a tunnel: bytes pass unchanged both ways, in
// blocks as large as the buffers allow.
void start_tunnel_pair(Conn* client, Conn* server);

// One turn of a SERVER or IGNORE record: moves what may go on now to its
// peer in one write, up to the relay budget, counting every byte taken
// twice in bytes.  At end of stream or a read error the pair is closed.
void relay_chunk(Conn* rec);

