// A client socket the readiness set will not take: the proxy closes the
// client rather than leave it unserved, and logs why, a few lines a
// second.  The set is made to refuse by a library preloaded into the
// proxy.
#include <gtest/gtest.h>

#include <string>

#include "support/dump.hpp"
#include "support/guards.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"

TEST(ReadinessFailure, SocketTheSetWillNotTakeIsClosedAndLogged)
{
    constexpr int CLIENTS = 12;
    Proxy proxy = start_proxy_with_env({}, {{"LD_PRELOAD", FAIL_EPOLL_CTL_LIBRARY},
                                            // A sanitized build's runtime would object to a
                                            // library loaded before it.
                                            {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ProxyStopper stopper(proxy);
    ASSERT_GT(proxy.pid, 0);
    for (int i = 0; i < CLIENTS; i++) {
        Fd fd(connect_loopback(proxy.port));
        ASSERT_GE(fd.get(), 0);
        bool eof = false;
        EXPECT_EQ(read_to_eof(fd.get(), 3000, eof), "");
        EXPECT_TRUE(eof) << "client " << i << " was left open";
    }
    std::string log = read_file(proxy.log_path);
    const std::string line = "in the readiness set: No space left on device\n";
    size_t lines = count_of(log, line);
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LT(lines, static_cast<size_t>(CLIENTS)) << log;
    EXPECT_NE(log.find(": cannot add socket "), std::string::npos) << log;
    EXPECT_EQ(stop_proxy(proxy), 0);
}
