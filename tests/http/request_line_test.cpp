// The request line: checks, host and port, the rewrite into origin form,
// the rejection messages and the lower-case copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/request_line.hpp"

namespace {

using namespace std::string_literals;

// One row of the table test. The fields after verdict count only for REQUEST_OK; rejected rows
// fill them with empty values that are not compared.
struct LineCase {
    const char* name;
    std::string line; // may hold NUL bytes; parsing stops at the first
    RequestVerdict verdict;
    std::string host;
    // Tells a missing port from port 0: "origin" gives false, while "origin::" gives true with
    // port 0.
    bool has_port;
    // Compared only when has_port is true.
    int port;
    std::string rewritten;
};

// A longer line cut to its first 8190 bytes.
std::string first_8190(const std::string& line)
{
    return line.substr(0, 8190);
}

// Longer than 8190 bytes by itself, so a line cut by first_8190 ends inside this tail and loses
// whatever followed it, such as the version blank or the line end.
const std::string long_tail(9000, 'v');

const std::vector<LineCase>& line_cases()
{
    static const std::vector<LineCase> cases = {
        {"absolute URL with port", "GET http://origin:8000/a/b?q=1 HTTP/1.1\r\n", REQUEST_OK,
         "origin", true, 8000, "GET /a/b?q=1 HTTP/1.1\r\n"},
        {"scheme in upper case, host keeps its case", "GET HTTP://Origin/ HTTP/1.0\r\n", REQUEST_OK,
         "Origin", false, 0, "GET / HTTP/1.0\r\n"},
        {"bare LF line end", "HEAD http://o/p HTTP/1.0\n", REQUEST_OK, "o", false, 0,
         "HEAD /p HTTP/1.0\n"},
        {"no line end at all", "GET http://o/ HTTP/1.0", REQUEST_OK, "o", false, 0,
         "GET / HTTP/1.0"},
        {"origin form is no proxy request", "GET /index.html HTTP/1.0\r\n", REJECT_NO_SCHEME, "",
         false, 0, ""},
        {"method alone", "GET\r\n", REJECT_NO_BLANK, "", false, 0, ""},
        {"empty line", "\r\n", REJECT_NO_BLANK, "", false, 0, ""},
        {"nothing at all", "", REJECT_NO_BLANK, "", false, 0, ""},
        {"empty path is sent as /", "GET http://origin HTTP/1.0\r\n", REQUEST_OK, "origin", false,
         0, "GET / HTTP/1.0\r\n"},
        {"empty path with a port", "GET http://a.test:8004 HTTP/1.1\r\n", REQUEST_OK, "a.test",
         true, 8004, "GET / HTTP/1.1\r\n"},
        {"query without a path: its slash is no path",
         "GET http://a.test:8004?next=/home HTTP/1.1\r\n", REQUEST_OK, "a.test", true, 8004,
         "GET /?next=/home HTTP/1.1\r\n"},
        {"query without a path or a port", "GET http://a.test?q HTTP/1.1\r\n", REQUEST_OK, "a.test",
         false, 0, "GET /?q HTTP/1.1\r\n"},
        {"query without a path, no version", "GET http://a.test?q\r\n", REJECT_NO_PATH_BLANK, "",
         false, 0, ""},
        {"empty host before a query", "GET http://?q HTTP/1.1\r\n", REJECT_NO_PATH_BLANK, "", false,
         0, ""},
        {"user part dropped", "GET http://user:pw@a.test/x HTTP/1.1\r\n", REQUEST_OK, "a.test",
         false, 0, "GET /x HTTP/1.1\r\n"},
        {"user part before a port", "GET http://u@a.test:81/ HTTP/1.1\r\n", REQUEST_OK, "a.test",
         true, 81, "GET / HTTP/1.1\r\n"},
        {"user part holding an @", "GET http://u@v@a.test/ HTTP/1.1\r\n", REQUEST_OK, "a.test",
         false, 0, "GET / HTTP/1.1\r\n"},
        {"user part before an IPv6 literal", "GET http://u:p@[::1]:8080/ HTTP/1.1\r\n", REQUEST_OK,
         "::1", true, 8080, "GET / HTTP/1.1\r\n"},
        {"no path, no version", "GET http://origin\r\n", REJECT_NO_SLASH, "", false, 0, ""},
        {"no version", "GET http://origin/\r\n", REJECT_NO_PATH_BLANK, "", false, 0, ""},
        {"empty host part", "GET http:// HTTP/1.0\r\n", REJECT_NO_PATH_BLANK, "", false, 0, ""},
        {"colon ends the host part", "GET http://origin:/ HTTP/1.0\r\n", REJECT_BAD_PORT, "", false,
         0, ""},
        {"colon alone as host part", "GET http://:/ HTTP/1.0\r\n", REJECT_BAD_PORT, "", false, 0,
         ""},
        {"two colons: port 0", "GET http://origin::/ HTTP/1.0\r\n", REQUEST_OK, "origin", true, 0,
         "GET / HTTP/1.0\r\n"},
        {"port digits up to the first other byte", "GET http://origin:8x/ HTTP/1.0\r\n", REQUEST_OK,
         "origin", true, 8, "GET / HTTP/1.0\r\n"},
        {"port with plus sign", "GET http://origin:+81/ HTTP/1.0\r\n", REQUEST_OK, "origin", true,
         81, "GET / HTTP/1.0\r\n"},
        {"negative port", "GET http://origin:-1/ HTTP/1.0\r\n", REJECT_BAD_PORT, "", false, 0, ""},
        {"highest port", "GET http://origin:65535/ HTTP/1.0\r\n", REQUEST_OK, "origin", true, 65535,
         "GET / HTTP/1.0\r\n"},
        {"port past 16 bits", "GET http://origin:65536/ HTTP/1.0\r\n", REJECT_BAD_PORT, "", false,
         0, ""},
        {"port that would wrap to 80", "GET http://origin:4294967376/ HTTP/1.0\r\n",
         REJECT_BAD_PORT, "", false, 0, ""},
        {"tab before the port", "GET http://origin:\t81/ HTTP/1.0\r\n", REQUEST_OK, "origin", true,
         81, "GET / HTTP/1.0\r\n"},
        {"blank in the host part ends it, at its colon", "GET http://origin: 81/ HTTP/1.0\r\n",
         REJECT_BAD_PORT, "", false, 0, ""},
        {"IPv6 literal with a port", "GET http://[::1]:8080/x HTTP/1.1\r\n", REQUEST_OK, "::1",
         true, 8080, "GET /x HTTP/1.1\r\n"},
        {"IPv6 literal without a port", "GET http://[fe80::1%25lo]/ HTTP/1.0\r\n", REQUEST_OK,
         "fe80::1%25lo", false, 0, "GET / HTTP/1.0\r\n"},
        {"IPv6 literal, colon after the bracket ends the part", "GET http://[::1]:/ HTTP/1.0\r\n",
         REJECT_BAD_PORT, "", false, 0, ""},
        {"text after the bracket: looked up as it is", "GET http://[::1]x:80/ HTTP/1.0\r\n",
         REQUEST_OK, "[::1]x", true, 80, "GET / HTTP/1.0\r\n"},
        {"bracket never closed: colons as usual", "GET http://[::1:80/ HTTP/1.0\r\n", REQUEST_OK,
         "[", true, 0, "GET / HTTP/1.0\r\n"},
        {"second colon belongs to the port", "GET http://origin:80:90/ HTTP/1.0\r\n", REQUEST_OK,
         "origin", true, 80, "GET / HTTP/1.0\r\n"},
        {"port above 16 bits", "GET http://origin:65616/ HTTP/1.0\r\n", REJECT_BAD_PORT, "", false,
         0, ""},
        {"scheme found later in the remainder", "GET ftp://host/x?http://y HTTP/1.0\r\n",
         REQUEST_OK, "ost", false, 0, "GET /x?http://y HTTP/1.0\r\n"},
        {"scheme found after the version", "GET /x HTTP/1.0 http://\r\n", REQUEST_OK, "", false, 0,
         "GET /1.0 http://\r\n"},
        {"two blanks after the method", "GET  http://origin/a HTTP/1.0\r\n", REQUEST_OK, "", false,
         0, "GET /origin/a HTTP/1.0\r\n"},
        {"line begins with a blank", " http://origin/ HTTP/1.0\r\n", REQUEST_OK, "origin", false, 0,
         " / HTTP/1.0\r\n"},
        {"blanks after the version stay", "GET http://o/a b  HTTP/1.0 \r\n", REQUEST_OK, "o", false,
         0, "GET /a b  HTTP/1.0 \r\n"},
        {"NUL after the version", "GET http://origin/ HTTP/1.0\0junk\r\n"s, REQUEST_OK, "origin",
         false, 0, "GET / HTTP/1.0"},
        {"NUL in the host", "GET http://orig\0in/ HTTP/1.0\r\n"s, REJECT_NO_SLASH, "", false, 0,
         ""},
        {"NUL before the version blank", "GET http://origin/\0 HTTP/1.0\r\n"s, REJECT_NO_PATH_BLANK,
         "", false, 0, ""},
        {"version blank beyond 8190 bytes",
         first_8190("GET http://origin/" + long_tail + " HTTP/1.0\r\n"), REJECT_NO_PATH_BLANK, "",
         false, 0, ""},
        {"8190 bytes that pass", first_8190("GET http://origin/x " + long_tail + "\r\n"),
         REQUEST_OK, "origin", false, 0, first_8190("GET /x " + long_tail).substr(0, 8190 - 13)},
    };
    return cases;
}

} // namespace

TEST(RequestLine, Table)
{
    // Each row goes through parse_request_line, then rewritten_length, then rewrite_request, the
    // order in which the later calls need the earlier results.
    for (const LineCase& c : line_cases()) {
        SCOPED_TRACE(c.name);
        // The line as handle_request holds it: NUL-terminated after its
        // last byte, in a block of its own size.
        std::vector<char> line(c.line.begin(), c.line.end());
        // The range copy brings over the bytes of the string, NULs inside it included, but no
        // terminator; without this one parsing could run past the block.
        line.push_back('\0');
        ParsedRequest parsed = parse_request_line(line.data());
        // A wrong verdict ends the whole test, not just the row, because the fields read below
        // have a meaning only after the expected verdict.
        ASSERT_EQ(parsed.verdict, c.verdict);
        if (c.verdict != REQUEST_OK)
            continue;
        EXPECT_EQ(std::string(parsed.host), c.host);
        EXPECT_EQ(parsed.has_port, c.has_port);
        if (c.has_port) {
            EXPECT_EQ(parsed.port, c.port);
        }

        // Must hold before the rewrite: out is sized from the expected text, and a longer rewrite
        // would run past its end.
        ASSERT_EQ(rewritten_length(parsed), c.rewritten.size());
        // Filled with X, so a terminator that was not written shows up as an X in the last byte.
        std::vector<char> out(c.rewritten.size() + 1, 'X');
        rewrite_request(parsed, out.data());
        EXPECT_EQ(std::string(out.data()), c.rewritten);
        EXPECT_EQ(out.back(), '\0');

        // The rewrite drops the 7 bytes before the host start, the host
        // part and the path slash, and adds " /" in the slash's place; a URL
        // without a path gains the "/".
        std::string seen(line.data());
        size_t host_start = seen.find(' ') + 8;
        // The host part covers a user part and a port too, and ends at the first slash, question
        // mark or blank, whichever comes first.
        size_t end = seen.find_first_of("/? ", host_start);
        // A slash at the end of the host part is already the path's first byte; a question mark or
        // a blank there means the rewrite has to put one in.
        size_t gained = seen[end] == '/' ? 0 : 1;
        EXPECT_EQ(c.rewritten.size(), seen.size() - 7 - (end - host_start) + gained);
    }
}

TEST(RequestLine, RejectionMessages)
{
    struct Case {
        RequestVerdict verdict;
        const char* message;
    };
    // The texts are compared to the byte, and their punctuation differs: the exclamation mark
    // follows the type in the first, precedes it in the next three and is absent from the last.
    // REQUEST_OK has no row, being no rejection.
    const Case cases[] = {
        {REJECT_NO_BLANK, "Unintelligible request (type a)!"},
        {REJECT_NO_SCHEME, "Unintelligible request! (type b)"},
        {REJECT_NO_SLASH, "Unintelligible request! (type c)"},
        {REJECT_NO_PATH_BLANK, "Unintelligible request! (type d)"},
        {REJECT_BAD_PORT, "Unintelligible request (bad port type a)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_STREQ(reject_message(c.verdict), c.message);
    }
}

// Lowering must not depend on the locale: bytes such as 0xC4 are capitals in some 8-bit character
// sets and still have to stay. A range check off by one would show too, turning @ into a backquote
// or [ into {.
TEST(RequestLine, LowercaseCopyLowersOnlyAsciiCapitals)
{
    EXPECT_STREQ(lowercase_copy("HTTP://Origin.EXAMPLE/Path?Q=Z"),
                 "http://origin.example/path?q=z");
    // The neighbours of A and Z, digits, and bytes from 0x80 up stay.
    EXPECT_STREQ(lowercase_copy("@AZ[`az{09\x80\xC0\xC4\xDA\xFF"),
                 "@az[`az{09\x80\xC0\xC4\xDA\xFF");
    EXPECT_STREQ(lowercase_copy(""), "");

    // The longest string it is given, every byte of it.
    std::string longest(8191, 'Q');
    // Compared as whole strings, so a result cut short fails as well as a byte left in upper case.
    EXPECT_EQ(std::string(lowercase_copy(longest.c_str())), std::string(8191, 'q'));

    // One shared buffer: a call shows its own result until the next.
    const char* first = lowercase_copy("ABC");
    // Overwrites what first points at; a caller that needs a result beyond the next call has to
    // copy it.
    const char* second = lowercase_copy("X");
    EXPECT_EQ(first, second);
    // Read through the older pointer, the text is now that of the second call, and ABC is gone.
    EXPECT_STREQ(first, "x");
}
