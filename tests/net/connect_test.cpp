// Origin connections: connect_address starts a non-blocking connect to an
// address from a list, finish_connect judges it; a failure leaves no
// descriptor open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conn/conn_list.hpp"
#include "log/stats.hpp"
#include "net/addr_list.hpp"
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
        AddrList* list = make_literal_list("127.0.0.1", c.port);
        ASSERT_NE(list, nullptr);
        const Address& addr = list->items[0];
        int fd = connect_address(reinterpret_cast<const sockaddr*>(&addr.addr), addr.len);
        addr_list_free(list);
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
    AddrList* list = make_literal_list("127.0.0.1", port);
    ASSERT_NE(list, nullptr);
    int fd = connect_address(reinterpret_cast<const sockaddr*>(&list->items[0].addr),
                             list->items[0].len);
    addr_list_free(list);
    if (fd >= 0) {
        // The refusal may come only when the connect ends; the socket
        // stays the caller's.
        auto events = static_cast<uint32_t>(wait_connect(fd));
        EXPECT_NE(events, 0u);
        errno = 0;
        EXPECT_EQ(finish_connect(fd, events), -1);
        // The socket's own error says why.
        EXPECT_EQ(errno, ECONNREFUSED);
        EXPECT_EQ(count_open_fds(), before + 1);
        close(fd);
    } else {
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    EXPECT_EQ(count_open_fds(), before) << "a descriptor was left open";
    EXPECT_EQ(Stats.opens, 0u);
}

TEST_F(Connect, TextThatIsNoAddressIsLeftToTheResolver)
{
    // Not literals: no address list, so nothing to connect to before a
    // lookup, and nothing opened.
    const char* names[] = {"", "256.256.256.256", "1.2.3.4.5"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        int before = count_open_fds();
        EXPECT_EQ(make_literal_list(name, 80), nullptr);
        EXPECT_EQ(count_open_fds(), before);
        EXPECT_EQ(Stats.opens, 0u);
    }
}

TEST_F(Connect, ConnectAddressReachesIPv4AndIPv6)
{
    struct Case {
        int family;
        const char* address;
    };
    const Case cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        int listener = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_storage addr = {};
        socklen_t len = 0;
        if (c.family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&addr);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, c.address, &in->sin_addr);
            len = sizeof *in;
        } else {
            auto* in = reinterpret_cast<sockaddr_in6*>(&addr);
            in->sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.address, &in->sin6_addr);
            len = sizeof *in;
        }
        auto* sa = reinterpret_cast<sockaddr*>(&addr);
        if (bind(listener, sa, len) != 0 || listen(listener, 4) != 0) {
            close(listener);
            GTEST_SKIP() << c.address << " cannot be bound here";
        }
        ASSERT_EQ(getsockname(listener, sa, &len), 0);

        int before = count_open_fds();
        int fd = connect_address(sa, len);
        ASSERT_GE(fd, 0);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        auto events = static_cast<uint32_t>(wait_connect(fd));
        EXPECT_NE(events & POLLOUT, 0u);
        EXPECT_EQ(finish_connect(fd, events), 0);
        EXPECT_EQ(count_open_fds(), before + 1);
        close(fd);

        // The listener gone, the same address refuses: nothing stays open.
        close(listener);
        before = count_open_fds();
        fd = connect_address(sa, len);
        if (fd >= 0) {
            auto failed = static_cast<uint32_t>(wait_connect(fd));
            EXPECT_NE(failed, 0u);
            EXPECT_EQ(finish_connect(fd, failed), -1);
            close(fd);
        }
        EXPECT_EQ(count_open_fds(), before);
    }
}

namespace {

int spare_fd = -1;

bool close_spare()
{
    if (spare_fd < 0)
        return false;
    close(spare_fd);
    spare_fd = -1;
    return true;
}

} // namespace

// Out of descriptors, a connect asks free_descriptor for one and goes on
// when it frees one; with nothing to free it fails with EMFILE and leaves
// nothing open.  Run in a child, whose descriptor limit is lowered.
TEST_F(Connect, OutOfDescriptorsAsksForOneToBeFreed)
{
    LoopbackListener origin;
    ASSERT_GT(origin.port(), 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(origin.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* addr = reinterpret_cast<const sockaddr*>(&to);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Every descriptor under the limit taken, one of them spare.
        rlimit low = {64, 64};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            _exit(10);
        int last = -1;
        while ((last = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
            spare_fd = last;
        if (errno != EMFILE)
            _exit(11);
        free_descriptor = nullptr;
        if (connect_address(addr, sizeof to) >= 0 || errno != EMFILE)
            _exit(12);
        free_descriptor = close_spare;
        int fd = connect_address(addr, sizeof to);
        if (fd < 0 || spare_fd != -1)
            _exit(13);
        // Nothing left to free: EMFILE again.
        if (connect_address(addr, sizeof to) >= 0 || errno != EMFILE)
            _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
