// -r: several processes share one port, the SOCKS port too, and the
// kernel spreads the clients over them; without it a second process cannot
// bind the port.
#include <gtest/gtest.h>

#include <string>

#include "support/dump.hpp"
#include "support/endpoints.hpp"
#include "support/guards.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/socks_client.hpp"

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

// The SOCKS port is shared the same way, and only the same way.
TEST(ReusePort, TheSocksPortIsSharedOnlyWithR)
{
    Origin origin(respond_with("shared\n"));
    const std::string socks = std::to_string(free_port());
    const std::string settings =
        "socks_port " + socks + "\ntunnel_ports " + std::to_string(origin.port()) + "\n";
    ConfProxy first(settings, {"-r"});
    RunResult alone = run_quillmere(
        {"-c", first.conf, "-p", std::to_string(free_port()), "-l", "second.log", "-u", ""}, "", 5);
    EXPECT_EQ(alone.status, 69) << "a second process bound the SOCKS port without -r";
    EXPECT_NE(alone.err.find("unable to bind SOCKS port " + socks + ": "), std::string::npos)
        << alone.err;
    ConfProxy second(settings, {"-r"});
    ASSERT_GT(second.proxy.pid, 0);
    // Every client is served, by one process or the other.
    const int CLIENTS = 50;
    int served = 0;
    for (int i = 0; i < CLIENTS; i++) {
        SocksOutcome got = socks_handshake(std::stoi(socks), "127.0.0.1", origin.port());
        Fd fd(got.fd);
        if (socks_rep(got) == 0 && send_all(got.fd, "GET / HTTP/1.0\r\n\r\n") &&
            recv_all(got.fd, 5000).find("shared\n") != std::string::npos)
            served++;
    }
    EXPECT_EQ(served, CLIENTS);
    long a = metric_value(first.metrics(), "socks_tunnels");
    long b = metric_value(second.metrics(), "socks_tunnels");
    EXPECT_EQ(a + b, CLIENTS);
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
}
