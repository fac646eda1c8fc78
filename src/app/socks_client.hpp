// The clients of the SOCKS5 port: the handshake (greeting, name and
// password, request), the request judged by the rules a CONNECT line is
// judged by, its origin reached directly or through a parent's CONNECT,
// and the reply that opens the tunnel.  From then on the tunnel is an
// exchange's like any other (http/forward), and none of these is asked.
#pragma once

#include <sys/socket.h>

#include "conn/conn_list.hpp"

// Takes a client accepted on the SOCKS port: closed at once when the
// client networks or the load gate refuse it, else a record that waits
// for its greeting.
void socks_admit(int fd, const sockaddr* peer);

// Whether rec's turns are the handshake's: a SOCKS client whose tunnel is
// not open yet, or a parent's connection before its answer.
bool socks_owns(const Conn* rec);

// Whether a turn of such a record would find something to do now.
bool socks_ready(const Conn* rec);

// One turn of such a record.
void socks_turn(Conn* rec);

// Moves on a SOCKS client whose origin attempt has news: the next connect,
// the tunnel, or the reply that says why not.
void socks_reach_origin(Conn* rec);
