// Who may use the proxy and what it may reach, from outside: the client
// list (-A) answered at accept, the listening address (-b), refused
// destinations (-X), requests for the proxy itself, and a flood of denied
// clients beside admitted ones.  Every address here is a loopback one;
// clients pick theirs by binding before they connect.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/endpoints.hpp"
#include "support/guards.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

size_t count_lines(const std::string& text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

} // namespace

// A denied client gets its page without a word read from it, and nothing
// of its request reaches an origin or the access log; an admitted one is
// served, and can see the count of the denied.
TEST(Access, ClientListDeniesAtAcceptAndAdmitsTheListed)
{
    Origin origin(respond_with("served"));
    std::string dir = make_temp_dir();
    std::string access_log = dir + "/access.log";
    ProxyGuard guard({"-A", "127.0.0.2/32", "-L", access_log});
    const int port = guard.proxy.port;
    const std::string denied_page = error_page(403, "Access denied!");

    // The page comes though the client sends nothing.
    Fd quiet(connect_between("127.0.0.1", "127.0.0.1", port));
    ASSERT_GE(quiet.get(), 0) << strerror(errno);
    int end = -1;
    std::string reply = read_to_end(quiet.get(), 5000, &end);
    EXPECT_EQ(reply, denied_page);
    EXPECT_EQ(end, 0) << "the connection was not closed";

    // A client that sends its request at once is answered alike (or reset,
    // its request unread); either way the origin hears nothing.
    Fd eager(connect_between("127.0.0.1", "127.0.0.1", port));
    ASSERT_GE(eager.get(), 0) << strerror(errno);
    send_all(eager.get(),
             "GET " + url_of("127.0.0.1", origin.port(), "denied") + " HTTP/1.0\r\n\r\n");
    reply = read_to_end(eager.get(), 5000, &end);
    EXPECT_EQ(reply, denied_page.substr(0, reply.size()));
    EXPECT_TRUE(end == 0 || end == ECONNRESET) << "ended by " << end;

    // A client bound to the listed address is served, after the denied ones.
    reply = ask_proxy("127.0.0.2", port, url_of("127.0.0.1", origin.port(), "admitted"));
    EXPECT_NE(reply.find("served"), std::string::npos) << reply;
    EXPECT_EQ(origin.connections(), 1);
    EXPECT_EQ(origin.received().find("/denied"), std::string::npos);

    EXPECT_EQ(proxy_metric("127.0.0.2", port, "denied"), 2);
    EXPECT_EQ(proxy_metric("127.0.0.2", port, "opens"), 1);
    // The statistics are for admitted clients only.
    EXPECT_EQ(ask_proxy("127.0.0.1", port, "http://quillmere.stats/metrics"), denied_page);

    // Only the admitted client's requests were logged: the request and the
    // two metrics pages.
    ASSERT_TRUE(wait_until([&] { return count_lines(read_file(access_log)) == 3; }, 5000))
        << read_file(access_log);
    std::string logged = read_file(access_log);
    EXPECT_NE(logged.find("/admitted"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("/denied"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("127.0.0.1 "), std::string::npos) << logged;
}

// Where the proxy listens: each endpoint it should serve proxies a request
// to an origin on 127.0.0.1, and each it should not refuses the connect.
TEST(Access, ListensOnlyWhereBound)
{
    const bool have_ipv6 = ipv6_loopback_available();
    const struct {
        std::vector<std::string> args;
        std::vector<const char*> served;
        std::vector<const char*> closed;
        bool needs_ipv6;
    } cases[] = {
        {{}, {"127.0.0.1", "127.0.0.2"}, {"::1"}, false},
        {{"-b", "127.0.0.2"}, {"127.0.0.2"}, {"127.0.0.1", "127.0.0.3", "::1"}, false},
        {{"-b", "::1"}, {"::1"}, {"127.0.0.1"}, true},
        // Both families: IPv4 clients arrive mapped and are judged as IPv4.
        {{"-b", "::"}, {"127.0.0.1", "127.0.0.2", "::1"}, {}, true},
    };
    Origin origin(respond_with("served"));
    for (const auto& c : cases) {
        std::string what = c.args.empty() ? "no -b" : "-b " + c.args[1];
        SCOPED_TRACE(what);
        if (c.needs_ipv6 && !have_ipv6) {
            std::cout << "[ SKIPPED  ] " << what << ": ::1 cannot be bound in this namespace\n";
            continue;
        }
        ProxyGuard guard(c.args);
        const int port = guard.proxy.port;
        const std::string line =
            "GET " + url_of("127.0.0.1", origin.port(), "x") + " HTTP/1.0\r\n\r\n";
        for (const char* at : c.served) {
            Fd fd(connect_between(nullptr, at, port));
            ASSERT_GE(fd.get(), 0) << at << ": " << strerror(errno);
            ASSERT_TRUE(send_all(fd.get(), line)) << at;
            std::string reply = recv_all(fd.get());
            EXPECT_NE(reply.find("served"), std::string::npos) << at << " got: " << reply;
        }
        for (const char* at : c.closed) {
            Fd fd(connect_between(nullptr, at, port));
            int err = errno;
            EXPECT_LT(fd.get(), 0) << at << " accepted a connection";
            if (fd.get() < 0 && strcmp(at, "::1") != 0) {
                EXPECT_EQ(err, ECONNREFUSED) << at << ": " << strerror(err);
            }
        }
    }
    if (!have_ipv6)
        GTEST_SKIP() << "::1 is not available in this namespace: the IPv6 listeners went untested";
}

// -X refuses its network for a loopback client, whatever spelling of the
// address the request names, and leaves other destinations alone.  Each
// refusal counts as a request whose origin could not be reached.
TEST(Access, RefusedDestinationGetsThePageAndNoConnect)
{
    int refused_port = 0;
    Fd refused(listen_on(0x7f000003, 16, &refused_port, SOCK_NONBLOCK));
    ASSERT_GE(refused.get(), 0);
    Origin origin(respond_with("served"));
    ProxyGuard guard({"-X", "127.0.0.3/32"});
    const int port = guard.proxy.port;
    const std::string page = error_page(403, "Destination denied!");

    // The dotted quad, and the short and decimal forms the resolver reads
    // as the same address.
    const char* hosts[] = {"127.0.0.3", "127.3", "2130706435"};
    for (const char* host : hosts) {
        EXPECT_EQ(ask_proxy(nullptr, port, url_of(host, refused_port, "secret")), page) << host;
        EXPECT_FALSE(someone_connected(refused.get())) << host << " reached the refused listener";
    }
    std::string reply = ask_proxy(nullptr, port, url_of("127.0.0.1", origin.port(), "open"));
    EXPECT_NE(reply.find("served"), std::string::npos) << reply;

    EXPECT_FALSE(someone_connected(refused.get()));
    EXPECT_EQ(origin.connections(), 1);
    EXPECT_EQ(proxy_metric(nullptr, port, "opens"), 1);
    EXPECT_EQ(proxy_metric(nullptr, port, "bad_connections"), 3);
}

// A request naming the proxy's own port, in any spelling of an address it
// listens on, is refused before any connect: no origin connection is
// opened, and none of the proxy's descriptors stays behind.
TEST(Access, RequestsForTheProxyItselfAreRefused)
{
    Origin origin(respond_with("served"));
    ProxyGuard guard;
    const int port = guard.proxy.port;
    const std::string page = error_page(403, "Destination denied!");
    ASSERT_NE(ask_proxy(nullptr, port, url_of("127.0.0.1", origin.port())).find("served"),
              std::string::npos);
    const int fds_before = process_fd_count(guard.proxy.pid);
    ASSERT_GT(fds_before, 0);

    const char* hosts[] = {"127.0.0.1", "0", "localhost", "127.1", "0.0.0.0", "127.0.0.2"};
    for (const char* host : hosts)
        EXPECT_EQ(ask_proxy(nullptr, port, url_of(host, port)), page) << host;

    const long hosts_count = static_cast<long>(std::size(hosts));
    EXPECT_EQ(proxy_metric(nullptr, port, "opens"), 1);
    EXPECT_EQ(proxy_metric(nullptr, port, "bad_connections"), hosts_count);
    // The first request's origin connection may leave the pool meanwhile
    // (its origin closes it), so the count may fall; it must not grow.
    EXPECT_TRUE(wait_until([&] { return process_fd_count(guard.proxy.pid) <= fds_before; }, 5000))
        << process_fd_count(guard.proxy.pid) << " descriptors, " << fds_before << " before";
}

namespace {

// A request line that names the proxy once per segment: each hop cuts the
// host part before the path slash and keeps the rest, and what it keeps
// begins with the next "http://0:PORT/".  Grown to at least size bytes.
std::string looping_line(int port, size_t size)
{
    const std::string segment = "/ AAAA0:" + std::to_string(port) + "http:/";
    std::string line = "GET http://0:" + std::to_string(port) + "/";
    line.reserve(size + segment.size() + 16);
    while (line.size() < size)
        line += segment;
    return line + " HTTP/1.0\r\n\r\n";
}

} // namespace

// The request line that took every descriptor of a proxy that followed it
// through itself, when a target could hold blanks and the scheme was
// looked for anywhere after the method: refused at the first hop.  (An
// accepted line, rewritten, begins its target with "/" and so can never
// be a proxy request again.)
TEST(Access, LongLoopingLineOpensNothing)
{
    ProxyGuard guard;
    const int port = guard.proxy.port;
    const std::string stream = looping_line(port, 1 << 20);

    const int fds_before = process_fd_count(guard.proxy.pid);
    ASSERT_GT(fds_before, 0);
    // A head of a mebibyte is too large to be read at all; one that fits
    // the head limit is read whole and refused at its first hop.
    struct Case {
        std::string stream;
        std::string page;
        long bad_connections;
    };
    const Case cases[] = {
        {stream, error_page(431, "Request Header Fields Too Large"), 0},
        {looping_line(port, 32 * 1024),
         error_page(400, "Malformed request: blank in the request target!"), 0},
    };
    for (const Case& c : cases) {
        Fd fd(connect_between(nullptr, "127.0.0.1", port));
        ASSERT_GE(fd.get(), 0);
        // The proxy may answer and close with the rest unread, so the send
        // may fail and the page may be cut by the reset.
        send_all(fd.get(), c.stream);
        int end = -1;
        std::string reply = read_to_end(fd.get(), 5000, &end);
        EXPECT_EQ(reply, c.page.substr(0, reply.size()));
        EXPECT_FALSE(reply.empty());
        EXPECT_TRUE(end == 0 || end == ECONNRESET) << "ended by " << end;
    }

    EXPECT_EQ(proxy_metric(nullptr, port, "opens"), 0);
    EXPECT_EQ(proxy_metric(nullptr, port, "bad_connections"), 0);
    EXPECT_EQ(proxy_metric(nullptr, port, "refused_framing"), 2);
    EXPECT_TRUE(wait_until([&] { return process_fd_count(guard.proxy.pid) == fds_before; }, 5000))
        << process_fd_count(guard.proxy.pid) << " descriptors, " << fds_before << " before";
}

// Denied clients cost an accept and a write each: a flood of them from
// 127.0.0.1 leaves a client from 127.0.0.2 served throughout.
TEST(Access, DeniedFloodLeavesAdmittedClientsServed)
{
    constexpr int FLOOD = 10000;
    Origin origin(respond_with("served"));
    ProxyGuard guard({"-A", "127.0.0.2/32"});
    const int port = guard.proxy.port;
    const std::string url = url_of("127.0.0.1", origin.port(), "during");

    std::atomic<bool> flooding{true};
    std::atomic<int> flood_failures{0};
    long flood_ms = 0;
    std::thread flood([&] {
        auto start = Clock::now();
        for (int i = 0; i < FLOOD; i++) {
            int fd = connect_between("127.0.0.1", "127.0.0.1", port);
            if (fd < 0)
                flood_failures++;
            else
                close(fd);
        }
        flood_ms = ms_since(start);
        flooding = false;
    });

    int asked = 0;
    int served = 0;
    long slowest_ms = 0;
    // The flood thread ends by itself; the deadline only bounds a proxy
    // that stopped answering.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (flooding && Clock::now() < deadline) {
        auto start = Clock::now();
        std::string reply = ask_proxy("127.0.0.2", port, url);
        slowest_ms = std::max(slowest_ms, ms_since(start));
        asked++;
        served += reply.find("served") != std::string::npos;
    }
    flood.join();

    std::cout << "flood of " << FLOOD << " denied connections took " << flood_ms << " ms; "
              << served << " of " << asked << " admitted requests served meanwhile, the slowest in "
              << slowest_ms << " ms\n";
    RecordProperty("flood_ms", static_cast<int>(flood_ms));
    EXPECT_EQ(flood_failures.load(), 0);
    EXPECT_GT(asked, 0);
    EXPECT_EQ(served, asked);
    EXPECT_LT(slowest_ms, 2000);
    EXPECT_TRUE(
        wait_until([&] { return proxy_metric("127.0.0.2", port, "denied") == FLOOD; }, 10000))
        << "denied: " << proxy_metric("127.0.0.2", port, "denied");
}

namespace {

// Sends text to the proxy at remote:port and returns all that came back
// before it closed.
std::string ask_raw(const char* remote, int port, const std::string& text)
{
    Fd fd(connect_between(nullptr, remote, port));
    if (fd.get() < 0)
        return "";
    send_all(fd.get(), text);
    return recv_all(fd.get(), 5000);
}

} // namespace

// A connect to the unspecified address reaches loopback, so a request for
// 0 or [::] on the proxy's own port is a request for the proxy itself,
// whichever loopback address it is bound to: refused before any connect,
// as a GET and as a CONNECT.
TEST(Access, UnspecifiedAddressOnTheOwnPortIsRefused)
{
    const bool have_ipv6 = ipv6_loopback_available();
    const struct {
        const char* bind;
        const char* remote;             // where the client reaches the proxy
        std::vector<std::string> hosts; // as the URL and the CONNECT line write them
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", {"0", "0.0.0.0", "[::ffff:0.0.0.0]", "0.0.0.7"}},
        {"::ffff:127.0.0.1", "127.0.0.1", {"0", "0.0.0.0", "[::ffff:0.0.0.0]"}},
        {"::1", "::1", {"[::]", "[::0]"}},
    };
    const std::string page = error_page(403, "Destination denied!");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("-b ") + c.bind);
        if (c.remote[0] == ':' && !have_ipv6) {
            std::cerr << "no IPv6 loopback here: -b " << c.bind << " is not tried\n";
            continue;
        }
        ProxyGuard guard({"-b", c.bind, "-t", "1-65535"});
        const int port = guard.proxy.port;
        ASSERT_GT(port, 0);
        const int fds_before = process_fd_count(guard.proxy.pid);
        for (const std::string& host : c.hosts) {
            const std::string authority = host + ":" + std::to_string(port);
            EXPECT_EQ(ask_raw(c.remote, port, "GET http://" + authority + "/ HTTP/1.0\r\n\r\n"),
                      page)
                << "GET " << host;
            const std::string connect =
                "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
            EXPECT_EQ(ask_raw(c.remote, port, connect), page) << "CONNECT " << host;
        }
        const std::string metrics =
            ask_raw(c.remote, port, "GET http://quillmere.stats/metrics HTTP/1.0\r\n\r\n");
        EXPECT_EQ(metric_value(metrics, "opens"), 0) << metrics;
        EXPECT_EQ(metric_value(metrics, "tunnels"), 0) << metrics;
        EXPECT_TRUE(
            wait_until([&] { return process_fd_count(guard.proxy.pid) == fds_before; }, 5000))
            << process_fd_count(guard.proxy.pid) << " descriptors, " << fds_before << " before";
    }
}

// -X 127.0.0.1/32 refuses the unspecified address too, which would reach
// the refused origin; another loopback address stays open.
TEST(Access, RefusedLoopbackRefusesTheUnspecifiedAddress)
{
    Origin origin(respond_with("served"));
    ProxyGuard guard({"-X", "127.0.0.1/32", "-t", "1-65535"});
    const int port = guard.proxy.port;
    const std::string page = error_page(403, "Destination denied!");
    for (const char* host : {"0", "0.0.0.0", "[::ffff:0.0.0.0]", "127.0.0.1"}) {
        const std::string authority = std::string(host) + ":" + std::to_string(origin.port());
        EXPECT_EQ(ask_proxy("127.0.0.2", port, "http://" + authority + "/"), page) << host;
        EXPECT_EQ(ask_raw("127.0.0.1", port, "CONNECT " + authority + " HTTP/1.1\r\n\r\n"), page)
            << "CONNECT " << host;
    }
    EXPECT_EQ(origin.connections(), 0);
    EXPECT_EQ(proxy_metric("127.0.0.2", port, "opens"), 0);
}
