// The readiness set: one edge-triggered epoll set for every record's
// socket, the origin connects under way, the resolver's sockets, the
// listener and the signal descriptors; and the service queue, taken in
// list order.  It turns what the kernel reports into flags on the records
// and their place on the queue, and knows nothing of what serving them
// means.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conn/conn_list.hpp"

// Creates the set; one made before is closed.  Returns 0, or -1.
int readiness_open();

// Enter a record's socket (watch_record), its client's origin connect
// under way on pending_fd (watch_connect), or, once that connect is done,
// the same socket for the origin's own record (rewatch_record).  A record
// whose socket cannot be entered would never be served: it is closed, and
// -1 returned.
int watch_record(Conn* rec);
int watch_connect(Conn* rec);
int rewatch_record(Conn* rec);

// The listeners: the HTTP port's, the SOCKS port's and the TLS port's.
enum ListenerKind {
    HTTP_LISTENER,
    SOCKS_LISTENER,
    TLS_LISTENER,
};

// Enters a listener, or takes it out while accepting rests; returns
// whether it is in the set afterwards.
bool watch_listener(int fd, bool wanted, ListenerKind kind = HTTP_LISTENER);

// Enters a signal descriptor.  Returns 0, or -1.
int watch_signals(int fd);

// The resolver's sockets, as it asks for them (0: forget the socket).
void watch_resolver(int fd, uint32_t events);

// What one wait reported besides the records.
struct Readiness {
    int ready;           // events reported; -1 when the wait failed
    bool listener;       // the HTTP listener has clients waiting
    bool socks_listener; // the SOCKS listener has clients waiting
    bool tls_listener;   // the TLS listener has clients waiting
    bool signals;        // a signal descriptor is readable
};

// Waits up to timeout_ms and notes every event: a record's flags are set
// and it is queued, a resolver socket is served at once.
Readiness wait_ready(int timeout_ms);

// Takes every queued record off the queue, in list order (creation
// order), into an array valid until the next call; returns how many.
size_t take_batch(Conn*** batch);
