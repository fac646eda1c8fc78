/*
 * Gives tests loopback sockets, reads bounded by a deadline, and a small origin server. Five of
 * the readers share recv_while and differ in when they stop or what they report; read_to_end and
 * read_each_to_eof have loops of their own because they report how or how many streams ended. An
 * Origin runs its handler on its own thread, one connection at a time, while the test's thread
 * reads the results through a mutex and atomics. Its destructor sets stop_, joins the thread and
 * only then closes the listening socket.
 */
#include "support/sockets.hpp"

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/endpoints.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Reads until done(received) or end of stream or the deadline; *eof, when
// given, tells whether the end of stream came.
template <typename Done>
std::string recv_while(int fd, int timeout_ms, Done done, bool* eof = nullptr)
{
    std::string got;
    if (eof != nullptr)
        *eof = false;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // done is asked before the first read, so a condition that holds for an empty string, such as
    // at least 0 bytes, returns without touching fd.
    while (!done(got)) {
        pollfd p = {fd, POLLIN, 0};
        // One deadline covers the whole call: with 5000 ms given and 1200 used, the next poll
        // waits at most 3800.
        int left = ms_left(deadline);
        if (left == 0 || poll(&p, 1, left) <= 0)
            break;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // After a timeout or a failed read *eof stays false.
        if (n == 0 && eof != nullptr)
            *eof = true;
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

} // namespace

int connect_loopback(int port)
{
    return connect_to(INADDR_LOOPBACK, port);
}

int connect_to(uint32_t address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE failure here instead of a SIGPIPE that would
        // end the test program. A send may take only part of the data, so done moves on by what
        // was taken.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string recv_all(int fd, int timeout_ms)
{
    return recv_while(fd, timeout_ms, [](const std::string&) { return false; });
}

std::string read_to_eof(int fd, int timeout_ms, bool& eof)
{
    return recv_while(
        fd, timeout_ms, [](const std::string&) { return false; }, &eof);
}

std::string read_to_end(int fd, int timeout_ms, int* end)
{
    std::string got;
    *end = -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int left = ms_left(deadline);
        if (left == 0 || poll(&p, 1, left) <= 0)
            return got;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // On a non-blocking fd a read can find nothing even after poll reported it; that is no end
        // of stream, so the wait goes on until the deadline.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0) {
            *end = n == 0 ? 0 : errno;
            return got;
        }
        got.append(buf, static_cast<size_t>(n));
    }
}

std::vector<std::string> read_each_to_eof(const std::vector<int>& fds, int timeout_ms, int* ended)
{
    std::vector<std::string> got(fds.size());
    std::vector<bool> done(fds.size(), false);
    *ended = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (static_cast<size_t>(*ended) < fds.size() && ms_left(deadline) > 0) {
        std::vector<pollfd> watch;
        std::vector<size_t> index;
        for (size_t i = 0; i < fds.size(); i++) {
            // Ended descriptors are left out, since one at end of stream stays readable and would
            // make every poll return at once.
            if (!done[i]) {
                watch.push_back({fds[i], POLLIN, 0});
                index.push_back(i);
            }
        }
        if (poll(watch.data(), watch.size(), ms_left(deadline)) <= 0)
            break;
        for (size_t k = 0; k < watch.size(); k++) {
            if ((watch[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            // Maps a slot of watch back to fds: if the first of three has ended, slots 0 and 1
            // stand for fds 1 and 2.
            size_t i = index[k];
            char buf[4096];
            ssize_t n = read(fds[i], buf, sizeof buf);
            if (n > 0) {
                got[i].append(buf, static_cast<size_t>(n));
            } else {
                done[i] = true;
                (*ended)++;
            }
        }
    }
    return got;
}

bool wait_acknowledged(int fd, int timeout_ms)
{
    return wait_until(
        [fd] {
            // For TCP, SIOCOUTQ counts the bytes not yet acknowledged, sent or not. 0 means the
            // peer's kernel has them, not that its program has read them.
            int queued = -1;
            return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
        },
        timeout_ms);
}

std::string recv_at_least(int fd, size_t n, int timeout_ms)
{
    // The result can be longer than n, since a read takes whatever has arrived, up to 64 KiB.
    return recv_while(fd, timeout_ms, [n](const std::string& got) { return got.size() >= n; });
}

std::string recv_until(int fd, const std::string& text, int timeout_ms)
{
    // Everything received so far is searched after each read, so text split across two reads is
    // still found.
    return recv_while(fd, timeout_ms, [&text](const std::string& got) {
        return got.find(text) != std::string::npos;
    });
}

int listen_on(uint32_t addr, int backlog, int* port, int flags)
{
    *port = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    // The zeroed sin_port asks the kernel for a free port; getsockname then tells which one it
    // chose.
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

std::string read_now(int fd)
{
    std::string got;
    // The bound ends the loop even if a peer keeps sending faster than this reads. End of stream,
    // an error and nothing waiting all look alike to the caller.
    for (int i = 0; i < 10000; i++) {
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

bool wait_readable(int fd, int timeout_ms)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    ASSERT_GE(flags, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
}

bool tcp_pair(int ends[2])
{
    ends[0] = -1;
    ends[1] = -1;
    int port = 0;
    int lst = listen_on(INADDR_LOOPBACK, 1, &port);
    if (lst < 0)
        return false;
    ends[0] = connect_loopback(port);
    // One thread can do both steps: the kernel completes the connection from the listener's
    // backlog, so connect returns before accept is called.
    ends[1] = ends[0] < 0 ? -1 : accept(lst, nullptr, nullptr);
    close(lst);
    if (ends[0] >= 0 && ends[1] >= 0)
        return true;
    // Only ends[0] can be open here, as accept is tried only after a successful connect, and its
    // success returns above.
    if (ends[0] >= 0)
        close(ends[0]);
    ends[0] = -1;
    ends[1] = -1;
    return false;
}

void reset_close(int fd)
{
    // Lingering switched on with a time of 0 makes close drop unsent data and send a reset.
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

int count_open_fds()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int n = 0;
    // Counts ".", ".." and the descriptor of dir itself too; they are in every count, so they
    // cancel out in a difference.
    while (readdir(dir) != nullptr)
        n++;
    closedir(dir);
    return n;
}

LoopbackListener::LoopbackListener()
{
    fd_ = listen_on(INADDR_LOOPBACK, 8, &port_, SOCK_NONBLOCK);
}

LoopbackListener::~LoopbackListener()
{
    if (fd_ >= 0)
        close(fd_);
}

int LoopbackListener::accept_one(int timeout_ms)
{
    // If the listener could not be set up, fd_ is -1; poll ignores negative descriptors, so this
    // waits out the timeout and returns -1.
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return -1;
    return accept(fd_, nullptr, nullptr);
}

Origin::Origin(const std::string& address, Handler handler, int port) : handler_(std::move(handler))
{
    sockaddr_storage ss = {};
    socklen_t len = 0;
    if (!literal_address(address.c_str(), port, &ss, &len))
        return;
    listen_fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return;
    int one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    if (bind(listen_fd_, sa, len) != 0 || listen(listen_fd_, 1024) != 0 ||
        getsockname(listen_fd_, sa, &len) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    // Started last, because run uses listen_fd_ as soon as it begins.
    thread_ = std::thread([this] { run(); });
}

Origin::~Origin()
{
    stop_ = true;
    // Waits for a handler still running, so a handler that never returns would hang the test here.
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

void Origin::run()
{
    while (!stop_) {
        pollfd p = {listen_fd_, POLLIN, 0};
        // The 50 ms limit is how soon an idle thread notices stop_.
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        connections_++;
        // The handler must not close fd itself: run does that next, and by then the number could
        // belong to another descriptor.
        handler_(fd, *this);
        close(fd);
    }
}

void Origin::record(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_ += bytes;
}

std::string Origin::received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::string Origin::read_head(int fd, int timeout_ms)
{
    // Body bytes that arrived along with the head are returned too.
    return recv_while(fd, timeout_ms, [](const std::string& got) {
        return got.find("\r\n\r\n") != std::string::npos || got.find("\n\n") != std::string::npos;
    });
}

std::string response_with(const std::string& body)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
}

Origin::Handler reply_with(const std::string& reply)
{
    // reply is captured by value, because the handler runs after reply_with has returned.
    return [reply](int fd, Origin& origin) {
        origin.record(Origin::read_head(fd));
        send_all(fd, reply);
    };
}

Origin::Handler respond_with(const std::string& body)
{
    return reply_with(response_with(body));
}
