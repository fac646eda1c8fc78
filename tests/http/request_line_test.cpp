// The request line: what reaches the origin (its line and its Host) for
// each line a client may send, or the exact page the line is refused with;
// then the rewrite and the parts as parsed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/head_writer.hpp"
#include "http/message_head.hpp"
#include "http/request_line.hpp"

namespace {

using namespace std::string_literals;

// What the proxy makes of a head whose request line is line: "LINE | HOST"
// as the origin gets them, or "STATUS MESSAGE" of the page.  A fault the
// head's own checks find (a NUL, a bare CR) is refused before the line is
// judged, with the message the head's faults get.
std::string outcome(const std::string& line)
{
    std::string bytes = line + "Accept: */*\r\n\r\n";
    auto head = std::make_unique<MessageHead>();
    HeadScan scan = head_scan_start();
    HeadStatus status = parse_head(bytes.data(), bytes.size(), MESSAGE_REQUEST, scan, *head);
    if (status == HEAD_BAD)
        return "400 Malformed request: "s + head_fault_text(static_cast<HeadFault>(head->fault)) +
               "!";
    if (status != HEAD_COMPLETE)
        return "head not complete";
    std::string text(head->start_line);
    ParsedRequest parsed = parse_request_line(text.c_str());
    if (parsed.verdict != REQUEST_OK)
        return std::to_string(reject_status(parsed.verdict)) + " " + reject_message(parsed.verdict);
    std::vector<char> out(HEAD_MAX_BYTES);
    long n = write_request_head(*head, parsed, "", out.data(), out.size());
    if (n < 0)
        return "head too large";
    std::string sent(out.data(), static_cast<size_t>(n));
    size_t first_end = sent.find("\r\n");
    size_t host_end = sent.find("\r\n", first_end + 2);
    return sent.substr(0, first_end) + " | " + sent.substr(first_end + 2, host_end - first_end - 2);
}

struct LineCase {
    const char* name;
    std::string line; // with its line end
    std::string want;
};

const std::string TYPE_A = "400 Unintelligible request (type a)!";
const std::string TYPE_B = "400 Unintelligible request! (type b)";
const std::string TYPE_C = "400 Unintelligible request! (type c)";
const std::string TYPE_D = "400 Unintelligible request! (type d)";
const std::string BAD_PORT = "400 Malformed request: bad port in the request target!";
const std::string BAD_HOST = "400 Malformed request: bad host in the request target!";
const std::string BAD_VERSION = "400 Malformed request: malformed HTTP version!";
const std::string NOT_SUPPORTED = "505 HTTP Version Not Supported";
const std::string IN_TARGET = "400 Malformed request: blank in the request target!";

const std::vector<LineCase>& line_cases()
{
    static const std::vector<LineCase> cases = {
        // What goes on, byte for byte.
        {"path, query and port", "GET http://origin:8000/a/b?q=1 HTTP/1.1\r\n",
         "GET /a/b?q=1 HTTP/1.1 | Host: origin:8000"},
        {"scheme in any case; the Host keeps the case written", "GET HTTP://Origin/ HTTP/1.0\r\n",
         "GET / HTTP/1.0 | Host: Origin"},
        {"bare LF line end", "HEAD http://o/p HTTP/1.0\n", "HEAD /p HTTP/1.0 | Host: o"},
        {"a lone LF before the line is skipped", "\nGET http://o/ HTTP/1.1\r\n",
         "GET / HTTP/1.1 | Host: o"},
        {"a later HTTP/1 minor version goes on as written", "GET http://o/ HTTP/1.2\r\n",
         "GET / HTTP/1.2 | Host: o"},
        {"any token method", "M-SEARCH~1 http://o/ HTTP/1.1\r\n",
         "M-SEARCH~1 / HTTP/1.1 | Host: o"},
        {"no path: sent as /", "GET http://a.test:8004 HTTP/1.1\r\n",
         "GET / HTTP/1.1 | Host: a.test:8004"},
        {"a query without a path", "GET http://a.test?next=/home HTTP/1.1\r\n",
         "GET /?next=/home HTTP/1.1 | Host: a.test"},
        {"bytes from 0x80 up in the path pass", "GET http://o/\xc3\xa9 HTTP/1.1\r\n",
         "GET /\xc3\xa9 HTTP/1.1 | Host: o"},
        {"a fragment is removed", "GET http://a.test/x?y#frag HTTP/1.1\r\n",
         "GET /x?y HTTP/1.1 | Host: a.test"},
        {"a fragment ends the authority",
         "GET http://127.0.0.1:9000#@127.0.0.2:9000/x HTTP/1.1\r\n",
         "GET / HTTP/1.1 | Host: 127.0.0.1:9000"},
        {"a fragment right after the path's slash", "GET http://o/#a/b HTTP/1.1\r\n",
         "GET / HTTP/1.1 | Host: o"},
        {"user part dropped", "GET http://user:pw@a.test/x HTTP/1.1\r\n",
         "GET /x HTTP/1.1 | Host: a.test"},
        {"an @ in the password", "GET http://u:p@ss@a.test:81/ HTTP/1.1\r\n",
         "GET / HTTP/1.1 | Host: a.test:81"},
        {"percent-encoded and sub-delim host bytes",
         "GET http://a%2Eb!$&'()*+,;=~_.test/ HTTP/1.1\r\n",
         "GET / HTTP/1.1 | Host: a%2Eb!$&'()*+,;=~_.test"},
        {"IPv4 address", "GET http://127.0.0.1:8004/x HTTP/1.1\r\n",
         "GET /x HTTP/1.1 | Host: 127.0.0.1:8004"},
        {"IPv6 literal with a port", "GET http://[::1]:8080/v6 HTTP/1.1\r\n",
         "GET /v6 HTTP/1.1 | Host: [::1]:8080"},
        {"IPv6 literal without a port", "GET http://[fe80::1]/ HTTP/1.1\r\n",
         "GET / HTTP/1.1 | Host: [fe80::1]"},
        {"IPv6 literal after a user part", "GET http://u:p@[::1]:8080/ HTTP/1.1\r\n",
         "GET / HTTP/1.1 | Host: [::1]:8080"},

        // Every port spelling.
        {"port 0", "GET http://h:0/ HTTP/1.1\r\n", BAD_PORT},
        {"port 1", "GET http://h:1/ HTTP/1.1\r\n", "GET / HTTP/1.1 | Host: h:1"},
        {"port 65535", "GET http://h:65535/ HTTP/1.1\r\n", "GET / HTTP/1.1 | Host: h:65535"},
        {"port 65536", "GET http://h:65536/ HTTP/1.1\r\n", BAD_PORT},
        {"a port that would wrap to 80", "GET http://h:4294967376/ HTTP/1.1\r\n", BAD_PORT},
        {"a leading zero, five digits", "GET http://h:08004/ HTTP/1.1\r\n",
         "GET / HTTP/1.1 | Host: h:8004"},
        {"six digits", "GET http://h:008004/ HTTP/1.1\r\n", BAD_PORT},
        {"port 80 left out of Host", "GET http://h:80/ HTTP/1.1\r\n", "GET / HTTP/1.1 | Host: h"},
        {"a colon without digits means 80", "GET http://h:/ HTTP/1.1\r\n",
         "GET / HTTP/1.1 | Host: h"},
        {"a plus sign", "GET http://h:+1/ HTTP/1.1\r\n", BAD_PORT},
        {"a minus sign", "GET http://h:-1/ HTTP/1.1\r\n", BAD_PORT},
        {"a letter after the digits", "GET http://h:1x/ HTTP/1.1\r\n", BAD_PORT},
        {"text after the port", "GET http://127.0.0.1:8004x/ HTTP/1.1\r\n", BAD_PORT},
        {"a signed port", "GET http://127.0.0.1:+8004/ HTTP/1.1\r\n", BAD_PORT},
        {"no digits at all", "GET http://127.0.0.1:abc/ HTTP/1.1\r\n", BAD_PORT},
        {"two colons", "GET http://127.0.0.1::8004/ HTTP/1.1\r\n", BAD_PORT},
        {"colon and 1", "GET http://h::1/ HTTP/1.1\r\n", BAD_PORT},
        {"two ports", "GET http://h:80:90/ HTTP/1.1\r\n", BAD_PORT},
        {"a tab before the port", "GET http://127.0.0.1:\t8004/ HTTP/1.1\r\n",
         "400 Malformed request: tab in the request line!"},

        // Hosts.
        {"IPv6 literal without brackets", "GET http://::1/ HTTP/1.1\r\n", TYPE_C},
        {"IPv6 literal without brackets, with a port", "GET http://fe80::1:8080/ HTTP/1.1\r\n",
         BAD_PORT},
        {"an IPv6 zone id", "GET http://[fe80::1%25lo]/ HTTP/1.1\r\n", BAD_HOST},
        {"an IPv6 zone id not encoded", "GET http://[fe80::1%lo]/ HTTP/1.1\r\n", BAD_HOST},
        {"brackets holding no IPv6 address", "GET http://[127.0.0.1]/ HTTP/1.1\r\n", BAD_HOST},
        {"a bracket never closed", "GET http://[::1:80/ HTTP/1.1\r\n", BAD_HOST},
        {"text after the bracket", "GET http://[::1]x:80/ HTTP/1.1\r\n", BAD_HOST},
        {"a bad percent-encoding", "GET http://a%2/ HTTP/1.1\r\n", BAD_HOST},
        {"a percent without hex digits", "GET http://a%zz.test/ HTTP/1.1\r\n", BAD_HOST},
        {"a byte no host holds", "GET http://a<b/ HTTP/1.1\r\n", BAD_HOST},
        {"a byte from 0x80 up in the host", "GET http://\xc3\xa9.test/ HTTP/1.1\r\n", BAD_HOST},
        {"an empty host", "GET http:///x HTTP/1.1\r\n", TYPE_C},
        {"an empty host before a query", "GET http://?q HTTP/1.1\r\n", TYPE_C},
        {"only a port", "GET http://:80/ HTTP/1.1\r\n", TYPE_C},
        {"only a user part", "GET http://u@/x HTTP/1.1\r\n", TYPE_C},
        {"nothing after the scheme", "GET http:// HTTP/1.1\r\n", TYPE_C},

        // Targets.
        {"origin form", "GET /index.html HTTP/1.0\r\n", TYPE_B},
        {"another scheme", "GET ftp://host/x?http://y HTTP/1.0\r\n", TYPE_B},
        {"https in absolute form", "GET https://h/ HTTP/1.1\r\n", TYPE_B},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\n", TYPE_B},
        {"one slash after the scheme", "GET http:/h/ HTTP/1.1\r\n", TYPE_B},
        {"a CONNECT line where tunnels are off", "CONNECT h:443 HTTP/1.1\r\n", TYPE_B},

        // The line's shape.
        {"method alone", "GET\r\n", TYPE_A},
        {"no version", "GET http://origin/\r\n", TYPE_D},
        {"no path and no version", "GET http://origin\r\n", TYPE_D},
        {"a blank in the target", "GET http://127.0.0.1:8004/a b HTTP/1.1\r\n", IN_TARGET},
        {"a blank in the host", "GET http://bad host/ HTTP/1.0\r\n", IN_TARGET},
        {"text after the version", "GET http://h/x HTTP/1.1 extra\r\n",
         "400 Malformed request: text after the HTTP version!"},
        {"two blanks after the method", "GET  http://h/ HTTP/1.1\r\n",
         "400 Malformed request: two blanks in a row in the request line!"},
        {"two blanks before the version", "GET http://h/  HTTP/1.1\r\n",
         "400 Malformed request: two blanks in a row in the request line!"},
        {"a trailing blank", "GET http://h/ HTTP/1.1 \r\n",
         "400 Malformed request: blank after the HTTP version!"},
        {"a leading blank", " GET http://h/ HTTP/1.1\r\n",
         "400 Malformed request: blank before the method!"},
        {"a tab between the parts", "GET\thttp://h/ HTTP/1.1\r\n",
         "400 Malformed request: tab in the request line!"},
        {"a tab after the version", "GET http://h/ HTTP/1.1\t\r\n",
         "400 Malformed request: tab in the request line!"},
        {"a bare CR", "GET http://h/\r HTTP/1.1\r\n",
         "400 Malformed request: bare CR in the head!"},
        {"a NUL", "GET http://h/\0 HTTP/1.1\r\n"s, "400 Malformed request: NUL in the head!"},
        {"a control byte", "GET http://h/\x01 HTTP/1.1\r\n",
         "400 Malformed request: control byte in the request line!"},
        {"DEL", "GET http://h/\x7f HTTP/1.1\r\n",
         "400 Malformed request: control byte in the request line!"},
        {"a method that is no token", "GE(T http://h/ HTTP/1.1\r\n",
         "400 Malformed request: method is not a token!"},
        {"a method with bytes from 0x80 up", "G\xc3\x89T http://h/ HTTP/1.1\r\n",
         "400 Malformed request: method is not a token!"},

        // Versions.
        {"HTTP/2.0", "GET http://127.0.0.1:8004/x HTTP/2.0\r\n", NOT_SUPPORTED},
        {"HTTP/3.0", "GET http://h/ HTTP/3.0\r\n", NOT_SUPPORTED},
        {"HTTP/0.9", "GET http://h/ HTTP/0.9\r\n", NOT_SUPPORTED},
        {"HTTP/2.0 in origin form", "GET /x HTTP/2.0\r\n", NOT_SUPPORTED},
        {"lower case", "GET http://h/ http/1.1\r\n", BAD_VERSION},
        {"two minor digits", "GET http://h/ HTTP/1.10\r\n", BAD_VERSION},
        {"no minor version", "GET http://h/ HTTP/1\r\n", BAD_VERSION},
        {"HTTP/2", "GET http://h/ HTTP/2\r\n", BAD_VERSION},
        {"no version at all", "GET http://127.0.0.1:8004/x FOO\r\n", BAD_VERSION},
    };
    return cases;
}

} // namespace

TEST(RequestLine, WhatReachesTheOriginOrTheRefusal)
{
    for (const LineCase& c : line_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.line), c.want);
    }
}

TEST(RequestLine, PartsAndRewrite)
{
    struct Case {
        const char* line;
        const char* host;
        bool has_port;
        int port;
        const char* rewritten;
    };
    const Case cases[] = {
        {"GET http://Origin:8000/a?b#c HTTP/1.1\r\n", "Origin", true, 8000,
         "GET /a?b HTTP/1.1\r\n"},
        {"GET http://o HTTP/1.0\n", "o", false, 80, "GET / HTTP/1.0\n"},
        {"GET http://o:?q HTTP/1.9", "o", false, 80, "GET /?q HTTP/1.9"},
        {"GET http://[::1]:1/ HTTP/1.1\r\n", "::1", true, 1, "GET / HTTP/1.1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ParsedRequest parsed = parse_request_line(c.line);
        ASSERT_EQ(parsed.verdict, REQUEST_OK);
        EXPECT_EQ(parsed.host, c.host);
        EXPECT_EQ(parsed.has_port, c.has_port);
        EXPECT_EQ(parsed.port, c.port);
        std::string out(rewritten_length(parsed) + 1, 'X');
        rewrite_request(parsed, out.data());
        EXPECT_EQ(out.back(), '\0');
        out.pop_back();
        EXPECT_EQ(out, c.rewritten);
    }
}

TEST(RequestLine, StatusOfEachRefusal)
{
    for (int v = REJECT_NO_BLANK; v <= REJECT_BAD_URL_PORT; v++) {
        auto verdict = static_cast<RequestVerdict>(v);
        SCOPED_TRACE(reject_message(verdict));
        EXPECT_NE(reject_message(verdict)[0], '\0');
        EXPECT_EQ(reject_status(verdict), verdict == REJECT_VERSION_UNSUPPORTED ? 505 : 400);
    }
    EXPECT_STREQ(reject_message(REJECT_BAD_PORT), "Unintelligible request (bad port type a)");
    EXPECT_STREQ(reject_message(REQUEST_OK), "");
}
