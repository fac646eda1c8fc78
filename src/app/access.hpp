// Who may use the proxy and what it may reach.
#pragma once

#include <ifaddrs.h>
#include <sys/socket.h>

#include "conn/conn_list.hpp"

// Where learn_own_addresses reads the interface addresses: getifaddrs and
// its free, unless a test puts a stand-in list there.
struct InterfaceSource {
    int (*get)(ifaddrs** list);
    void (*free)(ifaddrs* list);
};
extern InterfaceSource interface_source;

// Learns the addresses of this machine's interfaces (from interface_source),
// so that a request for the proxy's own listener can be told from any
// other; logs when they cannot be learnt.  Called once the listener is
// open; a later call learns them anew.
void learn_own_addresses();

// Whether a client from peer may use the proxy (the -A networks).
bool client_admitted(const sockaddr* peer);

// Whether rec's client may have the proxy connect to dest: the built-in
// guard and the -X networks, and never the proxy's own listener.
bool destination_allowed(const Conn* rec, const sockaddr* dest);
