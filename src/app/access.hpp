// Who may use the proxy and what it may reach.
#pragma once

#include <sys/socket.h>

#include "conn/conn_list.hpp"

// Learns the addresses of this machine's interfaces, so that a request for
// the proxy's own listener can be told from any other.  Called once the
// listener is open.
void learn_own_addresses();

// Whether a client from peer may use the proxy (the -A networks).
bool client_admitted(const sockaddr* peer);

// Whether rec's client may have the proxy connect to dest: the built-in
// guard and the -X networks, and never the proxy's own listener.
bool destination_allowed(const Conn* rec, const sockaddr* dest);
