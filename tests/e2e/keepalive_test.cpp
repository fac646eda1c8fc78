// Kept client connections against the built binary: requests pipelined to
// different origins answered in order, each from its own origin; every
// framing refusal answered with its 400 page and nothing at the origin;
// answers without a body, chunked answers with trailers, interim answers
// and a protocol switch on a connection that served requests before; the
// request line and Host an origin receives; and a real client fetching
// twenty URLs over one connection.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/bytes.hpp"
#include "support/dump.hpp"
#include "support/endpoints.hpp"
#include "support/guards.hpp"
#include "support/http_origin.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

// An origin that answers each request on a connection with a body naming
// itself and the target, and records each head (and body) it read.
Origin::Handler naming_origin(const std::string& name)
{
    // pending lives outside the loop because read_request may take in bytes of the next pipelined
    // request; they must still be there when the loop comes round.
    return [name](int fd, Origin& origin) {
        std::string pending;
        HttpRequest req;
        // One connection gets at most 50 answers. A test that sends more than that to one origin
        // must expect a second origin connection.
        for (int i = 0; i < 50 && read_request(fd, pending, req); i++) {
            // Recorded before the answer goes out, so a test that has seen the answer can count on
            // the request being in received().
            origin.record(req.head + req.body);
            std::string body = name + " " + req.target;
            // The length is taken from the body, so the reader finds the end without a close. Name
            // "A" and target "/0" give the body "A /0" and Content-Length: 4.
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body);
            if (req.wants_close)
                return;
        }
    };
}

std::string answer_naming(const std::string& body, const std::string& connection = "")
{
    return with_via("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                    (connection.empty() ? "" : "Connection: " + connection + "\r\n") + "\r\n") +
           body;
}

// The first line of each head an origin recorded, in order.
std::vector<std::string> request_lines(const std::string& received)
{
    // Works on heads recorded back to back. A recorded request body would be taken for the start
    // of the next request line, so this suits requests without a body.
    std::vector<std::string> lines;
    for (size_t at = 0; at < received.size();) {
        size_t end = received.find("\r\n", at);
        if (end == std::string::npos)
            break;
        // Stored before the end of the head is looked for, so a head that was cut short still
        // yields its request line.
        lines.push_back(received.substr(at, end - at));
        size_t head_end = received.find("\r\n\r\n", at);
        if (head_end == std::string::npos)
            break;
        // The 4 skips the CR LF CR LF itself, which puts at on the first byte of the next head, or
        // at the end of the string, where the loop stops.
        at = head_end + 4;
    }
    return lines;
}

} // namespace

// Three origins with different names and paths make a mix-up visible: a body sent by the wrong
// origin, or an answer out of turn, changes the one string the client's bytes are compared with.
TEST(KeepAlive, PipelinedRequestsToThreeOriginsAreAnsweredInOrderEachByItsOwn)
{
    Origin a(naming_origin("A"));
    Origin b(naming_origin("B"));
    Origin c(naming_origin("C"));
    const std::string access_log = make_temp_dir() + "/access.log";
    ProxyGuard guard({"-L", access_log});
    Fd client(connect_loopback(guard.proxy.port));
    ASSERT_GE(client.get(), 0);
    std::string requests;
    int ports[] = {a.port(), b.port(), c.port()};
    for (int i = 0; i < 3; i++) {
        std::string authority = "127.0.0.1:" + std::to_string(ports[i]);
        // The number in the path is the request's place in the pipeline. Only the last request
        // asks for a close, which is what lets read_to_eof below come to an end before its
        // timeout.
        requests += "GET http://" + authority + "/" + std::to_string(i) +
                    " HTTP/1.1\r\nHost: " + authority + "\r\n" +
                    (i == 2 ? "Connection: close\r\n" : "") + "\r\n";
    }
    // One send carries the three requests, so the client has read no answer when the later ones
    // leave.
    ASSERT_TRUE(send_all(client.get(), requests));

    // Comparing the whole stream also rules out stray bytes between answers. The Connection: close
    // line is expected on the third answer alone, as the first two leave the connection open.
    std::string want =
        answer_naming("A /0") + answer_naming("B /1") + answer_naming("C /2", "close");
    bool eof = false;
    EXPECT_EQ(read_to_eof(client.get(), 5000, eof), want);
    EXPECT_TRUE(eof) << "the connection stayed open after the answer to Connection: close";
    for (Origin* origin : {&a, &b, &c}) {
        EXPECT_EQ(origin->connections(), 1);
        EXPECT_EQ(request_lines(origin->received()).size(), 1u) << origin->received();
    }
    EXPECT_EQ(request_lines(a.received()), std::vector<std::string>{"GET /0 HTTP/1.1"});
    EXPECT_EQ(request_lines(b.received()), std::vector<std::string>{"GET /1 HTTP/1.1"});
    EXPECT_EQ(request_lines(c.received()), std::vector<std::string>{"GET /2 HTTP/1.1"});
    EXPECT_EQ(proxy_metric("127.0.0.1", guard.proxy.port, "requests"), 3);
    // One access-log line per request, in order, each with its own status.
    std::string log;
    // The log is written by another process and may lag behind the answers, hence the wait. The
    // lambda assigns log on each try, so the checks below see the content of the last read.
    EXPECT_TRUE(wait_until([&] { return count_of(log = read_file(access_log), "\n") >= 4; }, 5000));
    size_t first = log.find("/0 HTTP/1.1\" 200 ");
    size_t second = log.find("/1 HTTP/1.1\" 200 ");
    size_t third = log.find("/2 HTTP/1.1\" 200 ");
    // find gives npos, the largest size_t, for a line that is missing. If the first or second is
    // absent its comparison with the next one fails, and the last term covers the third, so the
    // whole holds only when all three were found in order.
    EXPECT_TRUE(first < second && second < third && third != std::string::npos) << log;
}

TEST(KeepAlive, ConnectionsNotKeptEndAfterTheirAnswerAndDropWhatFollows)
{
    // An origin whose answer has no length: it ends when the origin closes.
    Origin until_close([](int fd, Origin& origin) {
        origin.record(Origin::read_head(fd));
        send_all(fd, "HTTP/1.0 200 OK\r\n\r\nuntil close");
    });
    Origin other(naming_origin("O"));
    ProxyGuard guard;
    std::string authority = "127.0.0.1:" + std::to_string(until_close.port());
    std::string elsewhere = "127.0.0.1:" + std::to_string(other.port());
    {
        SCOPED_TRACE("a close-delimited answer ends a pipelined connection");
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_TRUE(send_all(client.get(), "GET http://" + authority +
                                               "/a HTTP/1.1\r\nHost: x\r\n\r\n"
                                               "GET http://" +
                                               elsewhere + "/b HTTP/1.1\r\nHost: x\r\n\r\n"));
        bool eof = false;
        EXPECT_EQ(read_to_eof(client.get(), 5000, eof),
                  with_via("HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n") + "until close");
        EXPECT_TRUE(eof);
        EXPECT_EQ(other.connections(), 0) << "a request after the connection's end went on";
    }
    {
        SCOPED_TRACE("an HTTP/1.0 client that asks to keep its connection");
        Fd client(connect_loopback(guard.proxy.port));
        for (const char* path : {"/1", "/2"}) {
            ASSERT_TRUE(send_all(client.get(), "GET http://" + elsewhere + path +
                                                   " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
            std::string body = std::string("O ") + path;
            std::string want =
                with_via("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: keep-alive\r\n\r\n") +
                body;
            EXPECT_EQ(recv_at_least(client.get(), want.size(), 5000), want);
        }
        // Without it, the connection ends after the answer.
        ASSERT_TRUE(send_all(client.get(), "GET http://" + elsewhere + "/3 HTTP/1.0\r\n\r\n"));
        bool eof = false;
        EXPECT_EQ(read_to_eof(client.get(), 5000, eof),
                  with_via("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n") +
                      "O /3");
        EXPECT_TRUE(eof);
    }
}

TEST(KeepAlive, AChunkFaultWhileTheBodyStreamsEndsBothWithThe400Page)
{
    std::atomic<bool> origin_ended{false};
    Origin origin([&](int fd, Origin& o) {
        o.record(recv_all(fd, 5000));
        origin_ended = true;
    });
    ProxyGuard guard;
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    Fd client(connect_loopback(guard.proxy.port));
    const std::string head = "POST http://" + authority +
                             "/up HTTP/1.1\r\nHost: x\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(send_all(client.get(), head + "5\r\nhello\r\n"));
    ASSERT_TRUE(wait_until([&] { return origin.connections() == 1; }, 5000));
    pause_ms(100);
    // The size line ends in a bare LF; the smuggled request after it must
    // go nowhere.
    ASSERT_TRUE(
        send_all(client.get(), "0\nGET http://" + authority + "/smuggled HTTP/1.1\r\n\r\n"));
    bool eof = false;
    EXPECT_EQ(read_to_eof(client.get(), 5000, eof),
              error_page(400, "Malformed request: chunk-size line not ended by CR LF!"));
    EXPECT_TRUE(eof);
    ASSERT_TRUE(wait_until([&] { return origin_ended.load(); }, 5000));
    // Every byte before the fault went on as it came; none after it.
    EXPECT_EQ(origin.received(), with_via("POST /up HTTP/1.1\r\nHost: " + authority +
                                          "\r\nTransfer-Encoding: chunked\r\n\r\n") +
                                     "5\r\nhello\r\n0");
    EXPECT_EQ(origin.connections(), 1);
}

namespace {

struct Refusal {
    const char* name;
    // A std::string and not a C string, because one case carries a NUL byte that would otherwise
    // cut it short.
    std::string request; // {A} is the origin's authority
    // nullptr means the test checks just the beginning of the page and leaves the cause open. The
    // closing "!" is added by the test.
    const char* cause;   // the page's message after "Malformed request: "
};

std::vector<Refusal> refusals()
{
    // get and post stop before the empty line so that a case can add its own fields. Each case
    // then has to end the head itself; chunked below has already done so and takes only body
    // bytes.
    const std::string get = "GET http://{A}/ HTTP/1.1\r\nHost: {A}\r\n";
    const std::string post = "POST http://{A}/ HTTP/1.1\r\nHost: {A}\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    // A complete request placed behind a faulty one. If the proxy misjudged where the first ends
    // and went on reading, this one would show up at the origin.
    const std::string smuggled = "GET http://{A}/smuggled HTTP/1.1\r\nHost: {A}\r\n\r\n";
    // In the first case both framings agree: "0\r\n\r\n" is five bytes and also a full empty
    // chunked body, so having both fields is the fault. 9223372036854775808 is 2^63, one past the
    // signed 64-bit range, and 17 hex digits starting with 1 make 2^64. The NUL literal is split
    // because "\02" would be read as one octal escape; its length is given as 12, six bytes before
    // the NUL, the NUL, the "2" and two CR LF, since the constructor would otherwise stop at the
    // NUL.
    return {
        {"both framings, a smuggled request after",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "both Transfer-Encoding and Content-Length"},
        {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n",
         "last transfer coding is not chunked"},
        {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n",
         "last transfer coding is not chunked"},
        {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         "chunked applied more than once"},
        {"Transfer-Encoding in HTTP/1.0",
         "POST http://{A}/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "Transfer-Encoding in a message that is not HTTP/1.1"},
        {"two Content-Length fields", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         "more than one Content-Length"},
        {"Content-Length list", post + "Content-Length: 5, 5\r\n\r\nhello", nullptr},
        {"Content-Length +5", post + "Content-Length: +5\r\n\r\nhello", nullptr},
        {"Content-Length 0x5", post + "Content-Length: 0x5\r\n\r\nhello", nullptr},
        {"empty Content-Length", post + "Content-Length: \r\n\r\n", nullptr},
        {"Content-Length past 63 bits", post + "Content-Length: 9223372036854775808\r\n\r\n",
         nullptr},
        {"blank before the colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
         "blank between field name and colon"},
        {"name that is no token", get + "Bad[name]: x\r\n\r\n", nullptr},
        {"folded field line", get + "X-A: 1\r\n  folded\r\n\r\n", "folded field line"},
        {"bare CR", get + "X-A: 1\r2\r\n\r\n", "bare CR in the head"},
        {"NUL",
         get + std::string("X-A: 1\0"
                           "2\r\n\r\n",
                           12),
         "NUL in the head"},
        {"chunk size 0x5", chunked + "0x5\r\nhello\r\n0\r\n\r\n", "bad chunk size"},
        {"chunk size -1", chunked + "-1\r\n\r\n", "bad chunk size"},
        {"17 hex digits", chunked + "10000000000000000\r\n", "bad chunk size"},
        {"LF-only chunk line, a smuggled request after",
         chunked + "5\nhello\r\n0\r\n\r\n" + smuggled, "chunk-size line not ended by CR LF"},
        {"no CR LF after the chunk data", chunked + "5\r\nhelloX\r\n0\r\n\r\n",
         "chunk data not followed by CR LF"},
    };
}

} // namespace

TEST(KeepAlive, EveryAmbiguousRequestGetsThe400PageAndNothingReachesTheOrigin)
{
    Origin origin(naming_origin("O"));
    ProxyGuard guard;
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    // One origin and one proxy serve the whole table, so the counts after the loop are sums over
    // the cases. The client connection is new each time because a refusal ends it.
    for (const Refusal& r : refusals()) {
        SCOPED_TRACE(r.name);
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_GE(client.get(), 0);
        ASSERT_TRUE(send_all(client.get(), replace_all(r.request, "{A}", authority)));
        bool eof = false;
        std::string reply = read_to_eof(client.get(), 5000, eof);
        EXPECT_TRUE(eof);
        // 32 is the length of "HTTP/1.0 400 Malformed request: ", so cases without a cause are
        // compared up to where the cause would begin.
        if (r.cause != nullptr)
            EXPECT_EQ(reply, error_page(400, std::string("Malformed request: ") + r.cause + "!"));
        else
            EXPECT_EQ(reply.substr(0, 32), "HTTP/1.0 400 Malformed request: ") << reply;
    }
    // A connection opened late would be missed without this pause, and the zero below would prove
    // little.
    pause_ms(100);
    EXPECT_EQ(origin.connections(), 0) << origin.received();
    // One refusal per case: a higher figure would mean that something behind a faulty request had
    // been parsed and refused as well.
    EXPECT_EQ(proxy_metric("127.0.0.1", guard.proxy.port, "refused_framing"),
              static_cast<long>(refusals().size()));
    EXPECT_EQ(proxy_metric("127.0.0.1", guard.proxy.port, "opens"), 0);
}

// Request lines an origin might split or read otherwise than the proxy
// did: each gets its page and a close, and no origin hears of any.
TEST(KeepAlive, EveryMalformedRequestLineGetsItsPageAndNothingReachesAnyOrigin)
{
    Origin origin(naming_origin("O"));
    ProxyGuard guard;
    const std::string a = "127.0.0.1:" + std::to_string(origin.port());
    struct Case {
        std::string line;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"GET http://" + a + "/a b HTTP/1.1", 400,
         "Malformed request: blank in the request target!"},
        {"GET http://" + a + "/x HTTP/2.0", 505, "HTTP Version Not Supported"},
        {"GET http://" + a + "/x HTTP/3.0", 505, "HTTP Version Not Supported"},
        {"GET http://" + a + "/x HTTP/1.1 extra", 400,
         "Malformed request: text after the HTTP version!"},
        {"GET http://" + a + "/x FOO", 400, "Malformed request: malformed HTTP version!"},
        {"GET http://" + a + "x/ HTTP/1.1", 400,
         "Malformed request: bad port in the request target!"},
        {"GET http://127.0.0.1:+" + std::to_string(origin.port()) + "/ HTTP/1.1", 400,
         "Malformed request: bad port in the request target!"},
        {"GET http://127.0.0.1:\t" + std::to_string(origin.port()) + "/ HTTP/1.1", 400,
         "Malformed request: tab in the request line!"},
        {"GET http://127.0.0.1::" + std::to_string(origin.port()) + "/ HTTP/1.1", 400,
         "Malformed request: bad port in the request target!"},
        {"GET ftp://" + a + "/x?http://" + a + " HTTP/1.0", 400,
         "Unintelligible request! (type b)"},
        {"GET  http://" + a + "/ HTTP/1.1", 400,
         "Malformed request: two blanks in a row in the request line!"},
        {"GET http://" + a + "/ HTTP/1.1 ", 400,
         "Malformed request: blank after the HTTP version!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_GE(client.get(), 0);
        ASSERT_TRUE(send_all(client.get(), c.line + "\r\nHost: " + a + "\r\n\r\n"));
        bool eof = false;
        EXPECT_EQ(read_to_eof(client.get(), 5000, eof), error_page(c.status, c.message));
        EXPECT_TRUE(eof);
    }
    pause_ms(100);
    EXPECT_EQ(origin.connections(), 0) << origin.received();
    EXPECT_EQ(proxy_metric("127.0.0.1", guard.proxy.port, "refused_framing"),
              static_cast<long>(std::size(cases)));
    EXPECT_EQ(proxy_metric("127.0.0.1", guard.proxy.port, "opens"), 0);
}

// The authority ends at "#": the request goes to the host before it, with
// the fragment left behind, never to the one after an "@" in it.
TEST(KeepAlive, FragmentEndsTheAuthority)
{
    Origin first(naming_origin("first"));
    Origin second(naming_origin("second"));
    ProxyGuard guard;
    const std::string a = "127.0.0.1:" + std::to_string(first.port());
    const std::string b = "127.0.0.1:" + std::to_string(second.port());
    Fd client(connect_loopback(guard.proxy.port));
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(send_all(client.get(), "GET http://" + a + "#@" + b + "/x HTTP/1.1\r\nHost: " + b +
                                           "\r\nConnection: close\r\n\r\n"));
    bool eof = false;
    std::string reply = read_to_eof(client.get(), 5000, eof);
    EXPECT_NE(reply.find("\r\n\r\nfirst /"), std::string::npos) << reply;
    EXPECT_EQ(second.connections(), 0);
    EXPECT_TRUE(first.received().starts_with("GET / HTTP/1.1\r\nHost: " + a + "\r\n"))
        << first.received();
}

TEST(KeepAlive, HeadTooLargeGets431AndTooManyFieldsToo)
{
    Origin origin(naming_origin("O"));
    ProxyGuard guard;
    std::string start = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n";
    std::string many;
    // The 101 fields come to 900 bytes together, far less than the 70000 of the other head, so
    // their number and not their size has to bring the refusal.
    for (int i = 0; i < 101; i++)
        many += "X-" + std::to_string(i) + ": v\r\n";
    for (const std::string& head :
         {start + "X-Big: " + std::string(70000, 'b') + "\r\n\r\n", start + many + "\r\n"}) {
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_TRUE(send_all(client.get(), head));
        bool eof = false;
        EXPECT_EQ(read_to_eof(client.get(), 5000, eof),
                  error_page(431, "Request Header Fields Too Large"));
        EXPECT_TRUE(eof);
    }
    // Both heads were turned down before any origin was contacted.
    EXPECT_EQ(origin.connections(), 0);
}

namespace {

// An origin that answers by the request's target with a fixed answer.
Origin::Handler scripted_origin()
{
    // Serves one request and returns, so each request a test sends here costs a new origin
    // connection; the test below counts on that.
    return [](int fd, Origin& origin) {
        std::string pending;
        HttpRequest req;
        if (!read_request(fd, pending, req))
            return;
        origin.record(req.head + req.body);
        // /head announces 1000 bytes and sends none, which is right only for a HEAD request; a GET
        // for it would leave the reader waiting. /chunked carries an extension and a trailer to
        // show whether they survive the proxy, and /upload returns the request body so that the
        // client can check it arrived whole.
        if (req.target == "/head")
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        else if (req.target == "/204")
            send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
        else if (req.target == "/304")
            send_all(fd, "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n");
        else if (req.target == "/chunked")
            send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                         "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n");
        else if (req.target == "/upload")
            send_all(fd, "HTTP/1.1 201 Created\r\nContent-Length: " +
                             std::to_string(req.body.size()) + "\r\n\r\n" + req.body);
        else
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    };
}

} // namespace

TEST(KeepAlive, AnswersWithoutBodiesChunkedAnswersAndContinueKeepTheConnection)
{
    Origin origin(scripted_origin());
    ProxyGuard guard;
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    Fd client(connect_loopback(guard.proxy.port));
    ASSERT_GE(client.get(), 0);
    auto ask = [&](const std::string& method, const std::string& path, const std::string& want) {
        SCOPED_TRACE(method + " " + path);
        ASSERT_TRUE(send_all(client.get(), method + " http://" + authority + path +
                                               " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
        std::string sent_on = with_via(want);
        EXPECT_EQ(recv_at_least(client.get(), sent_on.size(), 5000), sent_on);
        pause_ms(50);
        EXPECT_EQ(read_now(client.get()), "") << "bytes past the answer";
    };
    ask("HEAD", "/head", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    ask("GET", "/204", "HTTP/1.1 204 No Content\r\n\r\n");
    ask("GET", "/304", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n");
    // The Trailer field is hop-by-hop; the chunks and the trailer pass as
    // they came.
    ask("GET", "/chunked",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n");

    // 100-continue: the interim answer comes before the body is sent.
    ASSERT_TRUE(send_all(client.get(), "PUT http://" + authority +
                                           "/upload HTTP/1.1\r\nHost: " + authority +
                                           "\r\nExpect: 100-continue\r\n"
                                           "Content-Length: 11\r\n\r\n"));
    EXPECT_EQ(recv_until(client.get(), "\r\n\r\n", 5000),
              with_via("HTTP/1.1 100 Continue\r\n\r\n"));
    ASSERT_TRUE(send_all(client.get(), "hello there"));
    std::string created =
        with_via("HTTP/1.1 201 Created\r\nContent-Length: 11\r\n\r\n") + "hello there";
    EXPECT_EQ(recv_at_least(client.get(), created.size(), 5000), created);

    ask("GET", "/last", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(origin.connections(), 6) << "one origin connection per request";
    client.reset();
    pause_ms(100);
    std::string page = ask_proxy("127.0.0.1", guard.proxy.port, "http://quillmere.stats/metrics");
    EXPECT_NE(page.find("\nquillmere_client_requests_per_connection_sum 6\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("\nquillmere_client_requests_per_connection_count 1\n"), std::string::npos);
}

namespace {

// Answers GETs, and an upgrade request with 101 and then an echo of every
// byte, in capitals.
Origin::Handler upgrading_origin()
{
    return [](int fd, Origin& origin) {
        std::string pending;
        HttpRequest req;
        if (!read_request(fd, pending, req))
            return;
        origin.record(req.head);
        // The value is lowered first, so "Chat" would switch too. A request without the field gets
        // the plain answer, and its connection ends.
        if (lower(header_value(req.head, "upgrade")) != "chat") {
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            return;
        }
        // pending holds bytes that came in behind the request head. They already belong to the new
        // protocol and go back with the 101, unchanged, while later bytes are echoed in capitals.
        send_all(
            fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: chat\r\n\r\n" +
                    pending);
        for (;;) {
            // An empty result means the peer closed or sent nothing for 5 seconds; either way the
            // echo ends.
            std::string got = recv_at_least(fd, 1, 5000);
            if (got.empty())
                return;
            for (char& ch : got)
                ch = static_cast<char>(toupper(ch));
            send_all(fd, got);
        }
    };
}

} // namespace

TEST(KeepAlive, UpgradeAfterTwoRequestsOnTheSameConnection)
{
    Origin origin(upgrading_origin());
    ProxyGuard guard;
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    Fd client(connect_loopback(guard.proxy.port));
    const std::string ok = with_via("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n") + "ok";
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(send_all(client.get(), "GET http://" + authority + "/" + std::to_string(i) +
                                               " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
        EXPECT_EQ(recv_at_least(client.get(), ok.size(), 5000), ok);
    }
    ASSERT_TRUE(send_all(client.get(), "GET http://" + authority +
                                           "/chat HTTP/1.1\r\nHost: " + authority +
                                           "\r\nConnection: Upgrade\r\nUpgrade: chat\r\n\r\n"));
    std::string switched = with_via(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: chat\r\n\r\n");
    EXPECT_EQ(recv_at_least(client.get(), switched.size(), 5000), switched);
    // Bytes that look like a request are the new protocol's now.
    const std::string raw = "GET http://elsewhere/ HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(send_all(client.get(), raw));
    std::string upper = raw;
    for (char& ch : upper)
        ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(recv_at_least(client.get(), upper.size(), 5000), upper);
    EXPECT_EQ(origin.connections(), 3);
}

// A 101 the request did not ask for, or to a protocol it did not offer,
// would make the client's connection a raw stream to that origin: its
// next requests, credentials and all, would reach it unread.  The client
// gets the 502 page instead, both connections close, and the request that
// follows never reaches the origin.
TEST(KeepAlive, SwitchNotOfferedGets502AndEndsBothConnections)
{
    struct Case {
        const char* name;
        std::string fields;
        std::string cause;
    };
    const Case cases[] = {
        {"no upgrade asked for", "", "a switch of protocols not asked for"},
        {"Upgrade without Connection naming it", "Upgrade: chat\r\n",
         "a switch of protocols not asked for"},
        {"another protocol offered", "Connection: Upgrade\r\nUpgrade: websocket\r\n",
         "a switch to a protocol not offered"},
    };
    std::atomic<bool> origin_saw_end{false};
    Origin origin([&](int fd, Origin& o) {
        o.record(Origin::read_head(fd));
        send_all(
            fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: chat\r\n\r\n");
        bool eof = false;
        o.record(read_to_eof(fd, 5000, eof));
        origin_saw_end = eof;
    });
    ProxyGuard guard;
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        origin_saw_end = false;
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_TRUE(send_all(client.get(), "GET http://" + authority + "/first HTTP/1.1\r\nHost: " +
                                               authority + "\r\n" + c.fields + "\r\n"));
        bool eof = false;
        std::string answer = read_to_eof(client.get(), 5000, eof);
        EXPECT_TRUE(eof);
        EXPECT_EQ(answer, error_page(502, "Bad answer from the origin: " + c.cause + "!"));
        // What the client sends next is no request of that origin's.
        send_all(client.get(), "GET http://" + authority + "/second HTTP/1.1\r\nHost: " +
                                   authority + "\r\nProxy-Authorization: Basic c2VjcmV0\r\n\r\n");
        EXPECT_TRUE(wait_until([&] { return origin_saw_end.load(); }, 5000));
    }
    EXPECT_EQ(origin.received().find("/second"), std::string::npos) << origin.received();
    EXPECT_EQ(origin.received().find("Proxy-Authorization"), std::string::npos);
    EXPECT_EQ(origin.connections(), 3);
}

// An origin that answers a POST before its body has come whole (a 413
// with Content-Length: 0) has not read the rest of it: the connection is
// closed, never pooled, so the next request never lands behind the body's
// unsent bytes on a connection whose framing is lost.
TEST(KeepAlive, AnAnswerBeforeTheBodyEndsClosesTheOriginConnection)
{
    std::atomic<bool> reused{false};
    Origin origin([&](int fd, Origin&) {
        std::string head = Origin::read_head(fd);
        if (head.rfind("POST ", 0) == 0) {
            send_all(fd, "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\n\r\n");
            bool eof = false;
            if (read_to_eof(fd, 3000, eof).find("GET ") != std::string::npos)
                reused = true;
            return;
        }
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    ProxyGuard guard;
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    {
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_TRUE(send_all(client.get(), "POST http://" + authority +
                                               "/up HTTP/1.1\r\nHost: " + authority +
                                               "\r\nContent-Length: 1000\r\n\r\n0123456789"));
        std::string answer = recv_until(client.get(), "\r\n\r\n", 5000);
        EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
    }
    Fd client(connect_loopback(guard.proxy.port));
    ASSERT_TRUE(send_all(client.get(), "GET http://" + authority +
                                           "/next HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    std::string answer = recv_until(client.get(), "ok", 5000);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_FALSE(reused) << "the next request went on the connection the body left unfinished";
    EXPECT_EQ(origin.connections(), 2);
}

// A pooled connection that its origin closes without answering may have
// been closed as idle, and a request without a body is sent again on a
// fresh one.  A GET with a body is not: the page says the origin did not
// answer, and the request is never sent again (and never without its body).
TEST(KeepAlive, AGetWithABodyIsNeverSentAgain)
{
    Origin origin([](int fd, Origin& o) {
        std::string pending;
        HttpRequest req;
        if (!read_request(fd, pending, req))
            return;
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // The next request, its body read, is closed on unanswered.
        if (read_request(fd, pending, req))
            o.record(req.head + req.body);
    });
    ProxyGuard guard;
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    Fd client(connect_loopback(guard.proxy.port));
    ASSERT_TRUE(send_all(client.get(), "GET http://" + authority +
                                           "/one HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    ASSERT_NE(recv_until(client.get(), "ok", 5000).find("ok"), std::string::npos);
    ASSERT_TRUE(send_all(client.get(), "GET http://" + authority + "/two HTTP/1.1\r\nHost: " +
                                           authority + "\r\nContent-Length: 5\r\n\r\nhello"));
    bool eof = false;
    std::string answer = read_to_eof(client.get(), 5000, eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(answer, error_page(502, "No answer from " + authority + ": connection closed!"));
    EXPECT_NE(origin.received().find("hello"), std::string::npos) << "the body went with it";
    EXPECT_EQ(origin.connections(), 1) << "the request was sent again";
}

namespace {

// {A} is replaced in request and host before use, whereas line is compared as it stands.
struct TargetCase {
    const char* name;
    std::string request; // {A} is 127.0.0.1:port, {P} the port
    std::string line;    // what the origin gets as its request line
    std::string host;    // and as its Host
};

// The request line and the Host field of the head an origin recorded.
std::string first_line_of(const std::string& head)
{
    // Without a CR LF find gives npos and the whole text comes back, so an empty record yields an
    // empty line and the comparison fails cleanly.
    return head.substr(0, head.find("\r\n"));
}

} // namespace

TEST(KeepAlive, OriginGetsTheTargetInOriginFormAndTheUrlsAuthorityAsHost)
{
    Origin origin(naming_origin("O"));
    ProxyGuard guard;
    std::string port = std::to_string(origin.port());
    const std::vector<TargetCase> cases = {
        {"empty path", "GET http://{A} HTTP/1.1\r\nHost: {A}\r\n\r\n", "GET / HTTP/1.1", "{A}"},
        {"query without a path", "GET http://{A}?next=/home HTTP/1.1\r\nHost: {A}\r\n\r\n",
         "GET /?next=/home HTTP/1.1", "{A}"},
        {"userinfo", "GET http://user:pw@{A}/x HTTP/1.1\r\nHost: {A}\r\n\r\n", "GET /x HTTP/1.1",
         "{A}"},
        {"Host naming another site", "GET http://{A}/y HTTP/1.1\r\nHost: other.example\r\n\r\n",
         "GET /y HTTP/1.1", "{A}"},
        {"no Host", "GET http://{A}/z HTTP/1.0\r\n\r\n", "GET /z HTTP/1.0", "{A}"},
        {"Proxy-Authorization",
         "GET http://{A}/p HTTP/1.1\r\nHost: {A}\r\n"
         "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n",
         "GET /p HTTP/1.1", "{A}"},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = origin.received();
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_TRUE(send_all(client.get(), replace_all(c.request, "{A}", "127.0.0.1:" + port)));
        std::string reply = recv_until(client.get(), "\r\n\r\n", 5000);
        EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
        client.reset();
        pause_ms(50);
        std::string head = origin.received().substr(before.size());
        EXPECT_EQ(first_line_of(head), c.line);
        EXPECT_EQ(header_value(head, "host"), replace_all(c.host, "{A}", "127.0.0.1:" + port));
        EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
        EXPECT_EQ(head.find("user"), std::string::npos) << head;
        // The origin is asked to keep the connection: an HTTP/1.0 request
        // says so just before the Via line, an HTTP/1.1 one needs nothing.
        bool old = c.line.find("HTTP/1.0") != std::string::npos;
        EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
        EXPECT_EQ(head.find("Connection: keep-alive\r\n"),
                  old ? head.size() - 26 - via_line().size() : std::string::npos)
            << head;
    }

    if (!ipv6_loopback_available())
        return;
    Origin v6("::1", naming_origin("V6"));
    ASSERT_TRUE(v6.ready());
    std::string authority = "[::1]:" + std::to_string(v6.port());
    Fd client(connect_loopback(guard.proxy.port));
    ASSERT_TRUE(
        send_all(client.get(), "GET http://" + authority + "/six HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(recv_until(client.get(), "\r\n\r\n", 5000).substr(0, 15), "HTTP/1.1 200 OK");
    client.reset();
    pause_ms(50);
    EXPECT_EQ(first_line_of(v6.received()), "GET /six HTTP/1.1");
    EXPECT_EQ(header_value(v6.received(), "host"), authority);
}

TEST(KeepAlive, CurlFetchesTwentyUrlsFromTwoOriginsOverOneConnection)
{
    REQUIRE_PROGRAM(find_on_path("curl"), "curl", "curl");
    Origin a(naming_origin("A"));
    Origin b(naming_origin("B"));
    ProxyGuard guard;
    // -q has to be the first argument for curl to skip its configuration file, which might
    // otherwise change the run. -sS hides the progress meter but keeps error messages for run.err.
    std::vector<std::string> argv = {"curl",
                                     "-q",
                                     "-sS",
                                     "--max-time",
                                     "20",
                                     "-x",
                                     "http://127.0.0.1:" + std::to_string(guard.proxy.port)};
    std::string want;
    // Even numbers go to A and odd ones to B, so the origin changes with every request. The bodies
    // have no line ends, and the output is one string starting "A /0B /1A /2".
    for (int i = 0; i < 20; i++) {
        int port = i % 2 == 0 ? a.port() : b.port();
        argv.push_back(url_of("127.0.0.1", port, std::to_string(i)));
        want += std::string(i % 2 == 0 ? "A" : "B") + " /" + std::to_string(i);
    }
    ProgramRun run = run_program(argv, {}, 30);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, want);
    // Each origin's connection is kept and used for its next request.
    EXPECT_EQ(a.connections(), 1);
    EXPECT_EQ(b.connections(), 1);
    pause_ms(100);
    std::string page = ask_proxy("127.0.0.1", guard.proxy.port, "http://quillmere.stats/metrics");
    // Of the 20 requests the first to each origin opens its connection, and the other 18 reuse
    // one.
    EXPECT_EQ(metric_value(page, "origin_reused"), 18) << page;
    EXPECT_NE(page.find("\nquillmere_client_requests_per_connection_sum 20\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("\nquillmere_client_requests_per_connection_count 1\n"), std::string::npos);
}

TEST(KeepAlive, OwnPagesKeepTheConnectionAsHttp11WithALength)
{
    ProxyGuard guard;
    Fd client(connect_loopback(guard.proxy.port));
    ASSERT_TRUE(send_all(client.get(), "GET http://quillmere.stats/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The connection stays open after the page, so the read has to stop at the page's last bytes
    // and not at the end of the stream.
    std::string page = recv_until(client.get(), "</html>\r\n", 5000);
    EXPECT_EQ(page.substr(0, 17), "HTTP/1.1 200 OK\r\n") << page;
    size_t head_end = page.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << page;
    ASSERT_NE(page.find("\r\nContent-Length: "), std::string::npos) << page;
    // 16 is the length of "Content-Length: ". The ASSERT before it matters: with no such field,
    // npos + 16 would wrap round to 15 and the number would be read from the status line.
    long length = strtol(page.c_str() + page.find("Content-Length: ") + 16, nullptr, 10);
    // The 4 takes off the empty line's CR LF CR LF, which leaves the number of body bytes actually
    // received.
    EXPECT_EQ(page.size() - head_end - 4, static_cast<size_t>(length)) << page;

    // HEAD gets the page's head alone.
    ASSERT_TRUE(
        send_all(client.get(), "HEAD http://quillmere.stats/metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head = recv_until(client.get(), "\r\n\r\n", 5000);
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << head;
    pause_ms(50);
    // A body sent after a HEAD answer would be waiting here, and would also be mistaken for the
    // start of the next answer.
    EXPECT_EQ(read_now(client.get()), "");
    // A 502 page closes it, and is the page as it always was.
    int nobody = free_port();
    // Sent on the same socket as the two requests before, so it also proves that both of those
    // left the connection open.
    ASSERT_TRUE(send_all(client.get(), "GET http://127.0.0.1:" + std::to_string(nobody) +
                                           "/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool eof = false;
    EXPECT_EQ(read_to_eof(client.get(), 5000, eof),
              error_page(502, "Unable to connect to 127.0.0.1:" + std::to_string(nobody) +
                                  ": connection refused!"));
    EXPECT_TRUE(eof);
}

TEST(KeepAlive, FaultyAnswersNeverLeaveAConnectionOpen)
{
    struct Case {
        const char* name;
        std::string answer; // what the origin sends before it closes
        std::string reply;  // what the client gets before its connection ends
    };
    const std::string big(70 * 1024, 'b');
    const std::vector<Case> cases = {
        // Framed two ways: nothing of it can be passed on as it claims.
        {"both framings",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabcdef",
         error_page(502, "Bad answer from the origin: both Transfer-Encoding and Content-Length!")},
        {"a list for a length", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabc",
         error_page(502, "Bad answer from the origin: Content-Length holds a list!")},
        {"head over 64 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\n\r\n",
         error_page(502, "Bad answer from the origin: head too large!")},
        {"folded field line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 0\r\n\r\n",
         error_page(502, "Bad answer from the origin: folded field line!")},
        // The chunks before the fault go on; nothing after it does.
        {"bad chunk mid-body",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\nmore\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
        {"cut short before its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Origin origin(reply_with(c.answer));
        ProxyGuard guard;
        Fd client(connect_loopback(guard.proxy.port));
        // An HTTP/1.1 client that would keep its connection, with a
        // request after this one that must never be served.
        ASSERT_TRUE(
            send_all(client.get(), "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                       "/ HTTP/1.1\r\nHost: x\r\n\r\nGET http://127.0.0.1:" +
                                       std::to_string(origin.port()) + "/next HTTP/1.1\r\n\r\n"));
        bool eof = false;
        EXPECT_EQ(read_to_eof(client.get(), 5000, eof),
                  c.reply.starts_with("HTTP/1.0 502") ? c.reply : with_via(c.reply));
        EXPECT_TRUE(eof) << "the client's connection stayed open";
        EXPECT_EQ(origin.connections(), 1);
    }
}

// A kept connection gets its answers as fast as the origin gives them: a
// head and its body go out in separate writes, and neither may wait for
// the client's delayed acknowledgement of the other (40 ms each time).
TEST(KeepAlive, RequestsOnAKeptConnectionDoNotWaitForAcknowledgements)
{
    // naming_origin leaves a connection after 50 requests, so the 60 below cannot all share one
    // origin connection; the client's own connection has to outlast that change.
    Origin origin(naming_origin("O"));
    ProxyGuard guard;
    Fd client(connect_loopback(guard.proxy.port));
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    auto start = std::chrono::steady_clock::now();
    // Each request waits for the answer to the one before, so any delay adds up 60 times.
    for (int i = 0; i < 60; i++) {
        std::string path = "/" + std::to_string(i);
        ASSERT_TRUE(send_all(client.get(),
                             "GET http://" + authority + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string want = answer_naming("O " + path);
        ASSERT_EQ(recv_at_least(client.get(), want.size(), 5000), want);
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // A single 40 ms wait per request would come to 2400 ms, well over the limit, while 1500 ms
    // still leaves 25 ms for each exchange on a slow machine.
    EXPECT_LT(took.count(), 1500) << "60 requests took " << took.count() << " ms";
}
