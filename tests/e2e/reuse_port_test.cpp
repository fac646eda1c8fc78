// -r: several processes share one port, and the kernel spreads the clients
// over them; without it a second process cannot bind the port.
#include <gtest/gtest.h>

#include <string>

#include "support/dump.hpp"
#include "support/guards.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"

TEST(ReusePort, ProcessesShareThePortOnlyWithR)
{
    Proxy first = start_proxy({"-r"});
    ProxyStopper stop_first{first};
    const std::string port = std::to_string(first.port);

    RunResult alone = run_quillmere({"-p", port, "-l", "second.log", "-u", ""}, "", 5);
    EXPECT_EQ(alone.status, 69) << "a second process bound the port without -r";

    Proxy second = start_proxy({"-r", "-p", port});
    ProxyStopper stop_second{second};
    // Every client is served, by one process or the other, and over enough
    // clients both take some.
    const int CLIENTS = 200;
    int served = 0;
    for (int i = 0; i < CLIENTS; i++) {
        int fd = connect_loopback(first.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET http://quillmere.stats/ HTTP/1.0\r\n\r\n"));
        if (recv_all(fd, 5000).rfind("HTTP/1.0 200 OK\r\n", 0) == 0)
            served++;
        close(fd);
    }
    EXPECT_EQ(served, CLIENTS);
    long a = dumped_counter(first, "total requests handled");
    long b = dumped_counter(second, "total requests handled");
    EXPECT_EQ(a + b, CLIENTS);
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
}
