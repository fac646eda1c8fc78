// Origin connections.  Writes the opens and origin_opened counters.
#include "net/connect.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/stats.hpp"

bool (*free_descriptor)() = nullptr;
bool (*free_client_descriptor)() = nullptr;

namespace {

bool freed(bool (*hook)())
{
    return hook != nullptr && hook();
}

} // namespace

int connect_address(const sockaddr* addr, socklen_t len)
{
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Each descriptor freed is one more chance; the limit may be the
    // system's, which one freed descriptor need not lift.
    for (int tries = 0; fd < 0 && (errno == EMFILE || errno == ENFILE) && tries < 4; tries++) {
        int saved = errno;
        if (!freed(free_descriptor) && !freed(free_client_descriptor)) {
            errno = saved;
            break;
        }
        fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (fd < 0)
        return -1;
    // A request head and its body go in separate writes; neither waits
    // for the other's acknowledgement.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, addr, len) != 0 && errno != EINPROGRESS) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int finish_connect(int fd, uint32_t events)
{
    // A refused or unreachable connect is reported as an error on the
    // socket, whose pending error says which; reading it also clears it.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err == 0 && (events & (EPOLLERR | EPOLLHUP)))
        err = ECONNRESET;
    if (err != 0) {
        errno = err;
        return -1;
    }
    Stats.opens++;
    Stats.origin_opened++;
    return 0;
}
