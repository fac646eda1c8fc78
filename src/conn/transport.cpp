// The plain transport: the record's socket, as it is.
#include "conn/transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "conn/conn_list.hpp"

namespace {

ssize_t plain_read(Conn* rec, char* dst, size_t n)
{
    return read(rec->fd, dst, n);
}

ssize_t plain_send(Conn* rec, const msghdr* msg, int flags)
{
    return sendmsg(rec->fd, msg, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
}

ssize_t plain_splice_in(Conn* rec, int pipe_wr, size_t n)
{
    return splice(rec->fd, nullptr, pipe_wr, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

ssize_t plain_splice_out(Conn* rec, int pipe_rd, size_t n)
{
    return splice(pipe_rd, nullptr, rec->fd, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

void plain_shutdown(Conn* rec)
{
    shutdown(rec->fd, SHUT_WR);
}

} // namespace

const Transport PLAIN_TRANSPORT = {plain_read,     plain_send, plain_splice_in, plain_splice_out,
                                   plain_shutdown, nullptr,    nullptr,         false};
