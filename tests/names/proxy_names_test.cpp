// The proxy binary reaching origins by name, against the test's own name
// server: a slow or silent server holds up only the clients that wait for
// it, signals are acted on while lookups are pending, and every resolved
// address is tried in turn, IPv6 and IPv4 alike.  Runs under
// in_private_names (loopback only, tests/names/hosts and
// tests/names/resolv.conf in place), so no query can leave the namespace;
// skips where that cannot be set up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "conn/timeouts.hpp"
#include "support/endpoints.hpp"
#include "support/gated_origin.hpp"
#include "support/guards.hpp"
#include "support/handshake_hole.hpp"
#include "support/name_server.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The page for a host that could not be reached, and why.
std::string not_reached(int code, const std::string& authority, const std::string& cause)
{
    return error_page(code, "Unable to connect to " + authority + ": " + cause + "!");
}

long ms_since(Clock::time_point from)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
}

// What an origin sends, and what the client gets of it through the proxy.
std::string ok_reply(const std::string& body)
{
    return "HTTP/1.0 200 OK\r\n\r\n" + body;
}

std::string proxied(const std::string& body)
{
    return with_via("HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n") + body;
}

// One whole request through the proxy: the reply up to the proxy's close,
// how long it took, and whether the close came within timeout_ms.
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
    f.ms = ms_since(start);
    return f;
}

std::string get(const std::string& authority, const std::string& path)
{
    return "GET http://" + authority + path + " HTTP/1.0\r\n\r\n";
}

class ProxyNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string problem = name_server_problem();
        if (!problem.empty())
            GTEST_SKIP() << problem;
    }
    NameServer dns_;
};

} // namespace

TEST_F(ProxyNames, SlowAnswerHoldsUpNoOtherClient)
{
    ASSERT_TRUE(dns_.start({"slow.test/A/127.0.0.1/3"}));
    Origin slow_origin(reply_with(ok_reply("slow")));
    // hosts-only.test is 127.0.0.9 in the private /etc/hosts.
    Origin hosts_origin("127.0.0.9", reply_with(ok_reply("from hosts")));
    ASSERT_TRUE(slow_origin.ready() && hosts_origin.ready());
    ProxyGuard guard;

    auto start = Clock::now();
    Fd slow(connect_loopback(guard.proxy.port));
    ASSERT_GE(slow.get(), 0);
    ASSERT_TRUE(send_all(slow.get(), get("slow.test:" + std::to_string(slow_origin.port()), "/s")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    struct Case {
        const char* name;
        std::string request;
        std::string reply_start;
    };
    const Case cases[] = {
        {"a name in /etc/hosts",
         get("hosts-only.test:" + std::to_string(hosts_origin.port()), "/h"),
         proxied("from hosts")},
        {"the statistics page", get("quillmere.stats", "/"),
         "HTTP/1.0 200 OK\r\nContent-type: text/html"},
        {"the metrics page", get("quillmere.stats", "/metrics"),
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fetched f = fetch(guard.proxy.port, c.request, 3000);
        EXPECT_TRUE(f.closed);
        EXPECT_EQ(f.reply.substr(0, c.reply_start.size()), c.reply_start);
        EXPECT_LT(f.ms, 100) << "held up by the pending lookup";
    }
    EXPECT_LT(ms_since(start), 2500)
        << "the other requests took too long for the rest to mean anything";

    bool closed = false;
    std::string reply = read_to_eof(slow.get(), static_cast<int>(timeouts.lookup_ms), closed);
    long took = ms_since(start);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply, proxied("slow"));
    EXPECT_GE(took, 2900);
    EXPECT_LT(took, 4500);
    EXPECT_EQ(slow_origin.received(),
              with_via("GET /s HTTP/1.0\r\nHost: slow.test:" + std::to_string(slow_origin.port()) +
                       "\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST_F(ProxyNames, NameNeverAnsweredGetsTheGatewayTimeoutPage)
{
    ASSERT_TRUE(dns_.start({"never.test/DROP"}));
    ProxyGuard guard;
    Fetched f = fetch(guard.proxy.port, get("never.test:8000", "/"), 8000);
    EXPECT_TRUE(f.closed);
    EXPECT_EQ(f.reply, not_reached(504, "never.test:8000", "name server did not answer"));
    EXPECT_EQ(f.reply.substr(0, f.reply.find("\r\n")), "HTTP/1.0 504 Gateway Timeout");
    EXPECT_GE(f.ms, timeouts.lookup_ms - 100);
    EXPECT_LT(f.ms, 6000);
    EXPECT_NE(read_file(guard.proxy.log_path)
                  .find(": cannot connect to never.test:8000: name server did not answer\n"),
              std::string::npos)
        << read_file(guard.proxy.log_path);

    Fetched metrics = fetch(guard.proxy.port, get("quillmere.stats", "/metrics"), 3000);
    EXPECT_EQ(metric_value(metrics.reply, "lookups_failed"), 1) << metrics.reply;
    EXPECT_EQ(metric_value(metrics.reply, "origin_failures", "cause=\"name_server_silent\""), 1)
        << metrics.reply;
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST_F(ProxyNames, NameThatDoesNotExistGetsTheBadGatewayPage)
{
    // The name server says no such name for every name not in its table.
    ASSERT_TRUE(dns_.start({"known.test/A/127.0.0.1"}));
    ProxyGuard guard;
    Fetched f = fetch(guard.proxy.port, get("nx.test:8004", "/"), 3000);
    EXPECT_TRUE(f.closed);
    EXPECT_EQ(f.reply, not_reached(502, "nx.test:8004", "no such name"));
    EXPECT_EQ(f.reply.substr(0, f.reply.find("\r\n")), "HTTP/1.0 502 Bad Gateway");
    EXPECT_LT(f.ms, 1000);
    EXPECT_NE(
        read_file(guard.proxy.log_path).find(": cannot connect to nx.test:8004: no such name\n"),
        std::string::npos)
        << read_file(guard.proxy.log_path);

    Fetched metrics = fetch(guard.proxy.port, get("quillmere.stats", "/metrics"), 3000);
    EXPECT_EQ(metric_value(metrics.reply, "origin_failures", "cause=\"no_such_name\""), 1)
        << metrics.reply;
    EXPECT_EQ(metric_value(metrics.reply, "bad_connections"), 1) << metrics.reply;
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST_F(ProxyNames, SigtermDuringPendingLookupEndsAtOnce)
{
    ASSERT_TRUE(dns_.start({"never.test/DROP"}));
    ProxyGuard guard;
    Fd waiting(connect_loopback(guard.proxy.port));
    ASSERT_GE(waiting.get(), 0);
    ASSERT_TRUE(send_all(waiting.get(), get("never.test:8000", "/")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto start = Clock::now();
    EXPECT_EQ(stop_proxy(guard.proxy, SIGTERM, 3), 0);
    EXPECT_LT(ms_since(start), 1500);
    EXPECT_NE(read_file(guard.proxy.log_path).find("shutting down."), std::string::npos);
    // The waiting client's connection went with the process.
    bool closed = false;
    read_to_eof(waiting.get(), 1000, closed);
    EXPECT_TRUE(closed);
}

TEST_F(ProxyNames, ThousandClientsLookUpHundredNames)
{
    constexpr int NAMES = 100;
    constexpr int CLIENTS = 1000;
    allow_descriptors(4096);
    // Each answer waits half a second, so every lookup is still pending
    // when the last request arrives.
    std::vector<std::string> rows;
    for (int i = 0; i < NAMES; i++)
        rows.push_back("name" + std::to_string(i) + ".test/A/127.0.0.1/0.5");
    ASSERT_TRUE(dns_.start(rows));
    GatedOrigin origin;
    ProxyGuard guard;

    std::vector<std::unique_ptr<Fd>> clients;
    for (int i = 0; i < CLIENTS; i++) {
        int fd = connect_loopback(guard.proxy.port);
        ASSERT_GE(fd, 0) << "client " << i << ": " << strerror(errno);
        clients.push_back(std::make_unique<Fd>(fd));
    }
    auto start = Clock::now();
    for (int i = 0; i < CLIENTS; i++) {
        std::string authority =
            "name" + std::to_string(i % NAMES) + ".test:" + std::to_string(origin.port());
        ASSERT_TRUE(send_all(clients[static_cast<size_t>(i)]->get(),
                             get(authority, "/c" + std::to_string(i))));
    }
    // Every request reached the origin before any was answered.
    EXPECT_TRUE(wait_until([&] { return origin.heads() >= CLIENTS; }, 30000))
        << "only " << origin.heads() << " requests reached the origin";
    long reached_ms = ms_since(start);
    origin.release();

    std::vector<int> fds;
    for (const auto& client : clients)
        fds.push_back(client->get());
    int finished = 0;
    std::vector<std::string> replies = read_each_to_eof(fds, 30000, &finished);
    EXPECT_EQ(finished, CLIENTS);
    int wrong = 0;
    for (size_t i = 0; i < static_cast<size_t>(CLIENTS); i++)
        if (replies[i] != proxied("reply /c" + std::to_string(i)) && ++wrong <= 5)
            ADD_FAILURE() << "client " << i << " got \"" << replies[i] << "\"";
    EXPECT_EQ(wrong, 0);
    RecordProperty("all_reached_origin_ms", static_cast<int>(reached_ms));
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST_F(ProxyNames, IPv6OriginByNameAndByLiteral)
{
    ASSERT_TRUE(dns_.start({"v6only.test/AAAA/::1"}));
    Origin origin("::1", reply_with(ok_reply("over six")));
    if (!origin.ready())
        GTEST_SKIP() << "::1 cannot be bound here";
    std::string port = std::to_string(origin.port());
    ProxyGuard guard;

    struct Case {
        const char* name;
        std::string line;      // the request line sent
        std::string rewritten; // the line the origin must receive
        std::string host;      // and its Host: the URL's authority
    };
    const Case cases[] = {
        {"a name with only an AAAA record", "GET http://v6only.test:" + port + "/six?a=1 HTTP/1.0",
         "GET /six?a=1 HTTP/1.0", "v6only.test:" + port},
        {"an IPv6 literal", "GET http://[::1]:" + port + "/lit/x?b=[2] HTTP/1.0",
         "GET /lit/x?b=[2] HTTP/1.0", "[::1]:" + port},
        // An answer to HEAD has no body; the client asks to close.
        {"an IPv6 literal, HTTP/1.1",
         "HEAD http://[::1]:" + port + "/ HTTP/1.1\r\nConnection: close", "HEAD / HTTP/1.1",
         "[::1]:" + port},
    };
    int connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = origin.received().size();
        Fetched f = fetch(guard.proxy.port, c.line + "\r\nHost: h\r\n\r\n", 3000);
        EXPECT_TRUE(f.closed);
        std::string want = proxied("over six");
        if (c.line.rfind("HEAD ", 0) == 0)
            want = want.substr(0, want.find("\r\n\r\n") + 4);
        EXPECT_EQ(f.reply, want);
        EXPECT_EQ(origin.connections(), ++connections);
        // The origin is asked to keep the connection: an HTTP/1.0 request
        // says so, an HTTP/1.1 one needs nothing.
        bool old = c.rewritten.find("HTTP/1.0") != std::string::npos;
        EXPECT_EQ(origin.received().substr(before),
                  with_via(c.rewritten + "\r\nHost: " + c.host + "\r\n" +
                           (old ? "Connection: keep-alive\r\n" : "") + "\r\n"));
    }
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST_F(ProxyNames, AddressesAreTriedInTurn)
{
    // One origin on 127.0.0.1; the same port on 127.0.0.2, 127.0.0.3 and
    // ::1 is closed, so a connect there is refused at once.
    Origin origin(reply_with(ok_reply("second")));
    ASSERT_TRUE(origin.ready());
    for (uint32_t closed : {0x7f000002u, 0x7f000003u}) {
        int fd = connect_to(closed, origin.port());
        ASSERT_LT(fd, 0) << "something listens on a port meant to be closed";
    }
    ASSERT_TRUE(
        dns_.start({"two.test/A/127.0.0.2", "two.test/A/127.0.0.1", "mixed.test/AAAA/::1",
                    "mixed.test/A/127.0.0.1", "dead.test/A/127.0.0.2", "dead.test/A/127.0.0.3"}));
    ProxyGuard guard;
    struct Case {
        const char* name;
        const char* host;
        bool served; // else the 502 page
    };
    // c-ares keeps the server's order, and IPv6 before IPv4.
    const Case cases[] = {
        {"first IPv4 address refuses, second serves", "two.test", true},
        {"IPv6 address refuses, IPv4 serves", "mixed.test", true},
        {"every address refuses", "dead.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int before = origin.connections();
        Fetched f =
            fetch(guard.proxy.port,
                  get(std::string(c.host) + ":" + std::to_string(origin.port()), "/t"), 3000);
        EXPECT_TRUE(f.closed);
        const std::string authority = std::string(c.host) + ":" + std::to_string(origin.port());
        EXPECT_EQ(f.reply,
                  c.served ? proxied("second") : not_reached(502, authority, "connection refused"));
        EXPECT_EQ(origin.connections(), before + (c.served ? 1 : 0));
        EXPECT_LT(f.ms, 1000) << "a refused connect should move on at once";
    }
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST_F(ProxyNames, ConnectThatNeverCompletesMovesToTheNextAddress)
{
    Origin origin(reply_with(ok_reply("after the hole")));
    ASSERT_TRUE(origin.ready());
    // The same port on 127.0.0.3 swallows every handshake.
    HandshakeHole hole(0x7f000003u, origin.port());
    ASSERT_TRUE(hole.ready()) << "no listener with a full accept queue on 127.0.0.3";
    ASSERT_TRUE(dns_.start({"hole.test/A/127.0.0.3", "hole.test/A/127.0.0.1"}));
    ProxyGuard guard;

    Fetched f =
        fetch(guard.proxy.port, get("hole.test:" + std::to_string(origin.port()), "/h"), 15000);
    EXPECT_TRUE(f.closed);
    EXPECT_EQ(f.reply, proxied("after the hole"));
    EXPECT_GE(f.ms, timeouts.connect_ms - 500);
    EXPECT_LT(f.ms, timeouts.connect_ms + 2000);
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST_F(ProxyNames, ClientThatResetsDuringItsLookupIsLetGo)
{
    ASSERT_TRUE(dns_.start({"slow.test/A/127.0.0.1/3"}));
    Origin origin(reply_with(ok_reply("late")));
    ASSERT_TRUE(origin.ready());
    ProxyGuard guard;
    int before = process_fd_count(guard.proxy.pid);

    int fd = connect_loopback(guard.proxy.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get("slow.test:" + std::to_string(origin.port()), "/r")));
    // The client's socket, and the resolver's for the query.
    ASSERT_TRUE(wait_until([&] { return process_fd_count(guard.proxy.pid) >= before + 2; }, 2000));
    int peak = process_fd_count(guard.proxy.pid);
    reset_close(fd);
    // The record goes with its client, long before the answer comes.
    EXPECT_TRUE(wait_until([&] { return process_fd_count(guard.proxy.pid) < peak; }, 1000))
        << "the proxy kept the reset client's socket while its lookup was pending";
    // Nothing is ever sent on its behalf, not even once the name answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(origin.connections(), 0);
}
