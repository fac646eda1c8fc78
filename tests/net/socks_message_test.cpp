// SOCKS5 messages: every step's table fed whole, in pieces and a byte at
// a time, the method choice, the replies and the reply codes of failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "net/socks_message.hpp"

namespace {

// One function, parse, stands between the tests and the three parsers: it turns a byte string into
// a verdict and a line of text, so a single table can drive all the steps. The rows come from
// cases(), built with the small encoders, and Whole, ByteByByte and InPieces walk that table,
// differing only in how much of a row they hand over at a time. A parse begins at the first byte
// with a new result struct, so nothing is carried from one attempt to the next. verdict_at and
// expect_fields decide what may be asked of a prefix. The later tests call the library directly.
enum Step {
    GREETING,
    CREDENTIALS,
    REQUEST
};

struct Parsed {
    SocksVerdict verdict;
    std::string fields; // what the message said, when whole
};

std::string address_text(const SocksRequest& r)
{
    char text[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (r.addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&r.addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
        EXPECT_EQ(r.addr_len, sizeof(sockaddr_in));
    } else if (r.addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&r.addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
        EXPECT_EQ(r.addr_len, sizeof(sockaddr_in6));
    } else {
        return "none";
    }
    return std::string(text) + "/" + std::to_string(port);
}

// The text is put together whatever the verdict, even for empty input, so the result structs must
// be readable after SOCKS_MORE and after a failure too. Whether the text means anything is left to
// expect_fields.
Parsed parse(Step step, const std::string& bytes)
{
    Parsed p = {};
    if (step == GREETING) {
        SocksGreeting g;
        p.verdict = parse_socks_greeting(bytes, &g);
        p.fields = "v" + std::to_string(g.version);
        if ((g.offered & SOCKS_OFFERS_NONE) != 0)
            p.fields += " none";
        if ((g.offered & SOCKS_OFFERS_PASSWORD) != 0)
            p.fields += " password";
    } else if (step == CREDENTIALS) {
        SocksCredentials c;
        p.verdict = parse_socks_credentials(bytes, &c);
        // Taken by length and not up to a terminator, so a NUL inside a name does not cut it short
        // here.
        p.fields = std::string(c.name, c.name_len) + "|" + std::string(c.password, c.password_len);
        // The parser also owes a terminator right behind the counted bytes. This is checked for
        // unfinished messages as well, since it runs before the verdict is looked at.
        EXPECT_EQ(c.name[c.name_len], '\0');
        EXPECT_EQ(c.password[c.password_len], '\0');
    } else {
        SocksRequest r;
        p.verdict = parse_socks_request(bytes, &r);
        const char* kind = r.kind == SOCKS_NAME ? "name" : r.kind == SOCKS_IPV4 ? "ipv4" : "ipv6";
        p.fields = "cmd" + std::to_string(r.command) + " " + kind + " " + r.host + " " +
                   std::to_string(r.port) + " addr " +
                   (r.kind == SOCKS_NAME ? "none" : address_text(r)) + " rep" +
                   std::to_string(r.refusal);
        // A name has no socket address yet, so its length must stay 0. That includes names that
        // are refused, such as "[::1]".
        if (r.kind == SOCKS_NAME) {
            EXPECT_EQ(r.addr_len, 0u);
        }
    }
    return p;
}

// Network order, high byte first: 443 is 0x01bb and gives 01 bb. The braces make a string of
// exactly two characters, even when one of them is NUL.
std::string port_bytes(int port)
{
    return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// Seven bytes besides the name: version, command, reserved, address type 3, length, and two of
// port. "origin.test" has 11 bytes, so its request is decided at 18. The name may have at most 255
// bytes, or the length byte would wrap.
std::string name_request(uint8_t cmd, const std::string& name, int port)
{
    return std::string("\x05") + static_cast<char>(cmd) + std::string("\x00\x03", 2) +
           static_cast<char>(name.size()) + name + port_bytes(port);
}

// Three bytes besides the texts: the version and two lengths. "alice" and "secret" make 3 + 5 + 6
// = 14. Neither text may be longer than 255 bytes.
std::string credentials(const std::string& name, const std::string& password)
{
    return std::string("\x01") + static_cast<char>(name.size()) + name +
           static_cast<char>(password.size()) + password;
}

// The length 10 is spelled out because the third byte is NUL, where a plain literal would end.
// Cases alter it by offset: 1 is the command, 2 the reserved byte, 8 and 9 the port.
const std::string CONNECT_V4 = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10);

struct Case {
    const char* name;
    Step step;
    std::string bytes;
    SocksVerdict verdict;
    // For a bad byte this is its position counted from 1: the reserved byte is the third, so 3.
    // For an overlong input it is the length of the first message, without what follows.
    size_t decided_at;  // the fewest bytes that decide the verdict
    // Rows with a failing verdict leave this empty, and it is not compared. The "*" stands where
    // the text would hold a NUL, which a literal could not carry; NulInTheUserName checks that
    // one.
    std::string fields; // checked when the message is whole, unless "*"
};

std::vector<Case> cases()
{
    // Four labels of 63 and three dots are 255 bytes, the most a length byte can say, so the whole
    // request has 7 + 255 = 262.
    const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                  std::string(63, 'c') + "." + std::string(63, 'd');
    // The longest credentials: 3 + 255 + 255 = 513 bytes. Two different letters make a boundary
    // that is off by one visible.
    const std::string x255(255, 'x');
    const std::string y255(255, 'y');
    // A count of 255 followed by methods 0 to 254, 257 bytes in all. Both known methods, 0 and 2,
    // are among them.
    std::string all_methods = "\x05\xff";
    for (int i = 0; i < 255; i++)
        all_methods += static_cast<char>(i);
    // SOCKS_DONE with a rep other than 0 is a message that was read whole but is to be refused
    // with that code. The command is judged before the name: BIND with an empty name gives rep7,
    // not rep4. An address type not known is decided after 4 bytes, leaving host empty and port 0,
    // and the bytes behind it do not make it overlong.
    return {
        {"no authentication", GREETING, std::string("\x05\x01\x00", 3), SOCKS_DONE, 3, "v5 none"},
        {"both methods", GREETING, std::string("\x05\x02\x00\x02", 4), SOCKS_DONE, 4,
         "v5 none password"},
        {"username/password only", GREETING, "\x05\x01\x02", SOCKS_DONE, 3, "v5 password"},
        {"no methods at all", GREETING, std::string("\x05\x00", 2), SOCKS_DONE, 2, "v5"},
        {"only methods not known", GREETING, "\x05\x03\x01\x80\xfe", SOCKS_DONE, 5, "v5"},
        {"all 255 methods", GREETING, all_methods, SOCKS_DONE, 257, "v5 none password"},
        {"SOCKS4", GREETING, std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9),
         SOCKS_BAD_VERSION, 1, ""},
        {"an HTTP request", GREETING, "GET / HTTP/1.1\r\n", SOCKS_BAD_VERSION, 1, ""},
        {"greeting and request at once", GREETING, std::string("\x05\x01\x00", 3) + CONNECT_V4,
         SOCKS_OVERLONG, 3, "v5 none"},

        {"name and password", CREDENTIALS, credentials("alice", "secret"), SOCKS_DONE, 14,
         "alice|secret"},
        {"empty name and password", CREDENTIALS, credentials("", ""), SOCKS_DONE, 3, "|"},
        {"empty password", CREDENTIALS, credentials("alice", ""), SOCKS_DONE, 8, "alice|"},
        {"empty name", CREDENTIALS, credentials("", "pw"), SOCKS_DONE, 5, "|pw"},
        {"255 bytes each", CREDENTIALS, credentials(x255, y255), SOCKS_DONE, 513,
         x255 + "|" + y255},
        {"a NUL in the name", CREDENTIALS, credentials(std::string("a\0b", 3), "pw"), SOCKS_DONE, 8,
         "*"},
        {"a colon in the name", CREDENTIALS, credentials("a:b", "c:d"), SOCKS_DONE, 9, "a:b|c:d"},
        {"version 5 instead of 1", CREDENTIALS, credentials("a", "b").replace(0, 1, "\x05"),
         SOCKS_BAD_VERSION, 1, ""},
        {"credentials and more", CREDENTIALS, credentials("a", "b") + "\x05", SOCKS_OVERLONG, 5,
         "a|b"},

        {"IPv4", REQUEST, CONNECT_V4, SOCKS_DONE, 10,
         "cmd1 ipv4 127.0.0.1 80 addr 127.0.0.1/80 rep0"},
        {"IPv6", REQUEST,
         std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" + port_bytes(443),
         SOCKS_DONE, 22, "cmd1 ipv6 ::1 443 addr ::1/443 rep0"},
        {"a name", REQUEST, name_request(1, "origin.test", 8080), SOCKS_DONE, 18,
         "cmd1 name origin.test 8080 addr none rep0"},
        {"a name of 255 bytes", REQUEST, name_request(1, long_name, 443), SOCKS_DONE, 262,
         "cmd1 name " + long_name + " 443 addr none rep0"},
        {"an IPv4 literal as a name", REQUEST, name_request(1, "127.0.0.2", 443), SOCKS_DONE, 16,
         "cmd1 ipv4 127.0.0.2 443 addr 127.0.0.2/443 rep0"},
        {"an IPv6 literal as a name, in its usual text", REQUEST, name_request(1, "0:0:0::0:1", 22),
         SOCKS_DONE, 17, "cmd1 ipv6 ::1 22 addr ::1/22 rep0"},
        {"a mapped literal as a name", REQUEST, name_request(1, "::ffff:127.0.0.1", 1), SOCKS_DONE,
         23, "cmd1 ipv6 ::ffff:127.0.0.1 1 addr ::ffff:127.0.0.1/1 rep0"},
        {"an IPv6 literal in brackets is no name", REQUEST, name_request(1, "[::1]", 443),
         SOCKS_DONE, 12, "cmd1 name [::1] 443 addr none rep4"},
        {"port 0, left to the rules", REQUEST, name_request(1, "origin.test", 0), SOCKS_DONE, 18,
         "cmd1 name origin.test 0 addr none rep0"},
        {"port 65535", REQUEST, std::string(CONNECT_V4).replace(8, 2, "\xff\xff"), SOCKS_DONE, 10,
         "cmd1 ipv4 127.0.0.1 65535 addr 127.0.0.1/65535 rep0"},
        {"an empty name", REQUEST, name_request(1, "", 80), SOCKS_DONE, 7,
         "cmd1 name  80 addr none rep4"},
        {"a NUL in the name", REQUEST, name_request(1, std::string("allowed.test\0x", 14), 80),
         SOCKS_DONE, 21, "cmd1 name allowed.test?x 80 addr none rep4"},
        {"a line end in the name", REQUEST, name_request(1, "a.test\r\nX", 80), SOCKS_DONE, 16,
         "cmd1 name a.test\r\nX 80 addr none rep4"},
        {"a blank in the name", REQUEST, name_request(1, "a test", 80), SOCKS_DONE, 13,
         "cmd1 name a test 80 addr none rep4"},
        {"a port in the name", REQUEST, name_request(1, "a.test:22", 80), SOCKS_DONE, 16,
         "cmd1 name a.test:22 80 addr none rep4"},
        {"BIND", REQUEST, std::string(CONNECT_V4).replace(1, 1, "\x02"), SOCKS_DONE, 10,
         "cmd2 ipv4 127.0.0.1 80 addr 127.0.0.1/80 rep7"},
        {"UDP ASSOCIATE", REQUEST, name_request(3, "a.test", 53), SOCKS_DONE, 13,
         "cmd3 name a.test 53 addr none rep7"},
        {"a command not known", REQUEST, name_request(9, "a.test", 53), SOCKS_DONE, 13,
         "cmd9 name a.test 53 addr none rep7"},
        {"BIND with a bad name is still a command not supported", REQUEST, name_request(2, "", 53),
         SOCKS_DONE, 7, "cmd2 name  53 addr none rep7"},
        {"an address type not known ends the message", REQUEST,
         std::string("\x05\x01\x00\x02\x7f\x00\x00\x01\x00\x50", 10), SOCKS_DONE, 4,
         "cmd1 name  0 addr none rep8"},
        {"a reserved byte that is not 0", REQUEST, std::string(CONNECT_V4).replace(2, 1, "\x01"),
         SOCKS_MALFORMED, 3, ""},
        {"version 4", REQUEST, std::string(CONNECT_V4).replace(0, 1, "\x04"), SOCKS_BAD_VERSION, 1,
         ""},
        {"a request and the first bytes of the tunnel", REQUEST, CONNECT_V4 + "GET /",
         SOCKS_OVERLONG, 10, "cmd1 ipv4 127.0.0.1 80 addr 127.0.0.1/80 rep0"},
        {"two requests", REQUEST, CONNECT_V4 + CONNECT_V4, SOCKS_OVERLONG, 10,
         "cmd1 ipv4 127.0.0.1 80 addr 127.0.0.1/80 rep0"},
    };
}

// The verdict a step meets once it holds the first n bytes of the case,
// n at least decided_at: a message with bytes after it is whole, and
// nothing more, at the point where it ends.
SocksVerdict verdict_at(const Case& c, size_t n)
{
    // The greeting with a request behind it is decided at 3: three bytes are SOCKS_DONE, four are
    // already SOCKS_OVERLONG.
    if (c.verdict == SOCKS_OVERLONG && n == c.decided_at)
        return SOCKS_DONE;
    return c.verdict;
}

// An overlong input still has to report its first message correctly, so it is compared like a
// whole one. After other verdicts the fields promise nothing.
void expect_fields(const Case& c, const Parsed& p)
{
    if (c.fields != "*" && (p.verdict == SOCKS_DONE || p.verdict == SOCKS_OVERLONG)) {
        EXPECT_EQ(p.fields, c.fields);
    }
}

} // namespace

TEST(SocksMessage, Whole)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.step, c.bytes);
        EXPECT_EQ(p.verdict, c.verdict);
        expect_fields(c, p);
    }
}

// Every prefix: a proper start of the message is SOCKS_MORE and nothing
// else, and once the verdict is decided longer input keeps it.
TEST(SocksMessage, ByteByByte)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // From the empty prefix up to and including the whole input, each parsed from the start.
        for (size_t n = 0; n <= c.bytes.size(); n++) {
            SCOPED_TRACE(n);
            Parsed p = parse(c.step, c.bytes.substr(0, n));
            if (n < c.decided_at) {
                // ASSERT leaves the test at the first wrong prefix; otherwise one mistake could be
                // reported hundreds of times for a long row.
                ASSERT_EQ(p.verdict, SOCKS_MORE);
            } else {
                ASSERT_EQ(p.verdict, verdict_at(c, n));
                if (n == c.decided_at)
                    expect_fields(c, p);
            }
        }
    }
}

// As a connection reads them: pieces are added to what came before and the
// step stops at the first verdict.
TEST(SocksMessage, InPieces)
{
    for (const Case& c : cases()) {
        for (size_t piece : {2u, 3u, 5u, 7u, 64u}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            std::string got;
            // Starts as SOCKS_MORE so that the loop is entered.
            Parsed p = {SOCKS_MORE, ""};
            // substr clips the last piece to what is left. After a verdict the rest is not added,
            // so got may be shorter than the row's bytes.
            for (size_t at = 0; at < c.bytes.size() && p.verdict == SOCKS_MORE; at += piece) {
                got += c.bytes.substr(at, piece);
                p = parse(c.step, got);
            }
            // Catches a verdict given too early, and keeps to what verdict_at needs from its n.
            ASSERT_GE(got.size(), c.decided_at);
            // The verdict depends on where the pieces fall. For the greeting with a request behind
            // it, pieces of 3 stop at exactly 3 bytes with SOCKS_DONE, while pieces of 2 go from 2
            // to 4 and meet SOCKS_OVERLONG.
            EXPECT_EQ(p.verdict, verdict_at(c, got.size()));
            expect_fields(c, p);
        }
    }
}

// No bytes must mean waiting, not a bad version.
TEST(SocksMessage, NothingYet)
{
    for (Step step : {GREETING, CREDENTIALS, REQUEST})
        EXPECT_EQ(parse(step, "").verdict, SOCKS_MORE);
}

// The NUL is kept as part of the name and is no error in this step, unlike in a host name, which
// is refused with rep4. Only name_len tells the real length.
TEST(SocksMessage, NulInTheUserName)
{
    SocksCredentials c;
    ASSERT_EQ(parse_socks_credentials(credentials(std::string("a\0b", 3), "pw"), &c), SOCKS_DONE);
    EXPECT_EQ(std::string(c.name, c.name_len), std::string("a\0b", 3));
}

// When a password is wanted, nothing else will do: an offer of no authentication alone is refused.
// When none is wanted, no authentication wins wherever it stands in the list, and
// username/password is still taken if it is the only known method offered.
TEST(SocksMessage, MethodChoice)
{
    const struct {
        const char* greeting;
        // Given by hand, as several greetings contain a NUL and strlen would stop there.
        size_t len;
        bool want_password;
        uint8_t method;
    } cases[] = {
        {"\x05\x01\x00", 3, false, SOCKS_METHOD_NONE},
        {"\x05\x01\x00", 3, true, SOCKS_METHOD_REFUSED},
        {"\x05\x01\x02", 3, true, SOCKS_METHOD_PASSWORD},
        {"\x05\x01\x02", 3, false, SOCKS_METHOD_PASSWORD},
        {"\x05\x02\x02\x00", 4, false, SOCKS_METHOD_NONE},
        {"\x05\x02\x00\x02", 4, true, SOCKS_METHOD_PASSWORD},
        {"\x05\x00", 2, false, SOCKS_METHOD_REFUSED},
        {"\x05\x01\x01", 3, true, SOCKS_METHOD_REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " bytes, password " << c.want_password);
        SocksGreeting g;
        ASSERT_EQ(parse_socks_greeting(std::string_view(c.greeting, c.len), &g), SOCKS_DONE);
        EXPECT_EQ(socks_pick_method(g, c.want_password), c.method);
    }
}

TEST(SocksMessage, Replies)
{
    sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
    // Two different bytes, so a port written in the wrong order shows: the reply must end in 12
    // 34.
    v4.sin_port = htons(0x1234);
    sockaddr_in6 v6 = {};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &v6.sin6_addr);
    v6.sin6_port = htons(443);
    // An IPv4 address in IPv6 form must go out as type 1 with its last four bytes, not as type 4.
    // It ends in 2 so that it cannot be mistaken for the plain IPv4 row.
    sockaddr_in6 mapped = {};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.2", &mapped.sin6_addr);
    mapped.sin6_port = htons(5);
    const struct {
        const char* name;
        SocksReply rep;
        // Null when there is no address to report; the reply then carries type 1 with address and
        // port all zero.
        const sockaddr* bound;
        std::string bytes;
    } cases[] = {
        {"a failure", SOCKS_NOT_ALLOWED, nullptr, std::string("\x05\x02\x00\x01\0\0\0\0\0\0", 10)},
        {"IPv4", SOCKS_SUCCEEDED, reinterpret_cast<const sockaddr*>(&v4),
         std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34", 10)},
        {"IPv6", SOCKS_SUCCEEDED, reinterpret_cast<const sockaddr*>(&v6),
         std::string("\x05\x00\x00\x04", 4) + std::string(15, '\0') + "\x01\x01\xbb"},
        {"mapped IPv4 as IPv4", SOCKS_SUCCEEDED, reinterpret_cast<const sockaddr*>(&mapped),
         std::string("\x05\x00\x00\x01\x7f\x00\x00\x02\x00\x05", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to hold the longest reply here, the IPv6 one: 4 + 16 + 2 = 22 bytes.
        uint8_t out[SOCKS_REPLY_MAX];
        size_t n = encode_socks_reply(c.rep, c.bound, out);
        // Only the n bytes reported are compared, so a wrong length fails as well as a wrong byte.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), c.bytes);
    }
}

TEST(SocksMessage, ReplyForEachFailure)
{
    // Indexed by the value of FailureCause, so the rows must keep the order of that enum. A cause
    // added there needs its row at the same place: one put in the middle shifts those after it,
    // and one left out at the end is filled with 0 without a word from the compiler.
    const SocksReply expected[CAUSE_COUNT] = {
        SOCKS_GENERAL_FAILURE,     // none: never asked, but not a success
        SOCKS_CONNECTION_REFUSED,  // refused
        SOCKS_TTL_EXPIRED,         // timed out
        SOCKS_NETWORK_UNREACHABLE, // network unreachable
        SOCKS_HOST_UNREACHABLE,    // host unreachable
        SOCKS_GENERAL_FAILURE,     // reset
        SOCKS_GENERAL_FAILURE,     // not permitted
        SOCKS_GENERAL_FAILURE,     // no local address
        SOCKS_GENERAL_FAILURE,     // connect failed
        SOCKS_HOST_UNREACHABLE,    // no such name
        SOCKS_HOST_UNREACHABLE,    // no address
        SOCKS_TTL_EXPIRED,         // name server silent
        SOCKS_HOST_UNREACHABLE,    // name server failed
        SOCKS_HOST_UNREACHABLE,    // name server unreachable
        SOCKS_HOST_UNREACHABLE,    // bad name
        SOCKS_HOST_UNREACHABLE,    // lookup failed
        SOCKS_GENERAL_FAILURE,     // closed
    };
    for (unsigned c = 0; c < CAUSE_COUNT; c++) {
        SCOPED_TRACE(cause_label(static_cast<FailureCause>(c)));
        EXPECT_EQ(socks_reply_for(static_cast<FailureCause>(c)), expected[c]);
    }
}
