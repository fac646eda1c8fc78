// The heads a parent proxy gets: requests in absolute form, CONNECT with
// Host, quillmere's own Proxy-Authorization and never the client's.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/message_head.hpp"
#include "http/parent_head.hpp"
#include "http/request_line.hpp"

namespace {

RouteLine parent_line(const char* address)
{
    RouteLine line = {};
    EXPECT_EQ(parse_parent_address(address, &line), nullptr);
    return line;
}

std::string parent_head(const std::string& bytes, const char* parent,
                        std::string_view connection = "close")
{
    std::string kept = bytes;
    auto head = std::make_unique<MessageHead>();
    HeadScan scan = head_scan_start();
    EXPECT_EQ(parse_head(kept.data(), kept.size(), MESSAGE_REQUEST, scan, *head), HEAD_COMPLETE);
    std::string line(head->start_line);
    ParsedRequest parsed = parse_request_line(line.c_str());
    EXPECT_EQ(parsed.verdict, REQUEST_OK);
    RouteLine route = parent_line(parent);
    std::vector<char> out(HEAD_MAX_BYTES + 1024);
    long n = write_parent_request_head(*head, parsed, route, connection, out.data(), out.size());
    route_line_free(route);
    EXPECT_GE(n, 0);
    return n < 0 ? "" : std::string(out.data(), static_cast<size_t>(n));
}

std::string connect_head(std::string_view host, int port, const char* parent)
{
    RouteLine route = parent_line(parent);
    char out[1024];
    long n = write_parent_connect_head(host, port, route, out, sizeof out);
    route_line_free(route);
    EXPECT_GE(n, 0);
    return n < 0 ? "" : std::string(out, static_cast<size_t>(n));
}

} // namespace

TEST(ParentHead, RequestsInAbsoluteForm)
{
    struct Case {
        const char* name;
        const char* parent;
        std::string sent;
        std::string at_parent;
    };
    const std::vector<Case> cases = {
        {"the line as the client wrote it", "p.test:3128",
         "GET http://a.test:8004/p?q=1 HTTP/1.1\r\nHost: a.test:8004\r\nAccept: */*\r\n\r\n",
         "GET http://a.test:8004/p?q=1 HTTP/1.1\r\nHost: a.test:8004\r\nAccept: */*\r\n"
         "Connection: close\r\n\r\n"},
        {"scheme case and an empty path kept as written", "p.test:3128",
         "HEAD HTTP://A.test HTTP/1.0\r\n\r\n",
         "HEAD HTTP://A.test HTTP/1.0\r\nHost: A.test\r\nConnection: close\r\n\r\n"},
        {"a query without a path kept as written", "p.test:3128",
         "GET http://a.test?next=/home HTTP/1.1\r\nHost: a.test\r\n\r\n",
         "GET http://a.test?next=/home HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
        {"the client's Proxy-Authorization never passed on", "p.test:3128",
         "GET http://a.test/ HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\nHost: "
         "a.test\r\n\r\n",
         "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
        {"ours instead of the client's", "user:pass@p.test:3128",
         "GET http://a.test/ HTTP/1.1\r\nproxy-authorization: Basic Y2xpZW50OnNlY3JldA==\r\n\r\n",
         "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nProxy-Authorization: Basic "
         "dXNlcjpwYXNz\r\n"
         "Connection: close\r\n\r\n"},
        {"base64 padding of one and two bytes", "ab:c@p.test:1",
         "GET http://a.test/ HTTP/1.1\r\n\r\n",
         "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nProxy-Authorization: Basic YWI6Yw==\r\n"
         "Connection: close\r\n\r\n"},
        {"a password with colons and an at sign", "a:b:c@d@p.test:1",
         "GET http://a.test/ HTTP/1.1\r\n\r\n",
         "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nProxy-Authorization: Basic "
         "YTpiOmNAZA==\r\n"
         "Connection: close\r\n\r\n"},
        {"hop-by-hop fields left out", "p.test:3128",
         "GET http://a.test/ HTTP/1.1\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: 5\r\n"
         "Proxy-Connection: keep-alive\r\nTE: trailers\r\nX-Hop: 1\r\nX-End: 2\r\n\r\n",
         "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-End: 2\r\nConnection: close\r\n\r\n"},
        {"the Host field from the URL", "p.test:3128",
         "GET http://a.test/x HTTP/1.1\r\nHost: other.test\r\n\r\n",
         "GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
        {"the framing fields pass", "p.test:3128",
         "POST http://a.test/up HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
         "POST http://a.test/up HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n"
         "Connection: close\r\n\r\n"},
        {"no Connection when the caller keeps the parent connection", "p.test:3128",
         "GET http://a.test/ HTTP/1.1\r\n\r\n",
         "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"},
        {"an upgrade keeps its fields and gets our credentials", "u:p@p.test:1",
         "GET http://a.test/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         "GET http://a.test/ws HTTP/1.1\r\nHost: a.test\r\nConnection: Upgrade\r\nUpgrade: "
         "websocket\r\n"
         "Proxy-Authorization: Basic dTpw\r\n\r\n"},
        {"an IPv6 literal", "p.test:3128", "GET http://[::1]:8080/ HTTP/1.1\r\n\r\n",
         "GET http://[::1]:8080/ HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\n"},
        // The user part and the fragment of a URL never leave the proxy.
        {"a user part removed", "p.test:3128", "GET http://user:pw@a.test/p HTTP/1.1\r\n\r\n",
         "GET http://a.test/p HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
        {"a fragment removed", "p.test:3128", "GET HTTP://a.test:81/p?q#f/g HTTP/1.1\r\n\r\n",
         "GET http://a.test:81/p?q HTTP/1.1\r\nHost: a.test:81\r\nConnection: close\r\n\r\n"},
        {"the scheme's case as written", "p.test:3128", "GET HTTP://a.test/p HTTP/1.0\r\n\r\n",
         "GET HTTP://a.test/p HTTP/1.0\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string_view connection =
            std::string_view(c.name).starts_with("no Connection") ? "" : "close";
        EXPECT_EQ(parent_head(c.sent, c.parent, connection), c.at_parent);
    }
}

TEST(ParentHead, ConnectWithHost)
{
    EXPECT_EQ(connect_head("a.test", 443, "p.test:3128"),
              "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n");
    EXPECT_EQ(connect_head("::1", 8443, "p.test:3128"),
              "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
    EXPECT_EQ(connect_head("a.test", 443, "alice:s3cret@p.test:3128"),
              "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n"
              "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
}

TEST(ParentHead, TooSmallABufferIsRefused)
{
    RouteLine route = parent_line("user:pass@p.test:3128");
    const std::string whole = "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n"
                              "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n";
    std::vector<char> out(whole.size());
    EXPECT_EQ(write_parent_connect_head("a.test", 443, route, out.data(), out.size()),
              static_cast<long>(whole.size()));
    EXPECT_EQ(std::string(out.data(), out.size()), whole);
    EXPECT_EQ(write_parent_connect_head("a.test", 443, route, out.data(), out.size() - 1), -1);
    route_line_free(route);
}

TEST(ParentHead, OnlyA2xxOpensTheTunnel)
{
    EXPECT_TRUE(parent_opened_tunnel(200));
    EXPECT_TRUE(parent_opened_tunnel(299));
    for (int status : {100, 101, 199, 300, 403, 407, 502})
        EXPECT_FALSE(parent_opened_tunnel(status)) << status;
}
