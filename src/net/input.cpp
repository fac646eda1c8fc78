// The input reader.  Sockets are non-blocking and read in large pieces
// into the record's input buffer, and whatever has arrived is handed out,
// so no peer that sends half a message can hold up any other.
#include "net/input.hpp"

#include "conn/transport.hpp"

#include <cerrno>
#include <unistd.h>

void fill_input(Conn* rec)
{
    StreamState& io = rec->io;
    if (io.eof || io.error)
        return;
    size_t have = buf_size(io.in);
    if (have >= INPUT_BOUND) {
        io.more = 1;
        return;
    }
    size_t room = INPUT_BOUND - have;
    char* dst = buf_reserve(io.in, room);
    for (;;) {
        ssize_t n = rec->transport->read(rec, dst, room);
        if (n > 0) {
            buf_commit(io.in, static_cast<size_t>(n));
            dst += n;
            room -= static_cast<size_t>(n);
            io.more = room == 0;
            // A stream socket gives all it holds up to room, so a short
            // read means it had no more bytes at that moment.  Once the
            // peer's end has been reported, nothing can follow: a short
            // read after a plain end of stream is the end, and after a
            // hang-up the end (or the error) is still to be read, since no
            // further readiness event will announce it.
            if (room == 0)
                return;
            // A transport that hands out a record at a time (TLS) says
            // nothing by a short read: it is read until it has nothing.
            if (rec->transport->reads_in_pieces)
                continue;
            if (io.fin && !io.hup) {
                io.eof = 1;
                io.more = 0;
                return;
            }
            if (!io.hup)
                return;
            continue;
        }
        if (n == 0) {
            io.eof = 1;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            io.error = 1;
        }
        io.more = 0;
        return;
    }
}

long buffered_input(const Conn* rec)
{
    const StreamState& io = rec->io;
    if (!buf_empty(io.in))
        return static_cast<long>(buf_size(io.in));
    if (io.error)
        return -1;
    return io.eof ? 0 : INPUT_WAIT;
}

bool input_ready(const Conn* rec)
{
    const StreamState& io = rec->io;
    return io.more || !buf_empty(io.in) || io.eof || io.error;
}

void settle_input(Conn* rec)
{
    buf_shrink(rec->io.in);
}
