// CONNECT lines and tunnel port lists: the authority forms, each malformed
// case with its verdict and the message a client is shown, and the lists
// the -t option takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/connect_line.hpp"
#include "http/request_line.hpp"

// Checks the CONNECT line parser, its rejection texts and the port-list parser as plain functions,
// with no socket or proxy involved. The line cases pin the verdict, host and port for accepted and
// malformed forms, and the message test ties two of the refusals to what the general request-line
// parser says of a CONNECT line. The list cases run in a fixed order: a zeroed list is parsed
// into, queried and then freed. Failed parses start from a list that already holds an entry, to
// show that it is left alone.
TEST(ConnectLine, Verdicts)
{
    // Each refused row expects an empty host and port 0, so half-parsed values never come with a
    // failing verdict. The rows also fix which fault is named: a.test:443/x is an authority fault
    // because of the slash, while a.test:44x is a port fault.
    const struct {
        const char* name;
        const char* line;
        ConnectVerdict verdict;
        // An IPv6 literal is expected without its brackets: [::1]:65535 gives ::1.
        const char* host;
        // The numeric value, so 0443 gives 443. Zero can stand for "none" because port 0 is itself
        // refused.
        int port;
    } cases[] = {
        {"name and port", "CONNECT a.test:443 HTTP/1.1\r\n", CONNECT_OK, "a.test", 443},
        {"bare LF, HTTP/1.0", "CONNECT a.test:8443 HTTP/1.0\n", CONNECT_OK, "a.test", 8443},
        {"IPv4 literal", "CONNECT 127.0.0.1:1 HTTP/1.1\r\n", CONNECT_OK, "127.0.0.1", 1},
        {"IPv6 literal", "CONNECT [::1]:65535 HTTP/1.1\r\n", CONNECT_OK, "::1", 65535},
        {"mapped IPv6 literal", "CONNECT [::ffff:127.0.0.1]:443 HTTP/1.1\r\n", CONNECT_OK,
         "::ffff:127.0.0.1", 443},
        {"leading zeros in the port", "CONNECT h:0443 HTTP/1.1\r\n", CONNECT_OK, "h", 443},

        {"lower-case method", "connect a.test:443 HTTP/1.1\r\n", CONNECT_NOT_CONNECT, "", 0},
        {"mixed-case method", "Connect a.test:443 HTTP/1.1\r\n", CONNECT_NOT_CONNECT, "", 0},
        {"longer method", "CONNECTX a.test:443 HTTP/1.1\r\n", CONNECT_NOT_CONNECT, "", 0},
        {"method alone", "CONNECT\r\n", CONNECT_NOT_CONNECT, "", 0},
        {"a GET line", "GET http://a.test/ HTTP/1.1\r\n", CONNECT_NOT_CONNECT, "", 0},
        {"leading blank", " CONNECT a.test:443 HTTP/1.1\r\n", CONNECT_NOT_CONNECT, "", 0},

        {"absolute URL", "CONNECT http://a.test:443/ HTTP/1.1\r\n", CONNECT_BAD_AUTHORITY, "", 0},
        {"URL without path", "CONNECT http://a.test:443 HTTP/1.1\r\n", CONNECT_BAD_AUTHORITY, "",
         0},
        {"path after the port", "CONNECT a.test:443/x HTTP/1.1\r\n", CONNECT_BAD_AUTHORITY, "", 0},
        {"empty host", "CONNECT :443 HTTP/1.1\r\n", CONNECT_BAD_AUTHORITY, "", 0},
        {"two blanks after the method", "CONNECT  a.test:443 HTTP/1.1\r\n", CONNECT_BAD_AUTHORITY,
         "", 0},
        {"nothing after the method", "CONNECT \r\n", CONNECT_BAD_AUTHORITY, "", 0},
        {"user part", "CONNECT u@a.test:443 HTTP/1.1\r\n", CONNECT_BAD_AUTHORITY, "", 0},
        {"IPv6 without brackets", "CONNECT ::1:443 HTTP/1.1\r\n", CONNECT_BAD_AUTHORITY, "", 0},
        {"IPv6 without brackets, name first", "CONNECT fe80::1:443 HTTP/1.1\r\n",
         CONNECT_BAD_AUTHORITY, "", 0},
        {"name in brackets", "CONNECT [a.test]:443 HTTP/1.1\r\n", CONNECT_BAD_AUTHORITY, "", 0},
        {"empty brackets", "CONNECT []:443 HTTP/1.1\r\n", CONNECT_BAD_AUTHORITY, "", 0},
        {"unclosed bracket", "CONNECT [::1:443 HTTP/1.1\r\n", CONNECT_BAD_AUTHORITY, "", 0},
        {"junk after the bracket", "CONNECT [::1]x:443 HTTP/1.1\r\n", CONNECT_BAD_AUTHORITY, "", 0},
        {"tab in the host", "CONNECT a\tb:443 HTTP/1.1\r\n", CONNECT_BAD_AUTHORITY, "", 0},

        {"no port", "CONNECT a.test HTTP/1.1\r\n", CONNECT_BAD_PORT, "", 0},
        {"empty port", "CONNECT a.test: HTTP/1.1\r\n", CONNECT_BAD_PORT, "", 0},
        {"IPv6 without port", "CONNECT [::1] HTTP/1.1\r\n", CONNECT_BAD_PORT, "", 0},
        {"port 0", "CONNECT a.test:0 HTTP/1.1\r\n", CONNECT_BAD_PORT, "", 0},
        {"port 65536", "CONNECT a.test:65536 HTTP/1.1\r\n", CONNECT_BAD_PORT, "", 0},
        {"port far too large", "CONNECT a.test:99999999999999999999 HTTP/1.1\r\n", CONNECT_BAD_PORT,
         "", 0},
        {"port with letters", "CONNECT a.test:44x HTTP/1.1\r\n", CONNECT_BAD_PORT, "", 0},
        {"negative port", "CONNECT a.test:-443 HTTP/1.1\r\n", CONNECT_BAD_PORT, "", 0},
        {"signed port", "CONNECT a.test:+443 HTTP/1.1\r\n", CONNECT_BAD_PORT, "", 0},

        {"no version", "CONNECT a.test:443\r\n", CONNECT_BAD_VERSION, "", 0},
        {"no line end", "CONNECT a.test:443 HTTP/1.1", CONNECT_BAD_VERSION, "", 0},
        {"cut before the line end", "CONNECT a.test:443 HTTP/1.1\r", CONNECT_BAD_VERSION, "", 0},
        {"two blanks before the version", "CONNECT a.test:443  HTTP/1.1\r\n", CONNECT_BAD_VERSION,
         "", 0},
        {"blank after the version", "CONNECT a.test:443 HTTP/1.1 \r\n", CONNECT_BAD_VERSION, "", 0},
        {"HTTP/2", "CONNECT a.test:443 HTTP/2\r\n", CONNECT_BAD_VERSION, "", 0},
        {"HTTP/1. without minor", "CONNECT a.test:443 HTTP/1.\r\n", CONNECT_BAD_VERSION, "", 0},
        {"HTTP/1.10", "CONNECT a.test:443 HTTP/1.10\r\n", CONNECT_BAD_VERSION, "", 0},
        {"lower-case version", "CONNECT a.test:443 http/1.1\r\n", CONNECT_BAD_VERSION, "", 0},
        {"a header on the line", "CONNECT a.test:443 HTTP/1.1 Host: a\r\n", CONNECT_BAD_VERSION, "",
         0},
        {"CR alone ends the line", "CONNECT a.test:443 HTTP/1.1\rX\n", CONNECT_BAD_VERSION, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedConnect parsed = parse_connect_line(c.line);
        EXPECT_EQ(parsed.verdict, c.verdict);
        // Copied by the view's length, since no NUL follows the host: in a.test:443 the next byte
        // is the colon.
        EXPECT_EQ(std::string(parsed.host), c.host);
        EXPECT_EQ(parsed.port, c.port);
        // A refused line promises only an empty host, whose pointer need not lie within the line,
        // so the address is checked for accepted lines alone.
        if (c.verdict == CONNECT_OK) {
            // The host is a view into the line, for the caller to copy.
            EXPECT_GE(parsed.host.data(), c.line);
            EXPECT_LT(parsed.host.data(), c.line + std::string(c.line).size());
        }
    }
}

// A malformed CONNECT line gets an existing message: the bad-port one for a
// port fault, otherwise the one every CONNECT line gets with tunnels off.
TEST(ConnectLine, RejectionMessages)
{
    // The reference text comes from the general parser, given a well-formed CONNECT line. If
    // either side changes its wording alone, the comparisons below fail.
    const char* off = reject_message(parse_request_line("CONNECT a.test:443 HTTP/1.1\r\n").verdict);
    EXPECT_STREQ(off, "Unintelligible request! (type b)");
    EXPECT_STREQ(connect_reject_message(CONNECT_BAD_AUTHORITY), off);
    EXPECT_STREQ(connect_reject_message(CONNECT_BAD_VERSION), off);
    EXPECT_STREQ(connect_reject_message(CONNECT_BAD_PORT),
                 "Unintelligible request (bad port type a)");
}

// Queries sit on both sides of the bounds, since ranges include both ends: 9000-9100 holds 9000
// and 9100 but not 8999 or 9101. Ranges may overlap and come in any order, as in
// 8000-8010,443,8005-9000, where 8500 is covered by the last one only.
TEST(PortList, ParsesPortsAndRanges)
{
    const struct {
        const char* text;
        std::vector<int> inside;
        // Holds values that are no ports as well. With 1-65535, a query for -443 cut down to 16
        // bits would become 65093 and wrongly match.
        std::vector<int> outside;
    } cases[] = {
        {"443", {443}, {0, 442, 444, 80, -1, 65536}},
        {"443,8443,9000-9100", {443, 8443, 9000, 9050, 9100}, {444, 8442, 8999, 9101}},
        {"1-65535", {1, 2, 65534, 65535}, {0, 65536, -443}},
        {"80-80", {80}, {79, 81}},
        {"65535", {65535}, {65534, 0}},
        {"8000-8010,443,8005-9000", {443, 8000, 8010, 8500, 9000}, {442, 7999, 9001}},
        {"00443", {443}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PortList list = {};
        // Fatal on failure, because the queries below mean nothing without a parsed list.
        ASSERT_EQ(parse_port_list(c.text, &list), 0);
        for (int port : c.inside)
            EXPECT_TRUE(port_list_contains(list, port)) << port;
        for (int port : c.outside)
            EXPECT_FALSE(port_list_contains(list, port)) << port;
        // The list is queried once more after this call, so freeing must leave it empty and not
        // pointing at released items.
        port_list_free(list);
        EXPECT_FALSE(port_list_contains(list, 443));
    }
}

TEST(PortList, GrowsPastItsFirstBlock)
{
    std::string text;
    // Only even ports are listed, 1000 to 1098, so no two are neighbours that could be joined into
    // one range: 100 / 2 = 50 entries.
    for (int port = 1000; port < 1100; port += 2)
        text += (text.empty() ? "" : ",") + std::to_string(port);
    PortList list = {};
    ASSERT_EQ(parse_port_list(text, &list), 0);
    EXPECT_EQ(list.count, 50u);
    EXPECT_TRUE(port_list_contains(list, 1000));
    EXPECT_TRUE(port_list_contains(list, 1098));
    // 1099 lies just past the last entry, so a match would mean a range was stretched.
    EXPECT_FALSE(port_list_contains(list, 1099));
    port_list_free(list);
}

TEST(PortList, RejectsMalformedLists)
{
    // Blanks are not trimmed, a reversed range such as 100-99 is an error, and the last text has
    // an en dash where a hyphen belongs.
    for (const char* text :
         {"",     ",",         "443,",   ",443", "443,,8443", "0",        "65536",
          "0-10", "10-65536",  "100-99", "-443", "443-",      "1-2-3",    "443 ",
          " 443", "443, 8443", "+443",   "44x",  "https",     "443;8443", "9000–9100"}) {
        SCOPED_TRACE(text);
        // The existing entry lives on the stack, so a parser that freed or grew the list before
        // failing would touch memory it did not allocate. For the same reason the list is not
        // passed to port_list_free.
        PortRange kept = {7, 7};
        PortList list = {&kept, 1, 1};
        EXPECT_EQ(parse_port_list(text, &list), -1);
        EXPECT_EQ(list.items, &kept) << "untouched on failure";
        EXPECT_EQ(list.count, 1u);
    }
}
