// Forwarded request heads: the bytes an origin receives (its connection
// options left out, Host from the URL, "Connection: keep-alive" added
// just before the empty line of an HTTP/1.0 request and nothing to an
// HTTP/1.1 one, and nothing else changed), the bytes counter, and real
// clients that reuse a proxy connection for requests to different origins,
// whose origin connections are kept for the next request to them.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/bytes.hpp"
#include "support/dump.hpp"
#include "support/guards.hpp"
#include "support/http_origin.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t REQUEST_LINE_LIMIT = 8190;

// ---- a keep-alive origin -------------------------------------------------

// An HTTP/1.1 origin that keeps its connections alive: it answers request
// after request on one connection, each with Content-Length and a body that
// names the origin and the path, until the peer closes or a request carries
// "Connection: close"; that one is answered and the connection closed,
// with "Connection: close" in the answer when announce_close is set (as a
// careful server does) and without it otherwise.  Every request head is
// recorded.
Origin::Handler keep_alive_origin(const std::string& name, bool announce_close)
{
    return [name, announce_close](int fd, Origin& origin) {
        std::string pending;
        for (int served = 0; served < 50; served++) {
            HttpRequest req;
            if (!read_request(fd, pending, req))
                return;
            origin.record(req.head);
            std::string body = "origin " + name + " served " + req.target + "\n";
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n" +
                             (req.wants_close && announce_close ? "Connection: close\r\n" : "") +
                             "\r\n" + body);
            if (req.wants_close)
                return;
        }
    };
}

// The request heads in a record of concatenated heads.
std::vector<std::string> split_heads(const std::string& record)
{
    std::vector<std::string> heads;
    size_t start = 0;
    while (start < record.size()) {
        size_t end = record.find("\r\n\r\n", start);
        size_t step = 4;
        size_t lf = record.find("\n\n", start);
        if (end == std::string::npos || (lf != std::string::npos && lf + 2 < end)) {
            end = lf;
            step = 2;
        }
        if (end == std::string::npos) {
            heads.push_back(record.substr(start));
            break;
        }
        heads.push_back(record.substr(start, end + step - start));
        start = end + step;
    }
    return heads;
}

// No origin is told to close: its connection may go to the pool.
void expect_no_close_in_heads(const std::string& record, const std::string& what)
{
    for (const auto& head : split_heads(record)) {
        EXPECT_EQ(count_of(head, "\r\nConnection: close\r\n"), 0u) << what << " head:\n" << head;
    }
}

// ---- the exact bytes of a forwarded request ----------------------------------

struct ForwardCase {
    std::string name;
    std::vector<std::string> pieces; // what the client sends, write by write
    std::string expected;            // what the origin must receive
};

// A body that holds empty lines of both kinds, a header-like line, NUL
// bytes and every other byte value.
std::string awkward_body()
{
    std::string body = "\r\n\r\nConnection: keep-alive\r\n\n\n\r\n";
    for (int round = 0; round < 3; round++)
        for (int b = 0; b < 256; b++)
            body.push_back(static_cast<char>(b));
    body += std::string("\0\0\r\n\r\n", 6);
    body += std::string(3000, 'z');
    body += "\n\r\n";
    return body;
}

std::vector<ForwardCase> forward_cases(const std::string& authority)
{
    std::vector<ForwardCase> cases = {
        {"HTTP/1.1 head",
         {"GET http://{A}/a?b=1 HTTP/1.1\r\nHost: {A}\r\nUser-Agent: t/1\r\nAccept: */*\r\n\r\n"},
         "GET /a?b=1 HTTP/1.1\r\nHost: {A}\r\nUser-Agent: t/1\r\nAccept: */*\r\n\r\n"},
        {"client asks for keep-alive: its header is dropped, nothing is added",
         {"GET http://{A}/k HTTP/1.1\r\nHost: {A}\r\nConnection: keep-alive\r\nAccept: "
          "*/*\r\n\r\n"},
         "GET /k HTTP/1.1\r\nHost: {A}\r\nAccept: */*\r\n\r\n"},
        {"HTTP/1.0 request line alone",
         {"GET http://{A}/ HTTP/1.0\r\n\r\n"},
         "GET / HTTP/1.0\r\nHost: {A}\r\nConnection: keep-alive\r\n\r\n"},
        {"bare LF line ends",
         {"GET http://{A}/lf HTTP/1.0\nHost: h\n\n"},
         "GET /lf HTTP/1.0\r\nHost: {A}\r\nConnection: keep-alive\r\n\r\n"},
        {"head written in pieces that split CR from LF",
         {"GET http://{A}/p HTTP/1.1\r", "\nHost: h\r\n\r", "\n"},
         "GET /p HTTP/1.1\r\nHost: {A}\r\n\r\n"},
        {"empty line written on its own",
         {"GET http://{A}/s HTTP/1.1\r\nHost: h\r\n", "\r\n"},
         "GET /s HTTP/1.1\r\nHost: {A}\r\n\r\n"},
        // Host goes first, in the URL's words.
        {"header line longer than a chunk",
         {"GET http://{A}/long HTTP/1.1\r\nX-Long: " + std::string(1451, 'a') +
          "\r\nHost: h\r\n\r\n"},
         "GET /long HTTP/1.1\r\nHost: {A}\r\nX-Long: " + std::string(1451, 'a') + "\r\n\r\n"},
    };

    // A request line as long as the old line limit goes on whole.
    std::string start = "GET http://" + authority + "/";
    std::string tail = " HTTP/1.1";
    std::string padding(REQUEST_LINE_LIMIT - start.size() - tail.size(), 'p');
    cases.push_back({"request line at the line limit",
                     {start + padding + tail + "\r\nHost: h\r\n\r\n"},
                     "GET /" + padding + tail + "\r\nHost: {A}\r\n\r\n"});

    std::string body = awkward_body();
    std::string post_head = "POST http://{A}/form HTTP/1.1\r\nHost: {A}\r\n"
                            "Content-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n";
    std::string post_expected = "POST /form HTTP/1.1\r\nHost: {A}\r\n"
                                "Content-Type: application/octet-stream\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    cases.push_back({"POST with the body in the same write", {post_head + body}, post_expected});
    cases.push_back(
        {"POST with the body written after the head", {post_head, body}, post_expected});

    for (auto& c : cases) {
        for (auto& piece : c.pieces)
            piece = replace_all(piece, "{A}", authority);
        c.expected = replace_all(c.expected, "{A}", authority);
    }
    return cases;
}

} // namespace

TEST(OneRequest, OriginReceivesTheHeadWithOnlyItsConnectionOptionsReplaced)
{
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::atomic<size_t> expect_size{0};
    std::atomic<int> finished{0};
    // Takes what the proxy forwards, answers once the request is complete,
    // and records whatever else comes soon after: the proxy keeps its
    // connection for the next request, so it is not closed.
    Origin origin([&](int fd, Origin& self) {
        std::string got = recv_at_least(fd, expect_size.load());
        send_all(fd, response);
        got += recv_all(fd, 300);
        self.record(got);
        finished++;
    });
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());

    for (const auto& c : forward_cases(authority)) {
        SCOPED_TRACE(c.name);
        std::string sent;
        for (const auto& piece : c.pieces)
            sent += piece;
        std::string before = origin.received();
        int finished_before = finished.load();
        expect_size = c.expected.size();

        Proxy proxy = start_proxy();
        ProxyStopper stopper{proxy};
        int fd = connect_loopback(proxy.port);
        ASSERT_GE(fd, 0);
        for (const auto& piece : c.pieces) {
            ASSERT_TRUE(send_all(fd, piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // An HTTP/1.1 client keeps its connection, and its answer comes as
        // it was sent; an HTTP/1.0 one is told the connection closes.
        bool kept = sent.substr(0, sent.find('\n')).find("HTTP/1.1") != std::string::npos;
        std::string want = kept ? with_via(response) : relayed(response);
        std::string reply = recv_at_least(fd, want.size());
        EXPECT_EQ(reply, want);
        close(fd);

        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (finished.load() == finished_before && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string got = origin.received().substr(before.size());
        EXPECT_TRUE(same_bytes(got, with_via(c.expected)));

        // Relayed both ways: everything after the request line (a dropped
        // line too), and the response.  The rewritten line and the inserted
        // lines are not counted.
        size_t lf = sent.find('\n');
        size_t first_chunk = lf == std::string::npos ? sent.size() : lf + 1;
        long expected_bytes = static_cast<long>(2 * (sent.size() - first_chunk + response.size()));
        EXPECT_EQ(dumped_counter(proxy, "total bytes tx+rx"), expected_bytes);
        EXPECT_EQ(stop_proxy(proxy), 0);
    }
}

namespace {

// Three URLs in one command, the first and the last on origin A, the middle
// one on origin B; a client that kept its proxy connection for the next URL
// would send it to the origin of the previous one.
void fetch_three_from_two_origins(const std::string& tool)
{
    for (bool announce : {true, false}) {
        SCOPED_TRACE(announce ? "origins answer the last request with Connection: close"
                              : "origins close without a word");
        Origin a(keep_alive_origin("A", announce));
        Origin b(keep_alive_origin("B", announce));
        Proxy proxy = start_proxy();
        ProxyStopper stopper{proxy};
        std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port);
        std::vector<std::string> urls = {"http://127.0.0.1:" + std::to_string(a.port()) + "/1",
                                         "http://127.0.0.1:" + std::to_string(b.port()) + "/2",
                                         "http://127.0.0.1:" + std::to_string(a.port()) + "/3"};
        std::vector<std::string> argv;
        std::vector<std::pair<std::string, std::string>> env;
        if (tool == "curl") {
            argv = {"curl", "-q", "-sS", "--max-time", "20", "-x", proxy_url};
        } else {
            // A connection that the proxy closes while wget reuses it is a
            // failed try; wget then tries again on a new one.
            argv = {"wget",          "--no-config",  "-q", "--tries=3",
                    "--waitretry=1", "--timeout=10", "-O", "-"};
            env = {{"http_proxy", proxy_url}};
        }
        argv.insert(argv.end(), urls.begin(), urls.end());
        ProgramRun run = run_program(argv, env, 30);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "origin A served /1\norigin B served /2\norigin A served /3\n")
            << run.err;

        // One connection to each origin: A's is kept for /3.
        std::vector<std::string> heads_a = split_heads(a.received());
        std::vector<std::string> heads_b = split_heads(b.received());
        EXPECT_EQ(a.connections(), 1);
        EXPECT_EQ(b.connections(), 1);
        if (heads_a.size() == 2 && heads_b.size() == 1) {
            EXPECT_EQ(heads_a[0].substr(0, heads_a[0].find('\n') + 1), "GET /1 HTTP/1.1\r\n");
            EXPECT_EQ(heads_b[0].substr(0, heads_b[0].find('\n') + 1), "GET /2 HTTP/1.1\r\n");
            EXPECT_EQ(heads_a[1].substr(0, heads_a[1].find('\n') + 1), "GET /3 HTTP/1.1\r\n");
        } else {
            ADD_FAILURE() << "origin A got:\n" << a.received() << "origin B got:\n" << b.received();
        }
        expect_no_close_in_heads(a.received(), "origin A");
        expect_no_close_in_heads(b.received(), "origin B");
        EXPECT_GE(dumped_counter(proxy, "total requests handled"), 3);
        EXPECT_EQ(stop_proxy(proxy), 0);
    }
}

} // namespace

TEST(OneRequest, CurlFetchesFromTwoKeepAliveOriginsInOneCommand)
{
    if (find_on_path("curl").empty())
        GTEST_SKIP() << "curl is not installed";
    fetch_three_from_two_origins("curl");
}

TEST(OneRequest, WgetFetchesFromTwoKeepAliveOriginsInOneCommand)
{
    if (find_on_path("wget").empty())
        GTEST_SKIP() << "wget is not installed";
    fetch_three_from_two_origins("wget");
}
