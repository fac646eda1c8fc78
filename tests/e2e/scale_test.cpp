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
#include "support/gated_origin.hpp"
#include "support/guards.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 1000;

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

    int finished = 0;
    std::vector<std::string> replies = read_each_to_eof(clients.fds, 120000, &finished);
    EXPECT_EQ(finished, CLIENTS);
    int wrong = 0;
    for (int i = 0; i < CLIENTS; i++) {
        std::string want = relayed("HTTP/1.0 200 OK\r\n\r\nreply /c" + std::to_string(i));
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
    // The client's connection is kept, so its answer comes as it was sent;
    // the origin's is not.
    EXPECT_EQ(recv_at_least(fd, with_via(reply).size(), 3000), with_via(reply));
    EXPECT_EQ(origin.received(), with_via("GET /ka HTTP/1.1\r\nHost: 127.0.0.1:" +
                                          std::to_string(origin.port()) + "\r\n\r\n"));
    close(fd);
    // The origin's connection waits in the pool for the next request, and
    // ends when the proxy stops.
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
    EXPECT_TRUE(wait_until([&] { return saw_end.load(); }, 5000));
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
    // Each failed accept is logged with its cause, a few lines a second.
    std::string log = read_file(proxy.log_path);
    size_t lines = 0;
    for (size_t at = log.find("cannot accept a client: Too many open files");
         at != std::string::npos; at = log.find("cannot accept a client", at + 1))
        lines++;
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LE(lines, 5u + 5u * 4u) << log;

    for (int& fd : holders.fds) {
        close(fd);
        fd = -1;
    }
    int fd = connect_loopback(proxy.port);
    ASSERT_GE(fd, 0);
    send_all(fd, half + "x HTTP/1.0\r\n\r\n");
    EXPECT_NE(recv_all(fd, 10000).find("\r\n\r\nok"), std::string::npos)
        << "no reply once descriptors were free";
    close(fd);
    EXPECT_EQ(stop_proxy(proxy), 0);
}

// A client whose origin socket cannot be made for want of descriptors is
// refused as under high load: the 503 page, counted as refused, not taken
// for an unreachable host.  Each pair of a client and its origin connection
// holds two descriptors, so pairs are opened until one more client cannot
// get its origin socket.  Whether the last free descriptor is then one or
// none depends on how many the proxy holds of its own; with none, the new
// client waits unaccepted, and closing one silent client frees exactly
// one.
TEST(Scale, OriginSocketThatCannotBeMadeIsRefused)
{
    constexpr int MAX_FDS = 24;
    GatedOrigin origin;
    Proxy proxy = start_proxy_with_fd_limit({}, MAX_FDS);
    ProxyStopper stopper(proxy);
    ASSERT_GT(proxy.pid, 0);

    FdSet silent;
    for (int i = 0; i < 3; i++) {
        int fd = connect_loopback(proxy.port);
        ASSERT_GE(fd, 0);
        silent.fds.push_back(fd);
    }
    ASSERT_TRUE(
        wait_until([&] { return dumped_counter(proxy, "total connections handled") == 3; }, 5000));

    FdSet paired;
    std::string reply;
    for (int i = 0; i < MAX_FDS && reply.empty(); i++) {
        int fd = connect_loopback(proxy.port);
        ASSERT_GE(fd, 0);
        paired.fds.push_back(fd);
        int heads = origin.heads();
        ASSERT_TRUE(send_all(fd, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/c" +
                                     std::to_string(i) + " HTTP/1.0\r\n\r\n"));
        auto settled = [&] { return origin.heads() > heads || wait_readable(fd, 0); };
        if (!wait_until(settled, 1000)) {
            ASSERT_FALSE(silent.fds.empty())
                << "clients wait unaccepted although descriptors were freed";
            close(silent.fds.back());
            silent.fds.pop_back();
            ASSERT_TRUE(wait_until(settled, 5000))
                << "client " << i << " neither paired nor answered";
        }
        if (origin.heads() == heads) {
            int end = 0;
            reply = read_to_end(fd, 5000, &end);
        }
    }
    EXPECT_EQ(reply, REFUSAL_PAGE);
    EXPECT_NE(read_file(proxy.log_path)
                  .find(": cannot connect to 127.0.0.1:" + std::to_string(origin.port()) +
                        ": no descriptor left (Too many open files)\n"),
              std::string::npos)
        << read_file(proxy.log_path);
    std::string log;
    ASSERT_TRUE(request_dump(proxy, log));
    EXPECT_EQ(dump_value(log, "connections refused due to load"), 1);
    EXPECT_EQ(dump_value(log, "total bad opens"), 0);
    EXPECT_EQ(stop_proxy(proxy), 0);
}
