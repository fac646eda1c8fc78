/*
 * Serves tests with two kinds of listener: one answers its connections one after another from a
 * thread with a fixed reply, the other fills its own accept queue so that later connects hang.
 * Both do their setup in the constructor and leave ready() false when it fails, so a test checks
 * that before using port().
 */
#include "support/address_origin.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/endpoints.hpp"
#include "support/sockets.hpp"

namespace {

// A listening socket on the literal address at port, or -1; *port gets
// the port bound.
int listen_at(const std::string& address, int want_port, int* port)
{
    sockaddr_storage ss = {};
    socklen_t len = 0;
    if (!literal_address(address.c_str(), want_port, &ss, &len))
        return -1;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    // Port 0 lets the kernel choose; getsockname writes the choice back into ss, which in4 and in6
    // view, so the port is read only after it.
    if (fd < 0 || bind(fd, sa, len) != 0 || listen(fd, 1024) != 0 || getsockname(fd, sa, &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(ss.ss_family == AF_INET ? in4->sin_port : in6->sin6_port);
    return fd;
}

} // namespace

AddressOrigin::AddressOrigin(const std::string& address, const std::string& reply, int port) : reply_(reply)
{
    listen_fd_ = listen_at(address, port, &port_);
    if (listen_fd_ >= 0)
        thread_ = std::thread([this] { run(); });
}

AddressOrigin::~AddressOrigin()
{
    // The thread is joined before the socket is closed, since it still polls and accepts on it; an
    // idle thread notices stop_ within about 50 ms.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

std::string AddressOrigin::received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void AddressOrigin::run()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Counted before the head is read, so connections() can run ahead of received().
        connections_++;
        std::string head = Origin::read_head(fd);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_ += head;
        }
        send_all(fd, reply_);
        close(fd);
    }
}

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
    port_ = ntohs(addr.sin_port);
    for (int& filler : fillers_) {
        filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (filler < 0)
            return;
        if (connect(filler, sa, sizeof addr) != 0 && errno != EINPROGRESS)
            return;
        // The pause gives each handshake time to take its place before the next one starts.
        usleep(50000);
    }
    // The last filler stands for any later connect: if it has neither connected nor failed after
    // 300 ms, poll returns 0 and the queue counts as full.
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
