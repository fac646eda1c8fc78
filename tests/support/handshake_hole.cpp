/*
 * Fills a listener's accept queue with connections of its own and never accepts them, then probes
 * the last one to see whether handshakes now stall. A failed setup step leaves the constructor
 * early, with ready() still false.
 */
#include "support/handshake_hole.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

HandshakeHole::HandshakeHole(uint32_t address, int port)
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    socklen_t len = sizeof addr;
    // A backlog of 0 leaves room for one connection, which the first
    // filler takes; the others wait for a handshake that never completes.
    if (listen_fd_ < 0 || bind(listen_fd_, sa, sizeof addr) != 0 || listen(listen_fd_, 0) != 0 ||
        getsockname(listen_fd_, sa, &len) != 0)
        return;
    // Read back by getsockname, so this is the real port even when 0 was asked for.
    port_ = ntohs(addr.sin_port);
    for (int& filler : fillers_) {
        filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (filler < 0)
            return;
        if (connect(filler, sa, sizeof addr) != 0 && errno != EINPROGRESS)
            return;
        usleep(50000);
    }
    // A connect that had completed or failed would make the socket report an event; silence for
    // 300 ms means it is still pending.
    pollfd probe = {fillers_[2], POLLOUT, 0};
    ready_ = poll(&probe, 1, 300) == 0;
}

HandshakeHole::~HandshakeHole()
{
    for (int fd : fillers_)
        if (fd >= 0)
            close(fd);
    if (listen_fd_ >= 0)
        close(listen_fd_);
}
