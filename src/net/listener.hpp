// The listening socket.
#pragma once

// The listening socket's descriptor, set by open_listener.
extern int listen_fd;

// Opens a non-blocking TCP listener on all IPv4 interfaces at the low 16
// bits of port, with address reuse and a backlog of 4096.  Returns 0, or -1
// (the socket is left for the exiting caller).
int open_listener(int port);

// Accepts one pending client as a non-blocking socket; counts it in
// listens.  Returns the descriptor, or -1 with errno set.
int accept_client();

void close_listener();
