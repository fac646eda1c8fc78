// The bound on a connect that never completes: an origin whose accept
// queue is full swallows the handshake, and after the connect bound its
// client gets the 504 page; meanwhile every other client is served.
#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <string>
#include <thread>

#include "conn/timeouts.hpp"
#include "support/guards.hpp"
#include "support/handshake_hole.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A steady clock is read, so a change of the system time cannot bend the bounds checked below.
long ms_since(Clock::time_point from)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
}

} // namespace

TEST(ConnectLimit, HandshakeNeverCompletedGetsTheGatewayTimeoutPage)
{
    HandshakeHole hole(INADDR_LOOPBACK);
    ASSERT_TRUE(hole.ready()) << "the listener still completes handshakes";
    Origin good(respond_with("fine"));
    ProxyGuard guard;

    auto start = Clock::now();
    Fd stuck(connect_loopback(guard.proxy.port));
    ASSERT_GE(stuck.get(), 0);
    ASSERT_TRUE(send_all(stuck.get(), "GET http://127.0.0.1:" + std::to_string(hole.port()) +
                                          "/hole HTTP/1.0\r\n\r\n"));

    // Other clients, to an origin and for the statistics page, are served
    // at once all through the wait.
    int served = 0;
    // A round begins more than 1500 ms before the bound. It sleeps 1000 ms and its two requests
    // may take up to 200 ms each, so it ends after about 1400 ms, before the page is due.
    while (ms_since(start) < timeouts.connect_ms - 1500) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        for (const std::string& line :
             {"GET http://127.0.0.1:" + std::to_string(good.port()) + "/other HTTP/1.0\r\n\r\n",
              std::string("GET http://quillmere.stats/ HTTP/1.0\r\n\r\n")}) {
            auto asked = Clock::now();
            Fd other(connect_loopback(guard.proxy.port));
            ASSERT_GE(other.get(), 0);
            ASSERT_TRUE(send_all(other.get(), line));
            bool eof = false;
            std::string reply = read_to_eof(other.get(), 3000, eof);
            EXPECT_TRUE(eof) << line;
            EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n") << line;
            EXPECT_LT(ms_since(asked), 200) << line;
            served++;
        }
    }
    // Each round adds two, so ten means at least five rounds; a very short bound would leave the
    // other clients hardly tested.
    EXPECT_GE(served, 10);

    // The time already spent is taken off: with a bound of 10000 ms and 8500 gone, 6500 remain.
    // This deadline lies beyond the 2000 ms of slack allowed below, so a late page is still read
    // and reported as late.
    bool eof = false;
    std::string page = read_to_eof(
        stuck.get(), static_cast<int>(timeouts.connect_ms + 5000 - ms_since(start)), eof);
    long took = ms_since(start);
    EXPECT_TRUE(eof);
    const std::string authority = "127.0.0.1:" + std::to_string(hole.port());
    EXPECT_EQ(page, error_page(504, "Unable to connect to " + authority + ": timed out!"));
    EXPECT_EQ(page.substr(0, page.find("\r\n")), "HTTP/1.0 504 Gateway Timeout");
    EXPECT_NE(
        read_file(guard.proxy.log_path).find(": cannot connect to " + authority + ": timed out\n"),
        std::string::npos);
    // Too early fails as well: a connect that failed at once instead of hanging would give a short
    // wait.
    EXPECT_GE(took, timeouts.connect_ms - 500);
    EXPECT_LE(took, timeouts.connect_ms + 2000);
    RecordProperty("page_after_ms", static_cast<int>(took));
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}
