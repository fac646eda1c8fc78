// Connections to origin servers, made without blocking on the handshake.
#pragma once

#include <cstdint>
#include <sys/socket.h>

// Called when a socket cannot be made for want of descriptors (EMFILE,
// ENFILE): frees one if it can, by closing something that only waits, and
// returns whether it did.  Null frees nothing.  Set by the layer that
// keeps idle connections; connect_address and accept_client ask it.
extern bool (*free_descriptor)();

// Asked for an origin socket once free_descriptor has freed nothing: closes
// a kept client connection that waits for its next request, the longest
// idle first, and returns whether it did.  A client that has a request
// under way is worth more than one that may never send another.  Set by
// the layer that knows the clients; null frees nothing.
extern bool (*free_client_descriptor)();

// Starts a non-blocking connect to addr (IPv4 or IPv6, port included).
// Returns the socket, whose connect may still be under way, or -1 with
// errno set and no descriptor left open.
int connect_address(const sockaddr* addr, socklen_t len);

// Judges the connect of a socket by its pending error and the events the
// readiness set reported for it: an error or hang-up means it failed.
// Returns 0 and counts one open, or -1 with errno set to the connect's
// error.  The caller keeps the socket.
int finish_connect(int fd, uint32_t events);
