// Many kept-alive clients on one origin, against the built binary: the
// origin connections they need follow how many are busy at once instead
// of churning; idle ones the pool lets go leave no TIME_WAIT on the
// proxy's side; with descriptors short, kept clients that wait give theirs
// up before a request is refused; and a bulk answer from an origin that
// writes slowly keeps one pipe.  Each test runs in a network namespace of
// its own, so ss sees only its sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/endpoints.hpp"
#include "support/guards.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string ANSWER = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// An origin on 127.0.0.1 that serves every connection from one epoll
// thread, answering each request head with ANSWER.  With hold_for n, the
// answers wait until n heads have come, so that n connections are busy at
// once.  Stops within 20 ms of its destructor.
class EventOrigin {
public:
    explicit EventOrigin(int hold_for = 0) : hold_for_(hold_for)
    {
        listen_fd_ = listen_on(INADDR_LOOPBACK, 4096, &port_, SOCK_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~EventOrigin()
    {
        stop_ = true;
        thread_.join();
        for (auto& [fd, pending] : conns_)
            close(fd);
        close(listen_fd_);
    }
    EventOrigin(const EventOrigin&) = delete;
    EventOrigin& operator=(const EventOrigin&) = delete;

    int port() const
    {
        return port_;
    }
    int accepted() const
    {
        return accepted_.load();
    }
    long heads() const
    {
        return heads_.load();
    }
    std::string url(const std::string& path = "") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }

private:
    void run()
    {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = listen_fd_;
        epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd_, &ev);
        std::vector<epoll_event> events(512);
        std::vector<int> held;
        while (!stop_) {
            int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
            for (int i = 0; i < n; i++) {
                int fd = events[static_cast<size_t>(i)].data.fd;
                if (fd == listen_fd_) {
                    accept_all(ep);
                    continue;
                }
                serve(ep, fd, held);
            }
            if (!held.empty() && heads_ >= hold_for_) {
                for (int fd : held)
                    send(fd, ANSWER.data(), ANSWER.size(), MSG_NOSIGNAL);
                held.clear();
            }
        }
        close(ep);
    }
    void accept_all(int ep)
    {
        for (;;) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            accepted_++;
            conns_[fd] = "";
            epoll_event ev = {};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
    }
    void serve(int ep, int fd, std::vector<int>& held)
    {
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0 && errno == EAGAIN)
                return;
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
            conns_.erase(fd);
            return;
        }
        std::string& pending = conns_[fd];
        pending.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
            pending.erase(0, end + 4);
            heads_++;
            if (heads_ < hold_for_)
                held.push_back(fd);
            else
                send(fd, ANSWER.data(), ANSWER.size(), MSG_NOSIGNAL);
        }
    }

    int hold_for_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<long> heads_{0};
    std::map<int, std::string> conns_;
    std::thread thread_;
};

std::string get_line(const EventOrigin& origin, const std::string& path = "")
{
    return "GET " + origin.url(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n\r\n";
}

// Reads one answer with a Content-Length from fd; "" when none came whole
// within timeout_ms.  When the connection ends first, what came is
// returned and *ended set.
std::string read_answer(int fd, int timeout_ms = 5000, bool* ended = nullptr)
{
    std::string got;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t at = got.find("Content-Length: ");
            if (at != std::string::npos && at < end &&
                got.size() >= end + 4 + std::stoul(got.substr(at + 16)))
                return got;
        }
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) <= 0)
            return "";
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 && ended != nullptr) {
            *ended = true;
            return got;
        }
        if (n <= 0)
            return "";
        got.append(buf, static_cast<size_t>(n));
    }
}

// The sockets in TIME_WAIT in this namespace on either end of a
// connection to port.
int time_wait_count(int port)
{
    std::string command = "ss -Htan state time-wait '( sport = :" + std::to_string(port) +
                          " or dport = :" + std::to_string(port) + " )'";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr)
        return -1;
    int lines = 0;
    char line[512];
    while (fgets(line, sizeof line, out) != nullptr)
        lines++;
    pclose(out);
    return lines;
}

} // namespace

// 2,000 kept-alive clients asking one origin again and again for 10 s:
// the proxy opens about one origin connection for each client that is
// busy at once, never one per request.  Besides those, a connection that
// has carried its 1,000 requests (pool_max_requests) is replaced by a new
// one, so the faster the run, the more of those.
TEST(KeptClients, TwoThousandOnOneOriginOpenFewOriginConnections)
{
    constexpr int CLIENTS = 2000;
    constexpr int RUN_MS = 10000;
    allow_descriptors(4 * CLIENTS + 256);
    EventOrigin origin;
    ProxyGuard guard;
    FdSet clients;
    const std::string request = get_line(origin);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    std::vector<size_t> got(CLIENTS, 0);
    for (int i = 0; i < CLIENTS; i++) {
        int fd = connect_loopback(guard.proxy.port);
        ASSERT_GE(fd, 0) << "client " << i << ": " << strerror(errno);
        set_nonblocking(fd);
        clients.fds.push_back(fd);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        ASSERT_TRUE(send_all(fd, request));
    }
    // Every answer through the proxy is the same length; a client sends its
    // next request once it has one whole.
    std::string first = read_answer(clients.fds[0]);
    ASSERT_FALSE(first.empty());
    const size_t answer_size = first.size();
    ASSERT_TRUE(send_all(clients.fds[0], request));
    long answers = 1;
    std::vector<epoll_event> events(1024);
    auto end = Clock::now() + std::chrono::milliseconds(RUN_MS);
    while (Clock::now() < end) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; k++) {
            uint32_t i = events[static_cast<size_t>(k)].data.u32;
            char buf[8192];
            ssize_t r = recv(clients.fds[i], buf, sizeof buf, 0);
            ASSERT_GT(r, 0) << "client " << i << " lost its connection";
            got[i] += static_cast<size_t>(r);
            while (got[i] >= answer_size) {
                got[i] -= answer_size;
                answers++;
                ASSERT_TRUE(send_all(clients.fds[i], request));
            }
        }
    }
    close(ep);
    EXPECT_GT(answers, 4 * CLIENTS) << "the clients were hardly served";
    constexpr long MAX_REQUESTS = 1000;
    EXPECT_LE(origin.accepted(), CLIENTS + 100 + answers / MAX_REQUESTS)
        << answers << " answers took " << origin.accepted() << " origin connections";
}

// Idle connections the pool lets go (here over a fixed bound of 2 after 20
// were busy at once) are reset: neither side keeps a TIME_WAIT, while the
// two kept stay open for the next requests.  Closed with a FIN, each would
// leave one on the proxy's side, which closed first.
TEST(KeptClients, ShedIdleConnectionsLeaveNoTimeWait)
{
    constexpr int BUSY = 20;
    EventOrigin origin(BUSY);
    ConfProxy q("pool_idle_per_origin 2\n");
    FdSet clients;
    for (int i = 0; i < BUSY; i++) {
        clients.fds.push_back(connect_loopback(q.proxy.port));
        ASSERT_TRUE(send_all(clients.fds.back(), get_line(origin, std::to_string(i))));
    }
    for (int fd : clients.fds)
        EXPECT_FALSE(read_answer(fd).empty());
    EXPECT_EQ(origin.accepted(), BUSY);
    ASSERT_TRUE(wait_until(
        [&] { return proxy_metric("127.0.0.1", q.proxy.port, "origin_shed") == BUSY - 2; }, 5000));
    // The origin has read the resets and closed its ends by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(time_wait_count(origin.port()), 0);
    // The two left serve the next requests.
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(send_all(clients.fds[static_cast<size_t>(i)], get_line(origin)));
        EXPECT_FALSE(read_answer(clients.fds[static_cast<size_t>(i)]).empty());
    }
    EXPECT_EQ(origin.accepted(), BUSY);
}

// With 64 descriptors, 30 kept clients waiting and 50 more asking: the
// waiting ones, longest idle first, give up their descriptors for the
// origin sockets the others need.  A request that still finds none gets
// the 503 page and its connection closes.
TEST(KeptClients, WaitingClientsGiveUpDescriptorsBeforeARequestIsRefused)
{
    EventOrigin origin;
    Proxy proxy = start_proxy_with_fd_limit({}, 64);
    ProxyStopper stopper(proxy);
    ASSERT_GT(proxy.pid, 0);
    FdSet idle;
    for (int i = 0; i < 30; i++) {
        idle.fds.push_back(connect_loopback(proxy.port));
        ASSERT_TRUE(send_all(idle.fds.back(), get_line(origin)));
        ASSERT_FALSE(read_answer(idle.fds.back()).empty()) << "idle client " << i;
    }
    FdSet load;
    for (int i = 0; i < 50; i++) {
        load.fds.push_back(connect_loopback(proxy.port));
        ASSERT_TRUE(send_all(load.fds.back(), get_line(origin, "load")));
    }
    int served = 0;
    for (int fd : load.fds) {
        bool ended = false;
        std::string answer = read_answer(fd, 10000, &ended);
        if (answer.rfind("HTTP/1.1 200", 0) == 0 && !ended) {
            served++;
            continue;
        }
        EXPECT_NE(answer.find(" 503 "), std::string::npos) << answer;
        if (!ended)
            read_to_eof(fd, 2000, ended);
        EXPECT_TRUE(ended) << "a 503 for want of a descriptor closes its connection";
    }
    EXPECT_EQ(served, 50);
    EXPECT_GT(proxy_metric("127.0.0.1", proxy.port, "kept_clients_shed"), 0);
    EXPECT_EQ(stop_proxy(proxy), 0);
}

// pool_max_requests 3: seven requests one after another take three
// origin connections, each closed after the answer to its third.
TEST(KeptClients, AnOriginConnectionCarriesAtMostItsRequests)
{
    EventOrigin origin;
    ConfProxy q("pool_max_requests 3\n");
    FdSet client;
    client.fds.push_back(connect_loopback(q.proxy.port));
    for (int i = 0; i < 7; i++) {
        ASSERT_TRUE(send_all(client.fds[0], get_line(origin)));
        ASSERT_FALSE(read_answer(client.fds[0]).empty()) << i;
    }
    EXPECT_EQ(origin.accepted(), 3);
    EXPECT_EQ(origin.heads(), 7);
}

// A 64 MiB answer from an origin that writes it in pieces with pauses, so
// the proxy's side runs dry again and again: its pipe stays, and the whole
// fetch makes at most two (one for each direction that goes bulk).
TEST(KeptClients, ABulkAnswerFromASlowWriterKeepsItsPipe)
{
    constexpr size_t SIZE = 64u << 20;
    constexpr size_t PIECE = 256u << 10;
    int port = 0;
    Fd listener(listen_on(INADDR_LOOPBACK, 8, &port));
    std::thread origin([&] {
        pollfd p = {listener.get(), POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return;
        Fd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(conn.get(), buf, sizeof buf, 0);
            if (n <= 0)
                return;
            head.append(buf, static_cast<size_t>(n));
        }
        if (!send_all(conn.get(),
                      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(SIZE) + "\r\n\r\n"))
            return;
        const std::string piece(PIECE, 'x');
        for (size_t sent = 0; sent < SIZE; sent += PIECE) {
            if (!send_all(conn.get(), piece))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ProxyGuard guard;
    Fd client(connect_loopback(guard.proxy.port));
    ASSERT_TRUE(send_all(client.get(), "GET http://127.0.0.1:" + std::to_string(port) +
                                           "/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    size_t got = 0;
    size_t head_end = std::string::npos;
    std::string head;
    std::vector<char> buf(1 << 20);
    while (head_end == std::string::npos || got < head_end + SIZE) {
        pollfd p = {client.get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "stalled after " << got << " bytes";
        ssize_t n = recv(client.get(), buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0) << "ended after " << got << " bytes";
        if (head_end == std::string::npos) {
            head.append(buf.data(), static_cast<size_t>(std::min<ssize_t>(n, 4096)));
            size_t at = head.find("\r\n\r\n");
            if (at != std::string::npos)
                head_end = at + 4;
        }
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, head_end + SIZE);
    client.reset();
    origin.join();
    long pipes = proxy_metric("127.0.0.1", guard.proxy.port, "pipes_opened");
    EXPECT_GE(pipes, 1) << "the answer never went through a pipe";
    EXPECT_LE(pipes, 2);
}
