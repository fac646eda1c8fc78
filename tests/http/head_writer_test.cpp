// The heads sent on: the request line and Host an origin gets for each
// target, the fields left out in both directions, and the bounded output.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conn/buffer.hpp"
#include "http/head_writer.hpp"
#include "http/message_head.hpp"

namespace {

// A request head as the relay holds it: parsed, and its request line
// copied NUL-terminated for parse_request_line.
struct Request {
    std::string bytes;
    std::string line;
    std::unique_ptr<MessageHead> head = std::make_unique<MessageHead>();
    ParsedRequest parsed = {};
};

std::unique_ptr<Request> parse_request(const std::string& bytes)
{
    auto r = std::make_unique<Request>();
    r->bytes = bytes;
    HeadScan scan = head_scan_start();
    EXPECT_EQ(parse_head(r->bytes.data(), r->bytes.size(), MESSAGE_REQUEST, scan, *r->head),
              HEAD_COMPLETE);
    r->line = std::string(r->head->start_line);
    r->parsed = parse_request_line(r->line.c_str());
    return r;
}

std::string origin_head(const std::string& bytes, std::string_view connection = "close")
{
    auto r = parse_request(bytes);
    EXPECT_EQ(r->parsed.verdict, REQUEST_OK);
    std::vector<char> out(HEAD_MAX_BYTES + 1024);
    long n = write_request_head(*r->head, r->parsed, connection, out.data(), out.size());
    EXPECT_GE(n, 0);
    return n < 0 ? "" : std::string(out.data(), static_cast<size_t>(n));
}

std::string client_head(const std::string& bytes, std::string_view connection)
{
    std::string kept = bytes;
    auto head = std::make_unique<MessageHead>();
    HeadScan scan = head_scan_start();
    EXPECT_EQ(parse_head(kept.data(), kept.size(), MESSAGE_RESPONSE, scan, *head), HEAD_COMPLETE);
    std::vector<char> out(HEAD_MAX_BYTES + 1024);
    long n = write_response_head(*head, connection, out.data(), out.size());
    EXPECT_GE(n, 0);
    return n < 0 ? "" : std::string(out.data(), static_cast<size_t>(n));
}

} // namespace

TEST(HeadWriter, TargetAndHostAtTheOrigin)
{
    struct Case {
        const char* name;
        std::string sent;
        std::string at_origin;
    };
    const std::vector<Case> cases = {
        {"path and query", "GET http://a.test/p?q=1 HTTP/1.1\r\nHost: a.test\r\n\r\n",
         "GET /p?q=1 HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
        {"empty path", "GET http://a.test HTTP/1.1\r\nHost: a.test\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
        {"query without a path",
         "GET http://a.test:8004?next=/home HTTP/1.1\r\nHost: a.test:8004\r\n\r\n",
         "GET /?next=/home HTTP/1.1\r\nHost: a.test:8004\r\nConnection: close\r\n\r\n"},
        {"user part", "GET http://user:pw@a.test/ HTTP/1.1\r\nHost: user:pw@a.test\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
        {"Host naming another site",
         "GET http://a.test/x HTTP/1.1\r\nHost: b.test\r\nAccept: */*\r\n\r\n",
         "GET /x HTTP/1.1\r\nHost: a.test\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"two Host fields become one",
         "GET http://a.test/ HTTP/1.1\r\nHost: b.test\r\nhost: c.test\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
        {"no Host, HTTP/1.0 kept", "GET http://a.test/x HTTP/1.0\r\nAccept: */*\r\n\r\n",
         "GET /x HTTP/1.0\r\nHost: a.test\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"IPv6 literal with a port", "GET http://[::1]:8080/v6 HTTP/1.1\r\nHost: x\r\n\r\n",
         "GET /v6 HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\n"},
        {"IPv6 literal, port 80 left out", "GET http://[fe80::1]:80/ HTTP/1.1\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: [fe80::1]\r\nConnection: close\r\n\r\n"},
        {"port 80 left out", "GET http://a.test:80/ HTTP/1.1\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
        {"host keeps its case", "GET HTTP://A.Test/ HTTP/1.1\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: A.Test\r\nConnection: close\r\n\r\n"},
        {"Proxy-Authorization dropped, Authorization kept",
         "GET http://a.test/ HTTP/1.1\r\nProxy-Authorization: Basic dTpz\r\nAuthorization: Basic "
         "eDp5\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a.test\r\nAuthorization: Basic eDp5\r\nConnection: "
         "close\r\n\r\n"},
        {"bare LF heads go on with CR LF",
         "POST http://a.test/f HTTP/1.1\nContent-Length: 2\nX:  padded \n\n",
         "POST /f HTTP/1.1\r\nHost: a.test\r\nContent-Length: 2\r\nX: padded\r\nConnection: "
         "close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(origin_head(c.sent), c.at_origin);
    }
}

TEST(HeadWriter, HopByHopFieldsStayBehind)
{
    const std::string sent =
        "POST http://a.test/ HTTP/1.1\r\nConnection: keep-alive, X-Private, content-length\r\n"
        "X-Private: secret\r\nKeep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\n"
        "TE: trailers\r\nTrailer: X-Sum\r\nUpgrade: h2c\r\nContent-Length: 3\r\n"
        "Connection: x-other\r\nX-Other: 1\r\nX-Kept: 2\r\n\r\n";
    // Content-Length stays although Connection names it: without it the
    // origin would read the body as its next request.
    EXPECT_EQ(origin_head(sent),
              "POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\nX-Kept: 2\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(origin_head(sent, ""),
              "POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\nX-Kept: 2\r\n\r\n");
}

TEST(HeadWriter, UpgradeRequestKeepsConnectionAndUpgrade)
{
    EXPECT_EQ(origin_head("GET http://a.test/ws HTTP/1.1\r\nHost: a.test\r\nConnection: Upgrade\r\n"
                          "Upgrade: websocket\r\nKeep-Alive: 1\r\nSec-WebSocket-Key: k\r\n\r\n"),
              "GET /ws HTTP/1.1\r\nHost: a.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Key: k\r\n\r\n");
}

TEST(HeadWriter, ResponseHeadForTheClient)
{
    const std::string answer = "HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
                               "Keep-Alive: timeout=5\r\nTransfer-Encoding: chunked\r\n"
                               "Content-Type: text/plain\r\n\r\n";
    const std::string kept =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n";
    EXPECT_EQ(client_head(answer, ""), kept + "\r\n");
    EXPECT_EQ(client_head(answer, "close"), kept + "Connection: close\r\n\r\n");
    EXPECT_EQ(client_head(answer, "keep-alive"), kept + "Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(client_head("HTTP/1.0 200 OK\nContent-Length: 0\n\n", "keep-alive"),
              "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
    // A switch of protocols keeps what the client needs to see it.
    const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                 "Connection: Upgrade\r\nSec-WebSocket-Accept: a\r\n\r\n";
    EXPECT_EQ(client_head(switched, "close"), switched);
}

TEST(HeadWriter, BoundedOutput)
{
    auto r = parse_request("GET http://a.test/ HTTP/1.1\r\nX: y\r\n\r\n");
    const std::string want = "GET / HTTP/1.1\r\nHost: a.test\r\nX: y\r\nConnection: close\r\n\r\n";
    std::vector<char> out(want.size() + 1, '#');
    EXPECT_EQ(write_request_head(*r->head, r->parsed, "close", out.data(), want.size() - 1), -1);
    EXPECT_EQ(out.back(), '#');
    EXPECT_EQ(write_request_head(*r->head, r->parsed, "close", out.data(), want.size()),
              static_cast<long>(want.size()));
    EXPECT_EQ(std::string(out.data(), want.size()), want);
    EXPECT_EQ(out.back(), '#');

    ByteBuf buf = {};
    buf_append(buf, "before", 6);
    EXPECT_EQ(append_request_head(buf, *r->head, r->parsed, "close"),
              static_cast<long>(want.size()));
    EXPECT_EQ(std::string(buf_bytes(buf), buf_size(buf)), "before" + want);
    buf_release(buf);

    char authority[8];
    EXPECT_EQ(url_authority(r->parsed, authority, sizeof authority), 6);
    EXPECT_EQ(std::string(authority, 6), "a.test");
    EXPECT_EQ(url_authority(r->parsed, authority, 5), -1);
}
