// Origin connections.  Writes the opens counter.
#include "net/connect.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/stats.hpp"

namespace {

// The first IPv4 address of host, or -1 (errno ENOENT) when it does not
// resolve.
int resolve(const char* host, in_addr* out)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        errno = ENOENT;
        return -1;
    }
    *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

} // namespace

int open_server(const char* host, int port)
{
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    if (resolve(host, &addr.sin_addr) != 0)
        return -1;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return connect_address(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

int connect_address(const sockaddr* addr, socklen_t len)
{
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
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
    (void)fd;
    // A refused or unreachable connect is reported as an error on the
    // socket; a completed one only as writable, so no status needs asking.
    if (events & (EPOLLERR | EPOLLHUP))
        return -1;
    Stats.opens++;
    return 0;
}
