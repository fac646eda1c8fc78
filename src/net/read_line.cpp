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

void fill_input(Conn* rec)
{
    if (rec->in_eof || rec->in_error)
        return;
    size_t have = buf_size(rec->in);
    if (have >= INPUT_BOUND) {
        rec->in_more = 1;
        return;
    }
    size_t room = INPUT_BOUND - have;
    char* dst = buf_reserve(rec->in, room);
    for (;;) {
        ssize_t n = read(rec->fd, dst, room);
        if (n > 0) {
            buf_commit(rec->in, static_cast<size_t>(n));
            dst += n;
            room -= static_cast<size_t>(n);
            rec->in_more = room == 0;
            // A stream socket gives all it holds up to room, so a short
            // read means it had no more bytes at that moment; but once its
            // peer's end has been reported, the end of stream is still to
            // be read and no further readiness event will announce it.
            if (room == 0 || !rec->in_hup)
                return;
            continue;
        }
        if (n == 0) {
            rec->in_eof = 1;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            rec->in_error = 1;
        }
        rec->in_more = 0;
        return;
    }
}

long peek_chunk(const Conn* rec, int max, bool partial_ok)
{
    if (max <= 1)
        return 0;
    size_t len = buf_size(rec->in);
    bool whole = rec->in_eof || (partial_ok && !rec->in_more && !rec->in_error);
    size_t n = cut_chunk(buf_bytes(rec->in), len, max, whole);
    if (n > 0)
        return static_cast<long>(n);
    if (rec->in_error)
        return -1;
    if (rec->in_eof)
        return 0;
    return CHUNK_WAIT;
}

long read_line(Conn* rec, char* buf, int max, bool partial_ok)
{
    long n = peek_chunk(rec, max, partial_ok);
    if (n == CHUNK_WAIT) {
        fill_input(rec);
        n = peek_chunk(rec, max, partial_ok);
    }
    if (n > 0) {
        memcpy(buf, buf_bytes(rec->in), static_cast<size_t>(n));
        buf_consume(rec->in, static_cast<size_t>(n));
    } else if (n == -1) {
        buf_release(rec->in);
    }
    if (n >= 0 && max >= 1)
        buf[n] = '\0';
    settle_input(rec);
    return n;
}

void settle_input(Conn* rec)
{
    buf_shrink(rec->in);
}
