// Pending output.  MSG_NOSIGNAL keeps a write to a vanished peer from
// raising SIGPIPE, whatever the signal dispositions are.
#include "net/output.hpp"

#include <cerrno>
#include <sys/socket.h>

namespace {

// Writes what the socket takes now.  Returns the bytes taken, or -1 when
// the socket has failed.
long write_now(int fd, const char* bytes, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = send(fd, bytes + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return -1;
        }
    }
    return static_cast<long>(done);
}

} // namespace

void send_out(Conn* rec, const char* bytes, size_t n)
{
    if (rec->dead || n == 0)
        return;
    if (has_output(rec)) {
        buf_append(rec->out, bytes, n);
        return;
    }
    long done = write_now(rec->fd, bytes, n);
    if (done >= 0 && static_cast<size_t>(done) < n)
        buf_append(rec->out, bytes + done, n - static_cast<size_t>(done));
}

void flush_out(Conn* rec)
{
    if (!has_output(rec))
        return;
    long done = write_now(rec->fd, buf_bytes(rec->out), buf_size(rec->out));
    if (done < 0)
        buf_release(rec->out);
    else
        buf_consume(rec->out, static_cast<size_t>(done));
}
