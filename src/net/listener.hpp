// The listening socket.
#pragma once

#include <sys/socket.h>

// The listening sockets' descriptors: the HTTP port's, set by
// open_listener, the SOCKS port's, set by open_socks_listener, and the TLS
// port's, set by open_tls_listener; -1 while closed.
extern int listen_fd;
extern int socks_listen_fd;
extern int tls_listen_fd;

// Opens a non-blocking TCP listener at the low 16 bits of port on bind
// (its port ignored), or on every IPv4 interface when bind is null; the
// IPv6 "::" takes both families.  Address reuse, SO_REUSEPORT when asked
// for (several processes share the port), and a backlog of 4096.  Returns
// 0, or -1 (the socket is left for the exiting caller).
int open_listener(int port, const sockaddr* bind = nullptr, socklen_t bind_len = 0,
                  bool reuse_port = false);

// The same for the SOCKS port, into socks_listen_fd.
int open_socks_listener(int port, const sockaddr* bind = nullptr, socklen_t bind_len = 0,
                        bool reuse_port = false);

// The same for the TLS port, into tls_listen_fd.
int open_tls_listener(int port, const sockaddr* bind = nullptr, socklen_t bind_len = 0,
                      bool reuse_port = false);

// Accepts one pending client of the listener fd as a non-blocking socket;
// counts it in listens.  Returns the descriptor and fills *peer when
// given, or -1 with errno set.
int accept_from(int fd, sockaddr_storage* peer = nullptr);

// The same on the HTTP port's listener.
inline int accept_client(sockaddr_storage* peer = nullptr)
{
    return accept_from(listen_fd, peer);
}

// Closes both listeners.
void close_listener();
