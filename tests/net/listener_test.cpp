// The listening socket: open_listener, accept_client and close_listener.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conn/conn_list.hpp"
#include "log/stats.hpp"
#include "net/listener.hpp"
#include "support/process.hpp"
#include "support/records.hpp"
#include "support/sockets.hpp"

namespace {

// The tests work on the process-wide listen_fd and Stats. Some end with the listener still open
// and one expects Stats.listens to begin at 0, so they count on the base fixture for a known
// state.
class ListenerTest : public CoreStateTest {};

} // namespace

TEST_F(ListenerTest, OpensOnAFreePort)
{
    int port = free_port();
    ASSERT_EQ(open_listener(port), 0);
    ASSERT_GE(listen_fd, 0);
    EXPECT_NE(fcntl(listen_fd, F_GETFL) & O_NONBLOCK, 0);

    int reuse = 0;
    socklen_t len = sizeof reuse;
    ASSERT_EQ(getsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_NE(reuse, 0);

    sockaddr_in addr = {};
    // getsockopt and getsockname write the actual length back through len, so it is set again
    // before each call.
    len = sizeof addr;
    ASSERT_EQ(getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(ntohs(addr.sin_port), port);
    EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_ANY));

    // SO_ACCEPTCONN is nonzero only once listen has been called, so this tells a listening socket
    // from one that is merely bound.
    int listening = 0;
    len = sizeof listening;
    ASSERT_EQ(getsockopt(listen_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
    EXPECT_NE(listening, 0);
}

// Adding 65536 leaves the low 16 bits as they were: 8080 + 65536 is 73616, which still means port
// 8080.
TEST_F(ListenerTest, UsesTheLow16BitsOfThePort)
{
    int port = free_port();
    ASSERT_EQ(open_listener(port + 65536), 0);
    // The kernel completes the handshake from the listen queue, so this connect succeeds though
    // nothing here accepts it.
    int c = connect_loopback(port);
    EXPECT_GE(c, 0);
    if (c >= 0)
        close(c);
}

TEST_F(ListenerTest, TakenPortFailsAtBind)
{
    // A listener that also asked for address reuse still holds the port.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    // The holder was bound with port 0, which lets the kernel choose; the chosen port is read back
    // here. open_listener then asks for it on all interfaces, which overlaps the holder's loopback
    // address.
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    errno = 0;
    EXPECT_EQ(open_listener(ntohs(addr.sin_port)), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    close(holder);
}

TEST_F(ListenerTest, ReopensWhileOldConnectionsAreClosing)
{
    int port = free_port();
    ASSERT_EQ(open_listener(port), 0);
    int c = connect_loopback(port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(wait_readable(listen_fd));
    int a = accept_client();
    ASSERT_GE(a, 0);
    // The server side closes first, so its end of the connection lingers
    // in TIME_WAIT on the listening port.
    close(a);
    // Reading to the end makes the client see the server's close before it closes its own side,
    // which keeps the server the first to close.
    recv_all(c, 2000);
    close(c);
    close_listener();
    EXPECT_EQ(listen_fd, -1);
    // Without SO_REUSEADDR on the listener this bind would fail with EADDRINUSE until TIME_WAIT
    // ran out.
    EXPECT_EQ(open_listener(port), 0);
}

TEST_F(ListenerTest, AcceptCountsEverySocketAccepted)
{
    int port = free_port();
    ASSERT_EQ(open_listener(port), 0);

    // Nothing pending: the non-blocking accept fails and counts nothing.
    errno = 0;
    EXPECT_EQ(accept_client(), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    EXPECT_EQ(Stats.listens, 0u);

    int c = connect_loopback(port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(wait_readable(listen_fd));
    int a = accept_client();
    ASSERT_GE(a, 0);
    EXPECT_EQ(Stats.listens, 1u);
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so it has to be
    // set for each client.
    EXPECT_NE(fcntl(a, F_GETFL) & O_NONBLOCK, 0) << "client socket is blocking";
    EXPECT_NE(fcntl(a, F_GETFD) & FD_CLOEXEC, 0);
    // Small writes leave at once: a body never waits behind its head.
    int nodelay = 0;
    socklen_t optlen = sizeof nodelay;
    ASSERT_EQ(getsockopt(a, IPPROTO_TCP, TCP_NODELAY, &nodelay, &optlen), 0);
    EXPECT_EQ(nodelay, 1);
    ASSERT_TRUE(send_all(c, "hi"));
    EXPECT_EQ(recv_at_least(a, 2, 2000), "hi");
    close(a);
    close(c);

    // A listener that is not open at all.
    close_listener();
    EXPECT_EQ(accept_client(), -1);
    // The count is still 1: a failed accept adds nothing, and closing the listener does not reset
    // it.
    EXPECT_EQ(Stats.listens, 1u);
}
