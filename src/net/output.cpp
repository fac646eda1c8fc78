// Pending output.  MSG_NOSIGNAL keeps a write to a vanished peer from
// raising SIGPIPE, whatever the signal dispositions are.  A splice into a
// socket has no such flag: it relies on the server ignoring SIGPIPE, as it
// does from its start.
//
// A record's pending output is its buffer, then its pipe.  Bytes enter the
// pipe only while the buffer is empty, and any bytes sent while the pipe
// holds some join the buffer behind the pipe's, so the order always holds.
// A pipe's keep timer (on the heap) gives it back once it has held nothing
// for PIPE_KEEP_MS.  Writes the pipes_opened counter.
#include "net/output.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "conn/timers.hpp"
#include "conn/transport.hpp"
#include "log/clock.hpp"
#include "log/stats.hpp"

namespace {

constexpr size_t MAX_PARTS = OUT_PARTS_MAX;

// Writes what the socket takes now.  Returns the bytes taken, or -1 when
// the socket has failed.
long write_now(Conn* rec, const OutPart* parts, size_t count, int flags = 0)
{
    iovec iov[MAX_PARTS];
    size_t total = 0;
    for (size_t i = 0; i < count; i++) {
        iov[i].iov_base = const_cast<char*>(parts[i].bytes);
        iov[i].iov_len = parts[i].n;
        total += parts[i].n;
    }
    msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    size_t done = 0;
    while (done < total) {
        ssize_t w = rec->transport->send(rec, &msg, flags);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (w <= 0)
            return -1;
        done += static_cast<size_t>(w);
        // Step past what was taken.
        auto left = static_cast<size_t>(w);
        while (msg.msg_iovlen > 0 && left >= msg.msg_iov->iov_len) {
            left -= msg.msg_iov->iov_len;
            msg.msg_iov++;
            msg.msg_iovlen--;
        }
        if (msg.msg_iovlen > 0) {
            msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + left;
            msg.msg_iov->iov_len -= left;
        }
    }
    return static_cast<long>(done);
}

// Keeps the parts from byte offset skip on in the pending output.
void keep_rest(Conn* rec, const OutPart* parts, size_t count, size_t skip)
{
    for (size_t i = 0; i < count; i++) {
        if (skip >= parts[i].n) {
            skip -= parts[i].n;
            continue;
        }
        buf_append(rec->io.out, parts[i].bytes + skip, parts[i].n - skip);
        skip = 0;
    }
}

// Splices the pipe's bytes into the socket while it takes them.  Returns
// -1 when splice cannot write to this socket (the bytes stay in the
// pipe), else 0.
int flush_pipe(Conn* rec)
{
    StreamState& io = rec->io;
    while (io.piped > 0) {
        ssize_t n = rec->transport->splice_out(rec, io.pipe_rd, io.piped);
        if (n > 0) {
            io.piped -= static_cast<uint32_t>(n);
            note_activity(rec);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (n < 0 && splice_unsupported(errno))
            return -1;
        // The socket has failed: its bytes are dropped, as a failed write
        // drops the buffer's.
        close_pipe(rec);
        return 0;
    }
    return 0;
}

// Moves the pipe's bytes to the end of the buffer, so that what follows
// can be buffered behind them.
void unpipe(Conn* rec)
{
    StreamState& io = rec->io;
    std::array<char, 64 * 1024> chunk;
    while (io.piped > 0) {
        ssize_t n = read(io.pipe_rd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buf_append(io.out, chunk.data(), static_cast<size_t>(n));
        io.piped -= static_cast<uint32_t>(n);
    }
    // A pipe that has lost count is no use any more.
    if (io.piped > 0)
        close_pipe(rec);
}

// Sends held in this pass; past the bound a send is not held.
constexpr size_t HELD_SENDS_MAX = 512;
bool sends_held = false;
std::array<Conn*, HELD_SENDS_MAX> held_sends;
size_t held_sends_count = 0;

size_t total_of(const OutPart* parts, size_t count)
{
    size_t total = 0;
    for (size_t i = 0; i < count; i++)
        total += parts[i].n;
    return total;
}

// A pipe that has held nothing since PIPE_KEEP_MS after its last byte went
// in is given back; one whose bytes still wait for a slow reader is kept.
void on_pipe_keep(Timer* timer)
{
    auto* rec = static_cast<Conn*>(timer->owner);
    StreamState& io = rec->io;
    long now = monotonic_ms();
    long end = io.pipe_moved_ms + PIPE_KEEP_MS;
    if (io.piped == 0 && now >= end) {
        close_pipe(rec);
        return;
    }
    timer_arm(timer, std::max(end, now + (io.piped > 0 ? PIPE_KEEP_MS : 0)), on_pipe_keep, rec);
}

} // namespace

bool splice_unsupported(int err)
{
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

int open_pipe(Conn* rec)
{
    StreamState& io = rec->io;
    if (io.has_pipe)
        return 0;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return -1;
    Stats.pipes_opened++;
    // Where the size is not allowed the pipe keeps its default; splice
    // then moves less per call.
    int size = fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(PIPE_SIZE));
    if (size <= 0)
        size = fcntl(fds[1], F_GETPIPE_SZ);
    io.pipe_rd = fds[0];
    io.pipe_wr = fds[1];
    io.has_pipe = 1;
    io.piped = 0;
    io.pipe_size = size > 0 ? static_cast<uint32_t>(size) : PIPE_DEFAULT_SIZE;
    io.pipe_moved_ms = monotonic_ms();
    timer_arm(&io.pipe_keep, io.pipe_moved_ms + PIPE_KEEP_MS, on_pipe_keep, rec);
    return 0;
}

void note_piped(Conn* rec, size_t n)
{
    rec->io.piped += static_cast<uint32_t>(n);
    rec->io.pipe_moved_ms = monotonic_ms();
}

void send_parts(Conn* rec, const OutPart* parts, size_t count, SendEnd end)
{
    if (rec->dead || count == 0 || count > MAX_PARTS)
        return;
    if (rec->io.piped > 0) {
        flush_out(rec);
        if (rec->io.piped > 0)
            unpipe(rec);
    }
    if (has_output(rec)) {
        keep_rest(rec, parts, count, 0);
        return;
    }
    if (sends_held && end == SEND_GOES_ON && held_sends_count < HELD_SENDS_MAX &&
        total_of(parts, count) <= HELD_SEND_MAX) {
        keep_rest(rec, parts, count, 0);
        rec->loop.held = 1;
        held_sends[held_sends_count++] = rec;
        return;
    }
    // What the socket does not take now is written later without
    // MSG_MORE, and that write pushes out what the kernel kept back.
    long done = write_now(rec, parts, count, end == SEND_THEN_CLOSE ? MSG_MORE : 0);
    if (done >= 0)
        keep_rest(rec, parts, count, static_cast<size_t>(done));
}

namespace {

void write_pending(Conn* rec)
{
    if (!buf_empty(rec->io.out)) {
        OutPart part = {buf_bytes(rec->io.out), buf_size(rec->io.out)};
        long done = write_now(rec, &part, 1);
        if (done < 0) {
            buf_release(rec->io.out);
            close_pipe(rec);
            return;
        }
        buf_consume(rec->io.out, static_cast<size_t>(done));
        // A pair held back by a slow reader is still moving its bytes.
        if (done > 0)
            note_activity(rec);
        if (!buf_empty(rec->io.out))
            return;
    }
    // A socket that splice cannot write to takes the pipe's bytes through
    // the buffer instead.
    if (rec->io.piped > 0 && flush_pipe(rec) != 0) {
        rec->io.no_splice = 1;
        unpipe(rec);
        write_pending(rec);
    }
}

} // namespace

void flush_out(Conn* rec)
{
    write_pending(rec);
    if (rec->io.shut && !has_output(rec)) {
        rec->transport->shutdown(rec);
        rec->io.shut = 0;
    }
}

void shut_output(Conn* rec)
{
    if (rec->dead)
        return;
    rec->io.shut = 1;
    flush_out(rec);
}

void send_pending(Conn* rec)
{
    if (rec->transport->writable != nullptr)
        rec->transport->writable(rec);
    flush_out(rec);
    // The partner was held back while this output waited.
    if (!has_output(rec) && rec->peer != nullptr && !rec->peer->dead)
        queue_conn(rec->peer);
}

void hold_sends(bool on)
{
    sends_held = on;
    if (on)
        return;
    // A record closed in the pass wrote what it held as it closed.
    for (size_t i = 0; i < held_sends_count; i++) {
        Conn* rec = held_sends[i];
        if (rec->dead)
            continue;
        rec->loop.held = 0;
        send_pending(rec);
    }
    held_sends_count = 0;
}
