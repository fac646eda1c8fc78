// The listening socket.
#pragma once

#include <sys/socket.h>

// The listening socket's descriptor, set by open_listener.
extern int listen_fd;

// Opens a non-blocking TCP listener at the low 16 bits of port on bind
// (its port ignored), or on every IPv4 interface when bind is null; the
// IPv6 "::" takes both families.  Address reuse, SO_REUSEPORT when asked
// for (several processes share the port), and a backlog of 4096.  Returns
// 0, or -1 (the socket is left for the exiting caller).
int open_listener(int port, const sockaddr* bind = nullptr, socklen_t bind_len = 0,
                  bool reuse_port = false);

// Accepts one pending client as a non-blocking socket; counts it in
// listens.  Returns the descriptor and fills *peer when given, or -1 with
// errno set.
int accept_client(sockaddr_storage* peer = nullptr);

void close_listener();
