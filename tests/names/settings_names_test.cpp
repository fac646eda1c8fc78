// The connect and lookup bounds of the settings file in action, against
// the test's own name server: a listener that never completes a handshake
// and a name that is never answered each hold a client for about the
// second the file asks for, not the built-in bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>

#include "support/guards.hpp"
#include "support/handshake_hole.hpp"
#include "support/name_server.hpp"
#include "support/process.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Fetched {
    std::string reply;
    long ms = -1;
    bool closed = false;
};

Fetched fetch(int proxy_port, const std::string& request, int timeout_ms)
{
    Fetched f;
    auto start = Clock::now();
    Fd fd(connect_loopback(proxy_port));
    if (fd.get() < 0 || !send_all(fd.get(), request))
        return f;
    f.reply = read_to_eof(fd.get(), timeout_ms, f.closed);
    f.ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return f;
}

class SettingsNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string problem = name_server_problem();
        if (!problem.empty())
            GTEST_SKIP() << problem;
        conf_ = make_temp_dir() + "/q.conf";
        write_file(conf_, "connect_timeout 1\nlookup_timeout 1s\n");
    }
    NameServer dns_;
    std::string conf_;
};

} // namespace

TEST_F(SettingsNames, ConnectTimeoutMovesOnAfterOneSecond)
{
    Origin origin(reply_with("HTTP/1.0 200 OK\r\n\r\nafter the hole"));
    ASSERT_TRUE(origin.ready());
    HandshakeHole hole(0x7f000003u, origin.port());
    ASSERT_TRUE(hole.ready()) << "no listener with a full accept queue on 127.0.0.3";
    ASSERT_TRUE(dns_.start({"hole.test/A/127.0.0.3", "hole.test/A/127.0.0.1"}));
    ProxyGuard guard({"-c", conf_});

    Fetched f = fetch(
        guard.proxy.port,
        "GET http://hole.test:" + std::to_string(origin.port()) + "/h HTTP/1.0\r\n\r\n", 8000);
    EXPECT_TRUE(f.closed);
    EXPECT_EQ(f.reply, relayed("HTTP/1.0 200 OK\r\n\r\nafter the hole"));
    EXPECT_GE(f.ms, 900);
    EXPECT_LT(f.ms, 2500);
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST_F(SettingsNames, LookupTimeoutAnswersAfterOneSecond)
{
    ASSERT_TRUE(dns_.start({"never.test/DROP"}));
    ProxyGuard guard({"-c", conf_});

    Fetched f = fetch(guard.proxy.port, "GET http://never.test:8000/ HTTP/1.0\r\n\r\n", 8000);
    EXPECT_TRUE(f.closed);
    // A page that says the origin was not reached, whichever status names
    // that.
    std::string status = f.reply.substr(0, 13);
    EXPECT_TRUE(status == "HTTP/1.0 404 " || status == "HTTP/1.0 502 " || status == "HTTP/1.0 504 ")
        << f.reply;
    EXPECT_GE(f.ms, 900);
    EXPECT_LT(f.ms, 2500);
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}
