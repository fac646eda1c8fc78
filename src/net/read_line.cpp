// The chunk reader.  Sockets are non-blocking and read in large pieces
// into the record's input buffer; chunks are cut from the buffer by
// cut_chunk, so the boundaries are those of a byte-at-a-time reader that
// stops after each LF and every max - 1 bytes, while no peer that sends
// half a line can hold up any other.
#include "net/read_line.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "net/chunk.hpp"

void set_cut(Conn* rec, CutMode cut, int chunk_max)
{
    rec->io.cut = cut;
    rec->io.chunk_max = static_cast<uint16_t>(chunk_max);
}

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
        ssize_t n = read(rec->fd, dst, room);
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

long peek_chunk(const Conn* rec, int max, bool partial_ok)
{
    if (max <= 1)
        return 0;
    const StreamState& io = rec->io;
    size_t len = buf_size(io.in);
    bool whole = io.eof || io.error || (partial_ok && !io.more);
    size_t n = cut_chunk(buf_bytes(io.in), len, max, whole);
    if (n > 0)
        return static_cast<long>(n);
    if (io.error)
        return -1;
    if (io.eof)
        return 0;
    return CHUNK_WAIT;
}

long next_chunk(const Conn* rec)
{
    const StreamState& io = rec->io;
    if (io.cut != CUT_NONE)
        return peek_chunk(rec, io.chunk_max, io.cut == CUT_LINES);
    if (!buf_empty(io.in))
        return static_cast<long>(buf_size(io.in));
    if (io.error)
        return -1;
    return io.eof ? 0 : CHUNK_WAIT;
}

bool chunk_ready(const Conn* rec)
{
    const StreamState& io = rec->io;
    if (io.more)
        return true;
    if (buf_empty(io.in) && !io.eof && !io.error)
        return false;
    return next_chunk(rec) != CHUNK_WAIT;
}

long read_line(Conn* rec, char* buf, int max, bool partial_ok)
{
    long n = peek_chunk(rec, max, partial_ok);
    if (n == CHUNK_WAIT) {
        fill_input(rec);
        n = peek_chunk(rec, max, partial_ok);
    }
    if (n > 0) {
        memcpy(buf, buf_bytes(rec->io.in), static_cast<size_t>(n));
        buf_consume(rec->io.in, static_cast<size_t>(n));
    }
    if (n >= 0 && max >= 1)
        buf[n] = '\0';
    settle_input(rec);
    return n;
}

void settle_input(Conn* rec)
{
    buf_shrink(rec->io.in);
}
