// Via from outside: the line every request and answer gets, after the
// client's own; via off; and forwarding loops, between two quillmere
// processes that are each other's parent and through squid, ended by the
// first proxy that sees itself, with the 508 page, its log line and its
// counter, and no descriptor left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/endpoints.hpp"
#include "support/guards.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/sockets.hpp"
#include "support/squid.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// An origin that answers every request with a short page, and records the
// heads it got.
Origin::Handler answering()
{
    return [](int fd, Origin& origin) {
        std::string head = Origin::read_head(fd);
        if (head.empty())
            return;
        origin.record(head);
        send_all(fd, "HTTP/1.1 200 OK\r\nVia: 1.0 upstream\r\nContent-Length: 2\r\n"
                     "Connection: close\r\n\r\nok");
    };
}

std::string parent(int port)
{
    return "parent 127.0.0.1:" + std::to_string(port) + "\n";
}

// No idle connection is kept, so a proxy's descriptors are back where
// they were once a request is over.
const std::string NO_POOL = "pool_idle_per_origin 0\n";

} // namespace

// With Via on, the proxy's line comes after the client's and the origin's
// own; off, Via is left alone both ways, and naming the proxy is no loop.
TEST(Via, EveryRequestAndAnswerGetsItAfterTheirOwnUnlessItIsOff)
{
    Origin origin(answering());
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    const std::string answer = "HTTP/1.1 200 OK\r\nVia: 1.0 upstream\r\nContent-Length: 2\r\n"
                               "Connection: close\r\n";
    struct Case {
        const char* settings;
        const char* via; // the client's
        std::string reply;
        std::string at_origin;
    };
    const Case cases[] = {
        {"via_name proxy-1.test\n", "1.0 fred, 1.1 p.example (x)",
         answer + "Via: 1.1 proxy-1.test\r\n\r\nok",
         "GET / HTTP/1.0\r\nHost: " + authority +
             "\r\nVia: 1.0 fred, 1.1 p.example (x)\r\nConnection: keep-alive\r\n"
             "Via: 1.1 proxy-1.test\r\n\r\n"},
        {"via off\nvia_name proxy-1.test\n", "1.1 proxy-1.test", answer + "\r\nok",
         "GET / HTTP/1.0\r\nHost: " + authority +
             "\r\nVia: 1.1 proxy-1.test\r\nConnection: keep-alive\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        std::string before = origin.received();
        ConfProxy q(c.settings);
        Fd client(connect_loopback(q.proxy.port));
        ASSERT_GE(client.get(), 0);
        ASSERT_TRUE(send_all(client.get(), "GET http://" + authority +
                                               "/ HTTP/1.0\r\nVia: " + c.via + "\r\n\r\n"));
        bool eof = false;
        EXPECT_EQ(read_to_eof(client.get(), 5000, eof), c.reply);
        EXPECT_EQ(origin.received().substr(before.size()), c.at_origin);
    }
}

// Two quillmere processes that name each other as parent: the request goes
// from the first to the second and back, and the first sees itself.
TEST(Via, TwoProxiesThatAreEachOthersParentEndTheLoopAtOnce)
{
    Origin origin(answering());
    ConfProxy a("via_name a.test\n" + NO_POOL);
    ConfProxy b("via_name b.test\n" + NO_POOL + parent(a.proxy.port));
    ASSERT_TRUE(a.reload("via_name a.test\n" + NO_POOL + parent(b.proxy.port)));
    pause_ms(100);
    const int fds_a = process_fd_count(a.proxy.pid);
    const int fds_b = process_fd_count(b.proxy.pid);
    ASSERT_GT(fds_a, 0);
    ASSERT_GT(fds_b, 0);

    auto start = Clock::now();
    std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/x";
    std::string reply = ask_proxy(nullptr, a.proxy.port, url, 3000);
    auto took = Clock::now() - start;
    // The page the first one sent the second, relayed back through both.
    EXPECT_EQ(reply.rfind("HTTP/1.1 508 Loop Detected\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nVia: 1.1 b.test\r\nConnection: close\r\nVia: 1.1 a.test\r\n\r\n"),
              std::string::npos)
        << reply;
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(origin.connections(), 0);
    EXPECT_EQ(metric_value(a.metrics(), "loops_detected"), 1);
    EXPECT_EQ(metric_value(b.metrics(), "loops_detected"), 0);
    // One connection each way between the two.
    EXPECT_EQ(metric_value(a.metrics(), "origin_connections_opened"), 1);
    EXPECT_EQ(metric_value(b.metrics(), "origin_connections_opened"), 1);
    EXPECT_TRUE(wait_until(
        [&] {
            return read_file(a.proxy.log_path)
                       .find("forwarding loop detected for 127.0.0.1:" +
                             std::to_string(origin.port())) != std::string::npos;
        },
        3000))
        << read_file(a.proxy.log_path);
    EXPECT_TRUE(wait_until(
        [&] {
            return process_fd_count(a.proxy.pid) == fds_a && process_fd_count(b.proxy.pid) == fds_b;
        },
        3000))
        << process_fd_count(a.proxy.pid) << " and " << process_fd_count(b.proxy.pid)
        << " descriptors, " << fds_a << " and " << fds_b << " before";
}

// quillmere -> squid -> the same quillmere: squid keeps the Via it got and
// adds its own, so the loop ends at quillmere's second sight of the request.
TEST(Via, ALoopThroughSquidEndsAtTheQuillmereThatSeesItself)
{
    REQUIRE_PROGRAM(squid_path(), "squid", "squid");
    Origin origin(answering());
    ConfProxy q("via_name q.test\n" + NO_POOL);
    Squid squid = start_squid("http_access allow all\ncache_peer 127.0.0.1 parent " +
                              std::to_string(q.proxy.port) +
                              " 0 no-query no-digest default\nnever_direct allow all\n");
    BackgroundStopper stop_squid(squid.program);
    ASSERT_NE(squid.port, 0) << read_file(squid.dir + "/cache.log");
    ASSERT_TRUE(q.reload("via_name q.test\n" + NO_POOL + parent(squid.port)));

    std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/x";
    std::string reply = ask_proxy(nullptr, q.proxy.port, url, 5000);
    EXPECT_EQ(reply.rfind("HTTP/1.1 508 Loop Detected\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nVia: 1.1 q.test\r\n"), std::string::npos) << reply;
    EXPECT_EQ(origin.connections(), 0);
    EXPECT_EQ(metric_value(q.metrics(), "loops_detected"), 1);
}
