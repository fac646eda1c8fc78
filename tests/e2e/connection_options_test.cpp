// The connection options in both directions, against the built binary: the
// exact bytes an origin receives for a request head and a client receives
// for a response head, and real clients that reuse a proxy connection
// across two keep-alive origins and still get every answer from the right
// one.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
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
#include "support/python_server.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

// What the proxy counts for a pair: every byte relayed, in both directions,
// twice; the request line it rewrote and the lines it added are not.
long relayed_bytes(const std::string& sent_by_client, const std::string& sent_by_origin)
{
    // Length of the request line with its LF, which is left out of the sum. Without any LF, npos +
    // 1 wraps to 0 and the whole text counts.
    size_t line = sent_by_client.find('\n') + 1;
    // Worked example from the 100-then-204 answer below: the request has 30 bytes after its first
    // line and the origin sends 25 + 51, so the counter must read 2 * (30 + 76) = 212.
    return static_cast<long>(2 * (sent_by_client.size() - line + sent_by_origin.size()));
}

// {A} stands for the origin's host and port in both the pieces and the expected text. The port is
// known only once the origin listens, so the test fills it in.
struct RequestCase {
    std::string name;
    std::vector<std::string> pieces; // what the client sends, write by write; {A} is the origin
    std::string expected;            // what the origin must receive
};

// Expected texts leave out what with_via adds; the test applies it just before comparing.
std::vector<RequestCase> request_cases()
{
    const std::string long_value(3000, 'v');
    // A body that looks like header lines and empty lines, so a proxy that went on filtering past
    // the head would damage it. The last part is built with an explicit length because a plain
    // literal would end at its NUL. It is 48 bytes, which is also the Content-Length.
    const std::string body =
        "\r\n\r\nConnection: keep-alive\r\n\n\nKeep-Alive: 5\r\n" + std::string("\0\r\n", 3);
    // The head alone, so that one case can send it in the same write as the body and another in a
    // write of its own.
    const std::string post = "POST http://{A}/f HTTP/1.1\r\nHost: {A}\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n";
    // Both POST cases must give the same bytes at the origin: only the Connection line goes, and
    // the body stays as it was.
    const std::string post_at_origin =
        "POST /f HTTP/1.1\r\nHost: {A}\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    // Host is expected to follow the URL, not the client's field: "Host: h" becomes {A}, and a
    // request without Host gains one right after the request line. Lines ended by a bare LF come
    // out with CRLF. The HTTP/1.0 request is the one that still carries "Connection: keep-alive"
    // without an upgrade.
    return {
        {"keep-alive dropped",
         {"GET http://{A}/k HTTP/1.1\r\nHost: {A}\r\nConnection: keep-alive\r\nAccept: "
          "*/*\r\n\r\n"},
         "GET /k HTTP/1.1\r\nHost: {A}\r\nAccept: */*\r\n\r\n"},
        // A folded line is refused now; what Connection names goes too.
        {"all three names in mixed case, and a field Connection names",
         {"GET http://{A}/m HTTP/1.1\r\nHost: {A}\r\nCONNECTION: keep-alive, X-Hop\r\n"
          "keep-alive: timeout=5\r\nPROXY-connection: Keep-Alive\r\nX-Hop: 1\r\nX-Kept: 2\r\n\r\n"},
         "GET /m HTTP/1.1\r\nHost: {A}\r\nX-Kept: 2\r\n\r\n"},
        {"names that only begin like them are kept",
         {"GET http://{A}/n HTTP/1.1\r\nConnection-Info: x\r\nX-Connection: y\r\nKeep-Alives: "
          "z\r\n\r\n"},
         "GET /n HTTP/1.1\r\nHost: {A}\r\nConnection-Info: x\r\nX-Connection: y\r\nKeep-Alives: "
         "z\r\n"
         "\r\n"},
        {"bare LF head, the empty line written on its own",
         {"GET http://{A}/lf HTTP/1.0\nHost: h\nConnection: Keep-Alive\n", "\n"},
         "GET /lf HTTP/1.0\r\nHost: {A}\r\nConnection: keep-alive\r\n\r\n"},
        {"a long Connection line is dropped, written in pieces",
         {"GET http://{A}/d HTTP/1.1\r\nConnection: " + long_value.substr(0, 2000),
          long_value.substr(2000) + "\r", "\nHost: h\r\n\r\n"},
         "GET /d HTTP/1.1\r\nHost: {A}\r\n\r\n"},
        {"a long header line is kept",
         {"GET http://{A}/l HTTP/1.1\r\nX-Long: " + long_value +
          "\r\nConnection: keep-alive\r\n\r\n"},
         "GET /l HTTP/1.1\r\nHost: {A}\r\nX-Long: " + long_value + "\r\n\r\n"},
        {"upgrade: the Connection line stays and nothing is added",
         {"GET http://{A}/ws HTTP/1.1\r\nHost: {A}\r\nConnection: keep-alive, Upgrade\r\nUpgrade: "
          "websocket\r\n"
          "Keep-Alive: 300\r\n\r\n"},
         "GET /ws HTTP/1.1\r\nHost: {A}\r\nConnection: keep-alive, Upgrade\r\nUpgrade: "
         "websocket\r\n\r\n"},
        {"POST body with empty lines after the head, in the same write",
         {post + body},
         post_at_origin},
        {"POST body with empty lines after the head, written later", {post, body}, post_at_origin},
    };
}

} // namespace

// One origin serves all the cases in turn, while a new proxy is started for each, so its byte
// counter covers that case alone.
TEST(ConnectionOptions, OriginReceivesRequestHeadsWithoutTheOptions)
{
    // There is no Content-Length, so the body "ok" ends where the origin closes the connection.
    const std::string response = "HTTP/1.0 200 OK\r\n\r\nok";
    // Written by the test's thread and read by the origin's handler while the test waits for the
    // reply, hence atomic.
    std::atomic<size_t> expect_size{0};
    std::atomic<int> served{0};
    // Takes the forwarded request (and, for a while, anything more that
    // comes), answers and closes.
    Origin origin([&](int fd, Origin& self) {
        // The size was taken before with_via, so it is only a lower bound. The read after it
        // collects the rest, and also any surplus bytes, which then fail the comparison.
        std::string got = recv_at_least(fd, expect_size.load());
        got += recv_all(fd, 200);
        // Recorded before served goes up, so once the test sees the counter move, the bytes are
        // already in received().
        self.record(got);
        send_all(fd, response);
        served++;
    });
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());

    for (const auto& c : request_cases()) {
        SCOPED_TRACE(c.name);
        std::string expected = replace_all(c.expected, "{A}", authority);
        // The client's pieces joined together, needed only for the byte count at the end.
        std::string sent;
        for (const auto& piece : c.pieces)
            sent += replace_all(piece, "{A}", authority);
        // The origin's record grows over all the cases; this length is later used to cut off what
        // earlier ones left there.
        std::string before = origin.received();
        int served_before = served.load();
        // Must be set before the client connects, or the handler could still read the size of the
        // previous case.
        expect_size = expected.size();

        Proxy proxy = start_proxy();
        ProxyStopper stopper{proxy};
        Fd client(connect_loopback(proxy.port));
        ASSERT_GE(client.get(), 0);
        // The pause lets the proxy read one piece before the next is sent. Without it TCP could
        // join them, and the splits inside a line or before the body would not be exercised.
        for (const auto& piece : c.pieces) {
            ASSERT_TRUE(send_all(client.get(), replace_all(piece, "{A}", authority)));
            pause_ms(100);
        }
        // Only the end of the reply is checked, as response heads have their own test below. The
        // size check matters because substr throws when its start lies past the end, as size() - 2
        // would for a reply of 0 or 1 bytes.
        std::string reply = recv_all(client.get(), 10000);
        EXPECT_EQ(reply.substr(reply.size() < 2 ? 0 : reply.size() - 2), "ok");
        // The reply can reach the client before the handler gets to served++, so the test waits
        // for the counter before it looks at the record.
        EXPECT_TRUE(wait_until([&] { return served.load() > served_before; }, 10000));
        EXPECT_TRUE(same_bytes(origin.received().substr(before.size()), with_via(expected)));
        // Dropped chunks count as relayed; the added line does not.
        EXPECT_EQ(dumped_counter(proxy, "total bytes tx+rx"), relayed_bytes(sent, response));
        EXPECT_EQ(stop_proxy(proxy), 0);
    }
}

namespace {

struct ResponseCase {
    std::string name;
    std::vector<std::string> pieces; // what the origin sends, with a pause after each
    std::string expected;            // what the client must receive
};

// A final head is expected to end with "Connection: close" as its last field, whatever the origin
// said there. The 100 is not final and gets none, and an answer with no status line has no head to
// change.
std::vector<ResponseCase> response_cases()
{
    // Again header-like text in a body, 44 bytes long, which must come through unfiltered.
    const std::string body = "\r\n\r\nConnection: keep-alive\r\n\nKeep-Alive: 1\r\n";
    // In the case sent in pieces, the cuts fall inside the version, inside a field name and twice
    // between CR and LF, so the proxy has to carry an unfinished line over from one read to the
    // next.
    return {
        {"keep-alive options dropped",
         {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5, "
          "max=100\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body},
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body},
        {"a head that arrives in pieces with pauses inside its lines",
         {"HTT", "P/1.1 200 O", "K\r", "\nConne", "ction: keep-",
          "alive\r\nContent-Length: 2\r\n\r", "\nok"},
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
        {"100 Continue passes, then the 204 is the final head",
         {"HTTP/1.1 100 Continue\r\n\r\n",
          "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n"},
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
        {"an answer without a status line passes unchanged",
         {"no status line\r\nConnection: keep-alive\r\n\r\n", "tail without LF"},
         "no status line\r\nConnection: keep-alive\r\n\r\ntail without LF"},
        {"bare LF head, body to the end of the stream",
         {"HTTP/1.0 200 OK\nProxy-Connection: keep-alive\n\n" + body},
         "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + body},
    };
}

} // namespace

// The same origin plays a different script for each case: the test stores the pieces first, then
// sends a request that makes the handler play them.
TEST(ConnectionOptions, ClientReceivesResponseHeadsWithConnectionClose)
{
    std::vector<std::string> pieces;
    // Guards pieces, which the test's thread replaces between cases and the handler reads.
    std::mutex pieces_mutex;
    Origin origin([&](int fd, Origin& self) {
        self.record(Origin::read_head(fd));
        // The script is copied under the lock and played after its release, so the lock is not
        // held during the sends and pauses.
        std::vector<std::string> script;
        {
            std::lock_guard<std::mutex> lock(pieces_mutex);
            script = pieces;
        }
        // The pauses keep the pieces apart on the wire. Returning afterwards ends the connection,
        // which is the only end of the body in the bare LF case.
        for (const auto& piece : script) {
            send_all(fd, piece);
            pause_ms(150);
        }
    });
    // The client's connection ends after this answer, so every final head
    // gets the close line.
    const std::string request = "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                "/r HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

    for (const auto& c : response_cases()) {
        SCOPED_TRACE(c.name);
        std::string sent;
        {
            // Stored before the client connects, so the handler cannot pick up the previous case's
            // script.
            std::lock_guard<std::mutex> lock(pieces_mutex);
            pieces = c.pieces;
        }
        for (const auto& piece : c.pieces)
            sent += piece;
        Proxy proxy = start_proxy();
        ProxyStopper stopper{proxy};
        Fd client(connect_loopback(proxy.port));
        ASSERT_GE(client.get(), 0);
        ASSERT_TRUE(send_all(client.get(), request));
        // Tells an answer that ended with the connection closed from one that merely stopped
        // coming before the time limit.
        bool eof = false;
        std::string got = read_to_eof(client.get(), 10000, eof);
        EXPECT_TRUE(eof);
        EXPECT_TRUE(same_bytes(got, with_via(c.expected)));
        // Counts what the origin sent, not what the client got: dropped option lines are included
        // and the added close line is not.
        EXPECT_EQ(dumped_counter(proxy, "total bytes tx+rx"), relayed_bytes(request, sent));
        EXPECT_EQ(stop_proxy(proxy), 0);
    }
}

// After a 101 both ends speak another protocol through the proxy: the
// upgrade request reaches the origin as sent, and every byte after the 101
// head passes unchanged both ways.
TEST(ConnectionOptions, UpgradeThen101ThenRawBytesBothWays)
{
    const std::string switching =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: chat\r\nConnection: Upgrade\r\n\r\n";
    // Built with an explicit length because the text holds a NUL, where a plain literal would
    // stop. The joined tail leaves the last bytes without a line end, so a proxy still waiting for
    // whole lines would hold them back.
    const std::string from_origin =
        std::string("\x81\x05hello\0\r\n\r\nConnection: keep-alive\r\n", 33) + "no LF";
    const std::string from_client =
        std::string("\x82\x04ping\0\r\n\r\nKeep-Alive: 1\r\n", 27) + "no LF";
    // Plain strings filled in by the handler; the test reads them after it has seen done become
    // true, which the handler sets last.
    std::string head;
    std::string echoed;
    std::atomic<bool> done{false};
    Origin origin([&](int fd, Origin&) {
        head = Origin::read_head(fd);
        // Head and raw bytes go out in one send, so the proxy has to stop parsing in the middle of
        // what it may get from a single read.
        send_all(fd, switching + from_origin);
        echoed = recv_at_least(fd, from_client.size());
        send_all(fd, "got " + echoed);
        done = true;
        // Keeps the origin's side open until the client hangs up or the time is over, so that the
        // origin does not end the exchange first.
        recv_all(fd, 5000);
    });
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};
    Fd client(connect_loopback(proxy.port));
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(
        send_all(client.get(),
                 "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                     "/chat HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: chat\r\n\r\n"));
    EXPECT_TRUE(
        same_bytes(recv_at_least(client.get(), with_via(switching).size() + from_origin.size()),
                   with_via(switching) + from_origin));
    ASSERT_TRUE(send_all(client.get(), from_client));
    EXPECT_TRUE(
        same_bytes(recv_at_least(client.get(), 4 + from_client.size()), "got " + from_client));
    EXPECT_TRUE(wait_until([&] { return done.load(); }, 5000));
    // The client wrote "Host: a", yet the origin's own address is expected, as with any other
    // request. Connection and Upgrade stay, since the origin needs them to switch.
    EXPECT_EQ(head,
              with_via("GET /chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                       "\r\nConnection: Upgrade\r\nUpgrade: chat\r\n\r\n"));
    EXPECT_TRUE(same_bytes(echoed, from_client));
    // Closes the client's end first, so the switched connection is not still held open by the
    // client when the proxy is told to stop.
    client.reset();
    EXPECT_EQ(stop_proxy(proxy), 0);
}

// An answer that is plainly not HTTP reaches the client at once, although
// no line of it has ended yet.
TEST(ConnectionOptions, AnswerThatIsNotHttpIsNotHeldBack)
{
    const std::string banner = "SSH-2.0-banner";
    Origin origin([&](int fd, Origin& self) {
        Origin::read_head(fd);
        send_all(fd, banner);
        // Goes on only once the client has answered the banner.
        self.record(recv_until(fd, "ack\n", 5000));
        send_all(fd, "\r\nbye");
    });
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};
    Fd client(connect_loopback(proxy.port));
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(send_all(client.get(), "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                           "/ssh HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The origin sends nothing more until it gets the ack or its 5 s wait runs out. This read
    // gives up after 3 s, so a proxy that waits for a line end fails here instead of being rescued
    // by the origin's later CRLF.
    EXPECT_EQ(recv_at_least(client.get(), banner.size(), 3000), banner);
    ASSERT_TRUE(send_all(client.get(), "ack\n"));
    bool eof = false;
    // The rest must follow the banner exactly, with no header line slipped in at the first CRLF.
    EXPECT_EQ(read_to_eof(client.get(), 10000, eof), "\r\nbye");
    EXPECT_TRUE(eof);
    EXPECT_EQ(stop_proxy(proxy), 0);
}

// ---- real programs nobody here wrote ---------------------------------------------

namespace {

// Two keep-alive http.server origins at the same port of 127.0.0.1 and
// 127.0.0.2, serving files of the same names whose contents name the
// origin: an answer from the wrong one shows in the body.
struct TwoOrigins {
    std::string dir_a = make_temp_dir();
    std::string dir_b = make_temp_dir();
    // Pointers, because the servers can start only in the constructor's body: the files must be
    // written first, and b needs the port a was given.
    std::unique_ptr<PythonServer> a;
    std::unique_ptr<PythonServer> b;

    TwoOrigins()
    {
        for (int k = 1; k <= 3; k++) {
            write_file(dir_a + "/k" + std::to_string(k) + ".txt",
                       "origin A file k" + std::to_string(k) + "\n");
            write_file(dir_b + "/k" + std::to_string(k) + ".txt",
                       "origin B file k" + std::to_string(k) + "\n");
        }
        a = std::make_unique<PythonServer>(dir_a, 0x7f000001, 0, "HTTP/1.1");
        // Port 0 lets the system choose for a, and b then takes the same number on 127.0.0.2. A
        // proxy that told origins apart by port alone would mix them up.
        b = std::make_unique<PythonServer>(dir_b, 0x7f000002, a->port(), "HTTP/1.1");
    }
    bool ready() const
    {
        return a->ready() && b->ready();
    }
    std::string url(bool on_a, int k) const
    {
        const PythonServer& s = on_a ? *a : *b;
        return "http://" + s.host() + ":" + std::to_string(s.port()) + "/k" + std::to_string(k) +
               ".txt";
    }
    // Must stay the same text as the constructor writes: body(false, 2) is "origin B file k2" and
    // a newline.
    static std::string body(bool on_a, int k)
    {
        return std::string("origin ") + (on_a ? "A" : "B") + " file k" + std::to_string(k) + "\n";
    }
};

std::string proxy_url(const Proxy& proxy)
{
    return "http://127.0.0.1:" + std::to_string(proxy.port);
}

} // namespace

// Six URLs in one curl run, changing origin at every step, so an origin connection wrongly reused
// for the next request shows up as the other letter in the output.
TEST(ConnectionOptions, CurlKeepAliveAcrossTwoHttpServerOrigins)
{
    if (find_on_path("curl").empty() || find_on_path("python3").empty())
        GTEST_SKIP() << "curl and python3 are needed";
    TwoOrigins origins;
    ASSERT_TRUE(origins.ready()) << "python3 -m http.server did not start";
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};
    // curl honours -q only as its first argument; there it keeps a user's curlrc from changing the
    // run. The -H line makes curl send the option that the proxy has to handle.
    std::vector<std::string> argv = {"curl",           "-q", "-sS",
                                     "--max-time",     "20", "-x",
                                     proxy_url(proxy), "-H", "Connection: keep-alive"};
    std::string expected;
    for (int k = 1; k <= 3; k++) {
        for (bool on_a : {true, false}) {
            argv.push_back(origins.url(on_a, k));
            expected += TwoOrigins::body(on_a, k);
        }
    }
    ProgramRun run = run_program(argv, {}, 30);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected) << run.err;
    EXPECT_EQ(stop_proxy(proxy), 0);
}

namespace {

// 77 when requests cannot be imported.  Prints one line per answer: the
// status and the body.
const char* const REQUESTS_SESSION = "import sys\n"
                                     "try:\n"
                                     "    import requests\n"
                                     "except ImportError:\n"
                                     "    sys.exit(77)\n"
                                     "proxy, urls = sys.argv[1], sys.argv[2:]\n"
                                     "s = requests.Session()\n"
                                     "s.trust_env = False\n"
                                     "s.proxies = {'http': proxy}\n"
                                     "for url in urls:\n"
                                     "    r = s.get(url, timeout=10)\n"
                                     "    sys.stdout.write('%d %s' % (r.status_code, r.text))\n";

} // namespace

// The same check with another client: twenty requests from one Session, which switches origin on
// each request.
TEST(ConnectionOptions, RequestsSessionAlternatingHosts)
{
    if (find_on_path("python3").empty())
        GTEST_SKIP() << "python3 is not installed";
    TwoOrigins origins;
    ASSERT_TRUE(origins.ready()) << "python3 -m http.server did not start";
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};
    std::vector<std::string> argv = {"python3", "-c", REQUESTS_SESSION, proxy_url(proxy)};
    std::string expected;
    for (int i = 0; i < 20; i++) {
        bool on_a = i % 2 == 0;
        // Pairs of requests ask both origins for the same file: i = 0 and 1 give k1, 2 and 3 give
        // k2, 4 and 5 give k3, and 6 starts again at k1. Only the body can then tell the origins
        // apart.
        int k = i / 2 % 3 + 1;
        argv.push_back(origins.url(on_a, k));
        // The script prints no separator of its own; the newline that ends each file keeps the
        // answers on separate lines.
        expected += "200 " + TwoOrigins::body(on_a, k);
    }
    ProgramRun run = run_program(argv, {}, 60);
    // Looked at before the other results, because 77 is the script's own sign that the module is
    // missing. That skips the test on a developer's machine but fails it where CI is set, so the
    // gap cannot go unnoticed there.
    if (run.status == 77) {
        if (getenv("CI") != nullptr)
            FAIL() << "CI is set but Python's requests is not installed (python3-requests)";
        GTEST_SKIP() << "Python's requests is not installed";
    }
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected) << run.err;
    EXPECT_EQ(stop_proxy(proxy), 0);
}

TEST(ConnectionOptions, WgetMirrorsASiteOf17Files)
{
    if (find_on_path("wget").empty() || find_on_path("python3").empty())
        GTEST_SKIP() << "wget and python3 are needed";
    // index.html links 8 pages, each page one leaf file: 17 files, two
    // levels of links below the index.
    std::string site = make_temp_dir();
    std::vector<std::pair<std::string, std::string>> files;
    std::string index = "<html><body>\n";
    for (int i = 1; i <= 8; i++) {
        std::string page = "page" + std::to_string(i) + ".html";
        std::string leaf = "leaf" + std::to_string(i) + ".txt";
        index += "<a href=\"" + page + "\">" + page + "</a>\n";
        files.push_back(
            {page, "<html><body><a href=\"" + leaf + "\">" + leaf + "</a></body></html>\n"});
        // Sizes differ from leaf to leaf, so swapped or cut bodies show: leaf 3 has 7 + 2100 + 1 =
        // 2108 bytes.
        files.push_back({leaf, "leaf " + std::to_string(i) + "\n" +
                                   std::string(static_cast<size_t>(i) * 700, 'x') + "\n"});
    }
    index += "</body></html>\n";
    // The index is listed too, which brings files to 1 + 8 + 8 = 17, the number the mirror must
    // hold.
    files.push_back({"index.html", index});
    for (const auto& [name, data] : files)
        write_file(site + "/" + name, data);
    PythonServer origin(site, 0x7f000001, 0, "HTTP/1.1");
    ASSERT_TRUE(origin.ready()) << "python3 -m http.server did not start";
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};

    std::string mirror = make_temp_dir();
    // Depth 2 is just enough: the index is level 0, pages 1, leaves 2. With -nH there is no folder
    // named after the host, so mirrored paths equal the names in files, and robots=off saves a
    // request for robots.txt, which the site does not have.
    ProgramRun run =
        run_program({"wget", "--no-config", "-q", "-r", "-l", "2", "-nH", "-e", "robots=off",
                     "--tries=1", "--timeout=10", "-P", mirror,
                     "http://127.0.0.1:" + std::to_string(origin.port()) + "/index.html"},
                    {{"http_proxy", proxy_url(proxy)}}, 60);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    // The count catches files that should not be there, and the comparison by name below catches
    // missing or altered ones.
    size_t mirrored = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mirror))
        if (entry.is_regular_file())
            mirrored++;
    EXPECT_EQ(mirrored, files.size()) << "the origin's log:\n" << origin.log();
    for (const auto& [name, data] : files)
        EXPECT_TRUE(same_bytes(read_file(mirror + "/" + name), data)) << name;
    EXPECT_EQ(stop_proxy(proxy), 0);
}
