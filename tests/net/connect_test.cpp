// Origin connections: open_server starts a non-blocking connect,
// finish_connect completes it; a failure leaves no descriptor open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "conn/conn_list.hpp"
#include "log/stats.hpp"
#include "net/connect.hpp"
#include "net/listener.hpp"
#include "support/process.hpp"
#include "support/records.hpp"
#include "support/sockets.hpp"

namespace {

// Waits for a connect under way to end; returns poll's revents.
short wait_connect(int fd)
{
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 5000) <= 0)
        return 0;
    return p.revents;
}

class Connect : public CoreStateTest {};

} // namespace

TEST_F(Connect, ReachesAListeningPort)
{
    LoopbackListener origin;
    ASSERT_GT(origin.port(), 0);
    struct Case {
        const char* name;
        int port;
    };
    const Case cases[] = {
        {"the port itself", origin.port()},
        {"plus 65536", origin.port() + 65536},
        {"minus 65536", origin.port() - 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int before = count_open_fds();
        unsigned long opens = Stats.opens;
        int fd = open_server("127.0.0.1", c.port);
        ASSERT_GE(fd, 0);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "origin socket is blocking";
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        // poll and epoll report the same bits.
        auto events = static_cast<uint32_t>(wait_connect(fd));
        EXPECT_NE(events & POLLOUT, 0u);
        EXPECT_EQ(finish_connect(fd, events), 0);
        EXPECT_EQ(Stats.opens, opens + 1);
        EXPECT_EQ(count_open_fds(), before + 1);

        // The connection is the listener's: bytes go through.
        int accepted = origin.accept_one();
        ASSERT_GE(accepted, 0);
        ASSERT_TRUE(send_all(fd, "ping"));
        EXPECT_EQ(recv_at_least(accepted, 4, 2000), "ping");
        close(accepted);
        close(fd);
    }
}

TEST_F(Connect, RefusedPortLeavesNothingOpen)
{
    int port = free_port();
    int before = count_open_fds();
    int fd = open_server("127.0.0.1", port);
    if (fd >= 0) {
        // The refusal may come only when the connect ends; the socket
        // stays the caller's.
        auto events = static_cast<uint32_t>(wait_connect(fd));
        EXPECT_NE(events, 0u);
        EXPECT_EQ(finish_connect(fd, events), -1);
        EXPECT_EQ(count_open_fds(), before + 1);
        close(fd);
    }
    EXPECT_EQ(count_open_fds(), before) << "a descriptor was left open";
    EXPECT_EQ(Stats.opens, 0u);
}

TEST_F(Connect, NameThatDoesNotResolve)
{
    // Names the resolver rejects without asking any name server.
    const char* names[] = {"", "256.256.256.256", "1.2.3.4.5"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        int before = count_open_fds();
        EXPECT_EQ(open_server(name, 80), -1);
        EXPECT_EQ(count_open_fds(), before);
        EXPECT_EQ(Stats.opens, 0u);
    }
}
