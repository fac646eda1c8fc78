/*
 * Sends one GET through the proxy to a local origin, then checks what each end received and that
 * the proxy stops with 0.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.hpp"
#include "support/sockets.hpp"

TEST(Smoke, ForwardsOneRequest)
{
    Origin origin(respond_with("hello"));
    Proxy proxy = start_proxy();
    int fd = connect_loopback(proxy.port);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/x HTTP/1.0\r\n\r\n");
    std::string reply = recv_all(fd);
    close(fd);
    EXPECT_NE(reply.find("hello"), std::string::npos);
    // The 16 characters run through the CR, so a target still in absolute form fails here.
    EXPECT_EQ(origin.received().substr(0, 16), "GET /x HTTP/1.0\r");
    EXPECT_EQ(stop_proxy(proxy), 0);
}
