// The listening socket.  Writes listen_fd and the listens counter.  Every
// socket made here is close-on-exec, so the load sampler's child inherits
// none of them.
#include "net/listener.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/stats.hpp"

int listen_fd = -1;

namespace {

// Deep enough that a burst of connects waits in the queue instead of being
// dropped and retried a second later; the kernel caps it at somaxconn.
constexpr int LISTEN_BACKLOG = SOMAXCONN > 4096 ? SOMAXCONN : 4096;

} // namespace

int open_listener(int port)
{
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd < 0)
        return -1;
    int one = 1;
    if (setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return -1;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = inet_addr("0.0.0.0");
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    if (listen(listen_fd, LISTEN_BACKLOG) != 0)
        return -1;
    return 0;
}

int accept_client()
{
    sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    Stats.listens++;
    return fd;
}

void close_listener()
{
    close(listen_fd);
    listen_fd = -1;
}
