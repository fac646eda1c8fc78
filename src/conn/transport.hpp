// A record's transport: how its bytes reach its socket and come from it.
// Every read, write, splice and shutdown of a record's stream goes through
// the table its record points to, so a second transport (TLS, say) is a
// second table, and the code above it does not change: the socket itself
// (here) and a TLS session (net/tls_transport).
#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

struct Conn;

struct Transport {
    // As read(2) on the socket.
    ssize_t (*read)(Conn* rec, char* dst, size_t n);
    // As sendmsg(2), never blocking and never raising SIGPIPE; flags are
    // added (MSG_MORE).
    ssize_t (*send)(Conn* rec, const msghdr* msg, int flags);
    // At most n of the stream's bytes into the pipe end pipe_wr, or n of
    // the pipe end pipe_rd's into the stream, as a non-blocking splice(2).
    // A transport that cannot splice fails with EINVAL: the caller copies.
    ssize_t (*splice_in)(Conn* rec, int pipe_wr, size_t n);
    ssize_t (*splice_out)(Conn* rec, int pipe_rd, size_t n);
    // No more bytes will be written.
    void (*shutdown)(Conn* rec);
    // The socket takes output again: work the transport put off for that
    // may go on.  Null: there is none.
    void (*writable)(Conn* rec);
    // close_conn closes the record, before its socket goes (io.reset tells
    // a reset from an orderly close).  Null: nothing to release.
    void (*close)(Conn* rec);
    // A read may give less than the transport holds (a TLS record at a
    // time), so a short read does not mean that the socket has no more:
    // the input reads on until the transport has nothing now.
    bool reads_in_pieces;
};

// The socket itself.
extern const Transport PLAIN_TRANSPORT;
