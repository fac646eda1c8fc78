// The listening sockets.  Writes listen_fd, socks_listen_fd,
// tls_listen_fd and the listens counter.  Every socket made here is
// non-blocking and close-on-exec, as every descriptor the proxy opens.
#include "net/listener.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/stats.hpp"
#include "net/connect.hpp"

int listen_fd = -1;
int socks_listen_fd = -1;
int tls_listen_fd = -1;

namespace {

// Deep enough that a burst of connects waits in the queue instead of being
// dropped and retried a second later; the kernel caps it at somaxconn.
constexpr int LISTEN_BACKLOG = SOMAXCONN > 4096 ? SOMAXCONN : 4096;

// Opens the listener into *out.
int open_listening(int* out, int port, const sockaddr* bind_to, socklen_t bind_len, bool reuse_port)
{
    sockaddr_storage addr = {};
    socklen_t len = sizeof(sockaddr_in);
    if (bind_to != nullptr && bind_len <= sizeof addr) {
        memcpy(&addr, bind_to, bind_len);
        len = bind_len;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
    }
    auto port16 = htons(static_cast<uint16_t>(port));
    if (addr.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = port16;
    else
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = port16;

    int fd = *out = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    int zero = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return -1;
    if (reuse_port && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        return -1;
    // "::" serves IPv4 clients too, as mapped addresses.
    if (addr.ss_family == AF_INET6 &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)
        return -1;
    // A kept connection carries a head and its body in separate writes:
    // with Nagle's rule the second would wait for the client's delayed
    // acknowledgement of the first.  Set here, every accepted socket
    // inherits it, at no call per client.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
        return -1;
    if (listen(fd, LISTEN_BACKLOG) != 0)
        return -1;
    return 0;
}

} // namespace

int open_listener(int port, const sockaddr* bind_to, socklen_t bind_len, bool reuse_port)
{
    return open_listening(&listen_fd, port, bind_to, bind_len, reuse_port);
}

int open_socks_listener(int port, const sockaddr* bind_to, socklen_t bind_len, bool reuse_port)
{
    return open_listening(&socks_listen_fd, port, bind_to, bind_len, reuse_port);
}

int open_tls_listener(int port, const sockaddr* bind_to, socklen_t bind_len, bool reuse_port)
{
    return open_listening(&tls_listen_fd, port, bind_to, bind_len, reuse_port);
}

int accept_from(int listener, sockaddr_storage* peer)
{
    sockaddr_storage from = {};
    socklen_t len = sizeof from;
    int fd =
        accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    for (int tries = 0; fd < 0 && (errno == EMFILE || errno == ENFILE) && tries < 4; tries++) {
        int saved = errno;
        if (free_descriptor == nullptr || !free_descriptor()) {
            errno = saved;
            break;
        }
        len = sizeof from;
        fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (fd < 0)
        return -1;
    Stats.listens++;
    if (peer != nullptr)
        *peer = from;
    return fd;
}

void close_listener()
{
    for (int* fd : {&listen_fd, &socks_listen_fd, &tls_listen_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}
