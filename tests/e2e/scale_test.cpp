// Many connections at once: a thousand clients held and served together,
// which puts the proxy's descriptors far above 255; and a reply that the
// origin does not follow with a close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/dump.hpp"
#include "support/guards.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 1000;

// Closes every socket it holds when the test leaves its scope.
struct FdSet {
    std::vector<int> fds;
    ~FdSet()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

// Room for both ends of every connection in this process, and for the
// proxy, which inherits the limit and raises its soft limit to the hard one.
void allow_descriptors(rlim_t want)
{
    rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // As root, leave the hard limit above the soft one, so that the
    // proxy's raise shows.
    if (getuid() == 0 && limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2 * want)
        limit.rlim_max = 2 * want;
    limit.rlim_cur = std::min(want, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0) << "cannot allow " << want << " descriptors";
}

// The descriptor numbers the process holds.
std::vector<int> open_descriptors(pid_t pid)
{
    std::vector<int> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return fds;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            fds.push_back(atoi(e->d_name));
    closedir(d);
    return fds;
}

// An origin that accepts every connection and reads its request head, and
// answers them all only once told to: until then each request is held, so
// every proxied pair stays open at the same time.  Each answer names the
// path it was asked for.
class GatedOrigin {
public:
    GatedOrigin()
    {
        listen_fd_ = listen_on(INADDR_LOOPBACK, 4096, &port_);
        thread_ = std::thread([this] { run(); });
    }
    ~GatedOrigin()
    {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    GatedOrigin(const GatedOrigin&) = delete;
    GatedOrigin& operator=(const GatedOrigin&) = delete;

    int port() const { return port_; }
    int heads() const { return heads_.load(); }
    void release() { release_ = true; }

private:
    struct Peer {
        int fd;
        std::string got;
        bool head_done;
    };

    void run()
    {
        std::vector<Peer> peers;
        auto deadline = Clock::now() + std::chrono::seconds(240);
        while (!stop_ && !release_ && Clock::now() < deadline) {
            std::vector<pollfd> watch;
            watch.push_back({listen_fd_, POLLIN, 0});
            for (const Peer& p : peers)
                watch.push_back({p.head_done ? -1 : p.fd, POLLIN, 0});
            if (poll(watch.data(), watch.size(), 50) <= 0)
                continue;
            if (watch[0].revents & POLLIN) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    peers.push_back({fd, "", false});
            }
            for (size_t i = 1; i < watch.size(); i++) {
                if ((watch[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                Peer& p = peers[i - 1];
                char buf[4096];
                ssize_t n = read(p.fd, buf, sizeof buf);
                if (n > 0)
                    p.got.append(buf, static_cast<size_t>(n));
                if (n <= 0 || p.got.find("\r\n\r\n") != std::string::npos) {
                    p.head_done = true;
                    heads_++;
                }
            }
        }
        for (Peer& p : peers) {
            if (release_) {
                // "GET /c17 HTTP/1.0\r\n..." is answered with "reply /c17".
                size_t start = p.got.find(' ');
                size_t end = start == std::string::npos ? start : p.got.find(' ', start + 1);
                std::string path = end == std::string::npos ? "?" : p.got.substr(start + 1, end - start - 1);
                send_all(p.fd, "HTTP/1.0 200 OK\r\n\r\nreply " + path);
            }
            close(p.fd);
        }
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> release_{false};
    std::atomic<int> heads_{0};
    std::thread thread_;
};

} // namespace

TEST(Scale, ThousandClientsHeldAndServedTogether)
{
    allow_descriptors(4096);
    GatedOrigin origin;
    ProxyGuard guard;

    FdSet clients;
    for (int i = 0; i < CLIENTS; i++) {
        int fd = connect_loopback(guard.proxy.port);
        ASSERT_GE(fd, 0) << "client " << i << " could not connect: " << strerror(errno);
        clients.fds.push_back(fd);
    }
    for (int i = 0; i < CLIENTS; i++) {
        std::string line = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/c" +
                           std::to_string(i) + " HTTP/1.0\r\n\r\n";
        ASSERT_TRUE(send_all(clients.fds[static_cast<size_t>(i)], line)) << "client " << i;
    }

    // Every request reached the origin while none has been answered: the
    // proxy holds a client and an origin socket for each.
    ASSERT_TRUE(wait_until([&] { return origin.heads() >= CLIENTS; }, 120000))
        << "only " << origin.heads() << " requests reached the origin";
    // The proxy took all the descriptors the hard limit gives it.
    rlimit own = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit proxy_limit = {};
    ASSERT_EQ(prlimit(guard.proxy.pid, RLIMIT_NOFILE, nullptr, &proxy_limit), 0);
    EXPECT_EQ(proxy_limit.rlim_cur, own.rlim_max);

    std::vector<int> held = open_descriptors(guard.proxy.pid);
    EXPECT_GE(held.size(), static_cast<size_t>(2 * CLIENTS));
    ASSERT_FALSE(held.empty());
    EXPECT_GT(*std::max_element(held.begin(), held.end()), 255);

    origin.release();

    std::vector<std::string> replies(CLIENTS);
    std::vector<bool> done(CLIENTS, false);
    int finished = 0;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (finished < CLIENTS && Clock::now() < deadline) {
        std::vector<pollfd> watch;
        std::vector<size_t> index;
        for (size_t i = 0; i < static_cast<size_t>(CLIENTS); i++) {
            if (!done[i]) {
                watch.push_back({clients.fds[i], POLLIN, 0});
                index.push_back(i);
            }
        }
        if (poll(watch.data(), watch.size(), ms_left(deadline)) <= 0)
            break;
        for (size_t k = 0; k < watch.size(); k++) {
            if ((watch[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            size_t i = index[k];
            char buf[4096];
            ssize_t n = read(clients.fds[i], buf, sizeof buf);
            if (n > 0) {
                replies[i].append(buf, static_cast<size_t>(n));
            } else {
                done[i] = true;
                finished++;
            }
        }
    }
    EXPECT_EQ(finished, CLIENTS);
    int wrong = 0;
    for (int i = 0; i < CLIENTS; i++) {
        std::string want = "HTTP/1.0 200 OK\r\n\r\nreply /c" + std::to_string(i);
        if (replies[static_cast<size_t>(i)] != want && ++wrong <= 5)
            ADD_FAILURE() << "client " << i << " got \"" << replies[static_cast<size_t>(i)] << "\"";
    }
    EXPECT_EQ(wrong, 0);

    std::string log;
    ASSERT_TRUE(request_dump(guard.proxy, log, 10000));
    EXPECT_EQ(dump_value(log, "total requests handled"), CLIENTS);
    EXPECT_EQ(dump_value(log, "total connections handled"), 2 * CLIENTS);
    EXPECT_EQ(dump_value(log, "total sockets opened"), CLIENTS);
    EXPECT_EQ(dump_value(log, "total sockets listened"), CLIENTS);
    EXPECT_EQ(dump_value(log, "total bad opens"), 0);
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST(Scale, ReplyNotFollowedByCloseArrivesWhole)
{
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    std::atomic<bool> saw_end{false};
    Origin origin([&](int fd, Origin& o) {
        o.record(Origin::read_head(fd));
        send_all(fd, reply);
        // Keep the connection open, as a keep-alive server does, until the
        // proxy ends it.
        auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, ms_left(deadline)) <= 0)
                return;
            char buf[4096];
            if (read(fd, buf, sizeof buf) <= 0) {
                saw_end = true;
                return;
            }
        }
    });
    ProxyGuard guard;
    int fd = connect_loopback(guard.proxy.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                 "/ka HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(recv_at_least(fd, reply.size(), 3000), reply);
    EXPECT_EQ(origin.received(), "GET /ka HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    close(fd);
    EXPECT_TRUE(wait_until([&] { return saw_end.load(); }, 5000));
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

namespace {

// CPU time the process has used, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // utime and stime are fields 14 and 15; the name in field 2 may hold
    // blanks, so count from its closing parenthesis.
    size_t pos = stat.rfind(')');
    if (pos == std::string::npos)
        return -1;
    std::vector<std::string> fields;
    for (size_t start = pos + 2; start < stat.size();) {
        size_t end = stat.find(' ', start);
        if (end == std::string::npos)
            end = stat.size();
        fields.push_back(stat.substr(start, end - start));
        start = end + 1;
    }
    if (fields.size() < 13)
        return -1;
    return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
}

} // namespace

// With every descriptor taken, the listener stays readable while accepting
// fails; the proxy must rest rather than spin, and accept again once
// descriptors are free.
TEST(Scale, DescriptorsRunningOutDoNotSpinTheLoop)
{
    Origin origin(respond_with("ok"));
    Proxy proxy = start_proxy_with_fd_limit({}, 32);
    ProxyStopper stopper(proxy);
    ASSERT_GT(proxy.pid, 0);
    const std::string half = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/";

    FdSet holders;
    for (int i = 0; i < 60; i++) {
        int fd = connect_loopback(proxy.port);
        ASSERT_GE(fd, 0);
        holders.fds.push_back(fd);
        send_all(fd, half);
    }
    // More clients than descriptors: some wait in the listen queue.
    ASSERT_TRUE(wait_until([&] { return open_descriptors(proxy.pid).size() >= 32; }, 5000));

    long before = cpu_ticks(proxy.pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long used = cpu_ticks(proxy.pid) - before;
    ASSERT_GE(before, 0);
    // A loop that retried the accept on every pass would use the whole
    // two seconds; resting, it uses next to nothing.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK)) << "ticks used while out of descriptors: " << used;

    for (int& fd : holders.fds) {
        close(fd);
        fd = -1;
    }
    int fd = connect_loopback(proxy.port);
    ASSERT_GE(fd, 0);
    send_all(fd, half + "x HTTP/1.0\r\n\r\n");
    EXPECT_NE(recv_all(fd, 10000).find("\r\n\r\nok"), std::string::npos) << "no reply once descriptors were free";
    close(fd);
    EXPECT_EQ(stop_proxy(proxy), 0);
}
