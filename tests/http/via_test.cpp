// Via: which fields name a proxy, the names taken, and the line each head
// the proxy sends on ends with.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/head_writer.hpp"
#include "http/message_head.hpp"
#include "http/parent_head.hpp"
#include "http/request_line.hpp"
#include "http/via.hpp"

namespace {

// The head's views point into bytes, which must outlive it.
std::unique_ptr<MessageHead> parse(const std::string& bytes, MessageSide side)
{
    auto head = std::make_unique<MessageHead>();
    // Each head gets a fresh scan state and its whole text in one call, so anything short of a
    // complete head is a failure. EXPECT lets the function still return the head, as a fatal
    // assertion cannot be used where a value is returned.
    HeadScan scan = head_scan_start();
    EXPECT_EQ(parse_head(bytes.data(), bytes.size(), side, scan, *head), HEAD_COMPLETE) << bytes;
    return head;
}

// Sets the name for one test and turns Via off again after it.
struct NameGuard {
    explicit NameGuard(std::string_view name)
    {
        EXPECT_EQ(set_via_name(name), 0);
    }
    ~NameGuard()
    {
        // The name is held outside the guard and shared by all tests, so one left set would change
        // the heads and loop checks of later tests.
        set_via_name("");
    }
};

} // namespace

TEST(Via, WhichFieldsNameTheProxy)
{
    struct Case {
        const char* fields;
        bool names;
    };
    // A match needs version 1.1, with or without HTTP/, and the whole name, compared without
    // regard to case; a port makes it a different name. Text in parentheses is skipped: in "(a \)
    // 1.1 q.test, b)" the escaped parenthesis does not close the comment, so the name after it
    // does not count.
    const Case cases[] = {
        {"Via: 1.1 q.test\r\n", true},
        {"Via: HTTP/1.1 q.test\r\n", true},
        {"via: http/1.1 Q.TEST\r\n", true},
        {"Via: 1.1 q.test (quillmere)\r\n", true},
        {"Via: 1.1   q.test(no blank before the comment)\r\n", true},
        {"Via: 1.0 fred, 1.1 q.test\r\n", true},
        {"Via: 1.0 fred,1.1 q.test , 1.1 other\r\n", true},
        {"Via: 1.0 fred\r\nX: y\r\nVia: 1.1 q.test\r\n", true},
        {"Via: 1.1 q.test:8080\r\n", false},
        {"Via: 1.0 q.test\r\n", false},
        {"Via: HTTP/1.0 q.test\r\n", false},
        {"Via: 2 q.test\r\n", false},
        {"Via: 1.1 q.testing\r\n", false},
        {"Via: 1.1 q\r\n", false},
        {"Via: q.test\r\n", false},
        {"Via: 1.1\r\n", false},
        {"Via:\r\n", false},
        {"Via: 1.1 other (seen 1.1 q.test, twice)\r\n", false},
        {"Via: 1.1 other (a \\) 1.1 q.test, b)\r\n", false},
        {"X-Via: 1.1 q.test\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        // Each case brings its own line ends, so the final CRLF is the empty line that closes the
        // head. The text stays in a local because the parsed head points into it.
        const std::string request = std::string("GET http://o/ HTTP/1.1\r\n") + c.fields + "\r\n";
        auto head = parse(request, MESSAGE_REQUEST);
        EXPECT_EQ(via_names(*head, "q.test"), c.names);
        // This must run before the guard sets the name. The guard dies at the end of each pass, so
        // Via is off again for the next case.
        EXPECT_FALSE(via_loop(*head)) << "Via is off";
        NameGuard on("q.test");
        EXPECT_EQ(via_loop(*head), c.names);
    }
}

TEST(Via, OnlyATokenIsTakenForAName)
{
    NameGuard on("first");
    for (const char* bad : {"a b", "a/b", "a,b", "(c)", "caf\xc3\xa9"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(set_via_name(bad), -1);
        // A refused name leaves the earlier one in force.
        EXPECT_EQ(via_name(), "first");
    }
    // The limit is inclusive: VIA_NAME_MAX bytes are taken and kept whole, one more is refused.
    EXPECT_EQ(set_via_name(std::string(VIA_NAME_MAX + 1, 'a')), -1);
    EXPECT_EQ(set_via_name(std::string(VIA_NAME_MAX, 'a')), 0);
    EXPECT_EQ(via_name(), std::string(VIA_NAME_MAX, 'a'));
    EXPECT_EQ(set_via_name("proxy-1.example_!~"), 0);
    EXPECT_EQ(via_name(), "proxy-1.example_!~");
}

// The proxy's line comes last, after the head's own Via fields and after
// the Connection line the proxy adds; off, nothing is added.
TEST(Via, EveryHeadSentOnEndsWithIt)
{
    const std::string request =
        "GET http://a.test/x HTTP/1.0\r\nVia: 1.0 fred\r\nAccept: */*\r\n\r\n";
    auto head = parse(request, MESSAGE_REQUEST);
    std::string line(head->start_line);
    ParsedRequest parsed = parse_request_line(line.c_str());
    ASSERT_EQ(parsed.verdict, REQUEST_OK);
    const std::string response = "HTTP/1.1 200 OK\r\nVia: 1.1 origin-side\r\n\r\n";
    auto answer = parse(response, MESSAGE_RESPONSE);
    RouteLine route = {};
    ASSERT_EQ(parse_parent_address("u:p@p.test:3128", &route), nullptr);

    auto written = [&]() {
        std::vector<char> out(4096);
        std::vector<std::string> heads;
        long n = write_request_head(*head, parsed, "keep-alive", out.data(), out.size());
        // A negative result becomes an empty head, so a failed write shows up as a mismatch rather
        // than as a huge length.
        heads.emplace_back(out.data(), static_cast<size_t>(n < 0 ? 0 : n));
        n = write_response_head(*answer, "close", out.data(), out.size());
        heads.emplace_back(out.data(), static_cast<size_t>(n < 0 ? 0 : n));
        n = write_parent_request_head(*head, parsed, route, "", out.data(), out.size());
        heads.emplace_back(out.data(), static_cast<size_t>(n < 0 ? 0 : n));
        n = write_parent_connect_head("a.test", 443, route, out.data(), out.size());
        heads.emplace_back(out.data(), static_cast<size_t>(n < 0 ? 0 : n));
        return heads;
    };
    // Same order as written() fills: origin request, response, parent request, parent CONNECT. The
    // parent's credentials u:p appear as dTpw, their Base64 form.
    const std::vector<std::string> off = {
        "GET /x HTTP/1.0\r\nHost: a.test\r\nVia: 1.0 fred\r\nAccept: */*\r\n"
        "Connection: keep-alive\r\n\r\n",
        "HTTP/1.1 200 OK\r\nVia: 1.1 origin-side\r\nConnection: close\r\n\r\n",
        "GET http://a.test/x HTTP/1.0\r\nHost: a.test\r\nVia: 1.0 fred\r\nAccept: */*\r\n"
        "Proxy-Authorization: Basic dTpw\r\n\r\n",
        "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\nProxy-Authorization: Basic "
        "dTpw\r\n\r\n",
    };
    EXPECT_EQ(written(), off);
    NameGuard on("q.test");
    std::vector<std::string> with = off;
    // The last two bytes are the CRLF of the empty line, so inserting before them makes Via the
    // final field, even in the CONNECT head, which has no other Via.
    for (std::string& h : with)
        h.insert(h.size() - 2, "Via: 1.1 q.test\r\n");
    EXPECT_EQ(written(), with);
    route_line_free(route);
}
