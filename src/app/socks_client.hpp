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

// The roles of SOCKS records: a client in its handshake (CLIENT, or
// IGNORE while a parent answers its CONNECT), and that parent's
// connection.  Once the tunnel is open its ends are tunnel ends like a
// CONNECT's (http/roles).
extern const Role SOCKS_CLIENT_ROLE;
extern const Role SOCKS_PAIRED_ROLE;
extern const Role SOCKS_PARENT_ROLE;
