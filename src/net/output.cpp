// Pending output.  MSG_NOSIGNAL keeps a write to a vanished peer from
// raising SIGPIPE, whatever the signal dispositions are.
#include "net/output.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

constexpr size_t MAX_PARTS = OUT_PARTS_MAX;

// Writes what the socket takes now.  Returns the bytes taken, or -1 when
// the socket has failed.
long write_now(int fd, const OutPart* parts, size_t count)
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
        ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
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

} // namespace

void send_parts(Conn* rec, const OutPart* parts, size_t count)
{
    if (rec->dead || count == 0 || count > MAX_PARTS)
        return;
    if (has_output(rec)) {
        keep_rest(rec, parts, count, 0);
        return;
    }
    long done = write_now(rec->fd, parts, count);
    if (done >= 0)
        keep_rest(rec, parts, count, static_cast<size_t>(done));
}

void flush_out(Conn* rec)
{
    if (!has_output(rec))
        return;
    OutPart part = {buf_bytes(rec->io.out), buf_size(rec->io.out)};
    long done = write_now(rec->fd, &part, 1);
    if (done < 0)
        buf_release(rec->io.out);
    else
        buf_consume(rec->io.out, static_cast<size_t>(done));
}
