// The head parser: the parts it hands out, resuming where it stopped, the
// limits at their edges; and the connection decisions taken from heads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "http/message_head.hpp"
#include "http/message_length.hpp"

namespace {

using namespace std::string_literals;

// A head and the bytes its views point into.
struct Parsed {
    HeadStatus status;
    // Held on the heap so that the string object keeps its address when a Parsed is moved. A short
    // std::string stores its characters inside itself, so moving it by value would leave the views
    // in head pointing at the old place.
    std::unique_ptr<std::string> bytes;
    std::unique_ptr<MessageHead> head = std::make_unique<MessageHead>();
};

// Parses one whole input in a single call with a new scan. The bytes are copied into the result
// first and the copy is what gets parsed, so callers may pass a temporary such as line +
// fields(100) and read the views for as long as they keep the Parsed.
Parsed parse(const std::string& bytes, MessageSide side = MESSAGE_REQUEST)
{
    Parsed p;
    p.bytes = std::make_unique<std::string>(bytes);
    HeadScan scan = head_scan_start();
    p.status = parse_head(p.bytes->data(), p.bytes->size(), side, scan, *p.head);
    return p;
}

// Field lines with distinct names and no closing empty line: fields(2) gives "F0: v\r\nF1: v\r\n".
// A caller that wants a complete head adds the last "\r\n" itself; one that leaves it out tests
// what is known before the end.
std::string fields(size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += "F" + std::to_string(i) + ": v\r\n";
    return out;
}

} // namespace

TEST(MessageHead, RequestParts)
{
    std::string bytes = "\r\nPOST http://a.test/x?y HTTP/1.1\r\nHost:a.test\r\nX-Empty:\r\n"
                        "X-Blanks: \t inner  value\t \r\n\r\nbody";
    Parsed p = parse(bytes);
    ASSERT_EQ(p.status, HEAD_COMPLETE);
    const MessageHead& h = *p.head;
    // The length runs from the first byte passed, so it takes in the leading empty line as well as
    // the closing one, and stops right before "body".
    EXPECT_EQ(h.length, bytes.size() - 4);
    EXPECT_EQ(h.start_line, "POST http://a.test/x?y HTTP/1.1");
    EXPECT_EQ(h.method, "POST");
    EXPECT_EQ(h.target, "http://a.test/x?y");
    EXPECT_EQ(h.version_text, "HTTP/1.1");
    EXPECT_EQ(h.version, HTTP_11);
    ASSERT_EQ(h.field_count, 3u);
    EXPECT_EQ(h.fields[0].name, "Host");
    EXPECT_EQ(h.fields[0].value, "a.test");
    EXPECT_EQ(h.fields[1].value, "");
    EXPECT_EQ(h.fields[2].name, "X-Blanks");
    EXPECT_EQ(h.fields[2].value, "inner  value");
    // Views into the bytes passed, not copies.
    EXPECT_EQ(h.fields[0].name.data(), p.bytes->data() + bytes.find("Host"));
    // Compares addresses: the result is the entry in the head's own array, so it lasts no longer
    // than the head, and a missing field gives null.
    EXPECT_EQ(find_field(h, FIELD_HOST), &h.fields[0]);
    EXPECT_EQ(find_field(h, FIELD_CONTENT_LENGTH), nullptr);
}

TEST(MessageHead, RequestLineSplitAtFirstAndLastBlank)
{
    struct Case {
        std::string line;
        std::string method, target, version;
        uint8_t http;
    };
    // The version's text is kept as sent while its class is coarser: HTTP/1.7 is classed as
    // HTTP_11, but another major number, a name in lower case or no version at all gives
    // HTTP_OTHER.
    const std::vector<Case> cases = {
        {"GET http://a/ HTTP/1.0", "GET", "http://a/", "HTTP/1.0", HTTP_10},
        {"GET http://a/ HTTP/1.7", "GET", "http://a/", "HTTP/1.7", HTTP_11},
        {"GET http://a/ HTTP/2.0", "GET", "http://a/", "HTTP/2.0", HTTP_OTHER},
        {"GET http://a/ http/1.1", "GET", "http://a/", "http/1.1", HTTP_OTHER},
        {"GET http://a/ b HTTP/1.1", "GET", "http://a/ b", "HTTP/1.1", HTTP_11},
        {"GET http://a/", "GET", "http://a/", "", HTTP_OTHER},
        {"GET", "GET", "", "", HTTP_OTHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p = parse(c.line + "\r\n\r\n");
        ASSERT_EQ(p.status, HEAD_COMPLETE);
        EXPECT_EQ(p.head->method, c.method);
        EXPECT_EQ(p.head->target, c.target);
        EXPECT_EQ(p.head->version_text, c.version);
        EXPECT_EQ(p.head->version, c.http);
    }
}

TEST(MessageHead, StatusLineParts)
{
    struct Case {
        std::string line;
        int status;
        std::string reason;
        uint8_t http;
    };
    // The reason may be missing with its blank, as after 999, or be empty behind one, as after
    // "100 "; both give an empty string.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK", 200, "OK", HTTP_11},
        {"HTTP/1.0 404 Not Found", 404, "Not Found", HTTP_10},
        {"HTTP/1.1 999", 999, "", HTTP_11},
        {"HTTP/1.1 100 ", 100, "", HTTP_11},
        {"HTTP/2.0 200 OK", 200, "OK", HTTP_OTHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p = parse(c.line + "\r\n\r\n", MESSAGE_RESPONSE);
        ASSERT_EQ(p.status, HEAD_COMPLETE);
        EXPECT_EQ(p.head->status, c.status);
        EXPECT_EQ(p.head->reason, c.reason);
        EXPECT_EQ(p.head->version, c.http);
        EXPECT_EQ(p.head->start_line, c.line);
    }
}

TEST(MessageHead, NotHttpKnownFromTheFirstByteThatRulesItOut)
{
    // For a response the verdict can come before any line ends: "HTTP/1" may still grow into a
    // status line, but the x in "HTTP/1x" stands where the dot has to be. No bytes at all rule out
    // nothing.
    HeadScan scan = head_scan_start();
    auto head = std::make_unique<MessageHead>();
    EXPECT_EQ(parse_head("HTTP/1", 6, MESSAGE_RESPONSE, scan, *head), HEAD_INCOMPLETE);
    scan = head_scan_start();
    EXPECT_EQ(parse_head("HTTP/1x", 7, MESSAGE_RESPONSE, scan, *head), HEAD_NOT_HTTP);
    scan = head_scan_start();
    EXPECT_EQ(parse_head("<", 1, MESSAGE_RESPONSE, scan, *head), HEAD_NOT_HTTP);
    scan = head_scan_start();
    EXPECT_EQ(parse_head("", 0, MESSAGE_RESPONSE, scan, *head), HEAD_INCOMPLETE);
}

TEST(MessageHead, ResumesWithoutSearchingAgain)
{
    std::string bytes = "GET http://a.test/ HTTP/1.1\r\n" + fields(50) + "\r\n";
    HeadScan scan = head_scan_start();
    auto head = std::make_unique<MessageHead>();
    // Hands over each proper prefix in turn, from 0 bytes to one short of the end, with the same
    // scan, as if the head came in a byte at a time.
    for (size_t n = 0; n < bytes.size(); n++) {
        ASSERT_EQ(parse_head(bytes.data(), n, MESSAGE_REQUEST, scan, *head), HEAD_INCOMPLETE) << n;
        // All n bytes passed so far count as searched, so the next call has only the new byte to
        // look at.
        EXPECT_EQ(scan.searched, n);
    }
    // The bytes may have moved: the scan holds offsets, not pointers.
    std::string moved = bytes;
    ASSERT_EQ(parse_head(moved.data(), moved.size(), MESSAGE_REQUEST, scan, *head), HEAD_COMPLETE);
    EXPECT_EQ(head->length, bytes.size());
    EXPECT_EQ(head->field_count, 50u);
    EXPECT_EQ(head->fields[0].name.data(), moved.data() + moved.find("F0"));
}

TEST(MessageHead, LimitsAtTheirEdges)
{
    const std::string line = "GET http://a.test/ HTTP/1.1\r\n";
    // 100 field lines pass, 101 do not; known before the empty line.
    EXPECT_EQ(parse(line + fields(100) + "\r\n").status, HEAD_COMPLETE);
    EXPECT_EQ(parse(line + fields(101)).status, HEAD_TOO_LARGE);
    // A response has room for HEAD_FIELD_ROOM fields.
    const std::string status = "HTTP/1.1 200 OK\r\n";
    EXPECT_EQ(parse(status + fields(HEAD_FIELD_ROOM) + "\r\n", MESSAGE_RESPONSE).status,
              HEAD_COMPLETE);
    EXPECT_EQ(parse(status + fields(HEAD_FIELD_ROOM + 1), MESSAGE_RESPONSE).status, HEAD_TOO_LARGE);

    // A head of exactly 64 KiB, empty line included, passes; one byte more
    // does not, and neither do 64 KiB and a byte without an end.
    for (MessageSide side : {MESSAGE_REQUEST, MESSAGE_RESPONSE}) {
        const std::string& first = side == MESSAGE_REQUEST ? line : status;
        std::string exact = first + "X: ";
        // Pads the value so that the closing "\r\n\r\n", 4 bytes, ends exactly at the limit. For
        // the request, the line's 29 bytes and "X: " make 32, which leaves 65536 - 32 - 4 = 65500
        // times v.
        exact += std::string(HEAD_MAX_BYTES - exact.size() - 4, 'v') + "\r\n\r\n";
        ASSERT_EQ(exact.size(), HEAD_MAX_BYTES);
        Parsed p = parse(exact + "next", side);
        EXPECT_EQ(p.status, HEAD_COMPLETE);
        EXPECT_EQ(p.head->length, HEAD_MAX_BYTES);
        // Takes exact again from behind its "X: " and puts one more v in front, which gives 65537
        // bytes with a proper end.
        std::string over = first + "X: v" + exact.substr(first.size() + 3);
        EXPECT_EQ(parse(over, side).status, HEAD_TOO_LARGE);
        std::string endless(HEAD_MAX_BYTES, 'v');
        endless.replace(0, first.size(), first);
        EXPECT_EQ(parse(endless, side).status, HEAD_INCOMPLETE);
        EXPECT_EQ(parse(endless + "v", side).status, HEAD_TOO_LARGE);
    }
    // Empty lines before the request line count toward the limit.
    std::string leading(HEAD_MAX_BYTES, '\n');
    EXPECT_EQ(parse(leading + line + "\r\n").status, HEAD_TOO_LARGE);
}

TEST(MessageHead, BadOnlyOnceComplete)
{
    // A fault is reported with the complete head, so a head is judged the
    // same however it is cut.
    std::string bytes = "GET http://a.test/ HTTP/1.1\r\nX: a\0b\r\n"s;
    // The NUL is already among these bytes, kept there by the s suffix of the literal, yet only
    // the missing empty line is reported.
    EXPECT_EQ(parse(bytes).status, HEAD_INCOMPLETE);
    Parsed p = parse(bytes + "\r\n");
    EXPECT_EQ(p.status, HEAD_BAD);
    EXPECT_EQ(p.head->fault, HEAD_FAULT_NUL);
    EXPECT_STREQ(head_fault_text(HEAD_FAULT_NUL), "NUL in the head");
}

namespace {

struct KeepCase {
    const char* name;
    std::string head;
    bool wants;
};

} // namespace

TEST(ConnectionDecisions, ClientAsksToKeepItsConnection)
{
    // HTTP/1.1 keeps the connection unless close is named; the other versions need keep-alive and
    // no close. The options of several Connection fields count together, as where keep-alive in
    // the first is overruled by CLOSE in the second, and each is compared as a whole token without
    // case.
    const std::vector<KeepCase> cases = {
        {"HTTP/1.1 by default", "GET http://a/ HTTP/1.1\r\n\r\n", true},
        {"HTTP/1.1 with close", "GET http://a/ HTTP/1.1\r\nConnection: close\r\n\r\n", false},
        {"HTTP/1.1, close in a list, any case",
         "GET http://a/ HTTP/1.1\r\nConnection: keep-alive\r\nConnection: x, CLOSE\r\n\r\n", false},
        {"HTTP/1.1, a token holding close is not close",
         "GET http://a/ HTTP/1.1\r\nConnection: closed\r\n\r\n", true},
        {"HTTP/1.0 by default", "GET http://a/ HTTP/1.0\r\n\r\n", false},
        {"HTTP/1.0 with keep-alive", "GET http://a/ HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         true},
        {"HTTP/1.0 with keep-alive in a list",
         "GET http://a/ HTTP/1.0\r\nConnection: x-y , keep-alive\r\n\r\n", true},
        {"HTTP/1.0 with keep-alive and close",
         "GET http://a/ HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false},
        {"HTTP/1.0, Proxy-Connection is not Connection",
         "GET http://a/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", false},
        {"unknown version as HTTP/1.0", "GET http://a/ HTTP/3.0\r\n\r\n", false},
    };
    for (const KeepCase& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.head);
        ASSERT_EQ(p.status, HEAD_COMPLETE);
        EXPECT_EQ(request_wants_keep_alive(*p.head), c.wants);
    }
}

TEST(ConnectionDecisions, Upgrade)
{
    struct Case {
        const char* name;
        std::string fields;
        bool upgrade;
    };
    // Both parts are needed: an Upgrade field and the upgrade option in Connection, in any case
    // and beside other options.
    const std::vector<Case> cases = {
        {"websocket", "Connection: Upgrade\r\nUpgrade: websocket\r\n", true},
        {"upgrade among other options", "Connection: keep-alive, upgrade\r\nUpgrade: h2c\r\n",
         true},
        {"Upgrade without Connection naming it", "Upgrade: websocket\r\n", false},
        {"Connection naming upgrade, no Upgrade field", "Connection: upgrade\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse("GET http://a/ HTTP/1.1\r\n" + c.fields + "\r\n");
        ASSERT_EQ(p.status, HEAD_COMPLETE);
        EXPECT_EQ(is_upgrade_request(*p.head), c.upgrade);
    }
}

// A 101 is relayed only when it switches to what the request offered.
TEST(ConnectionDecisions, SwitchOnlyToAnOfferedProtocol)
{
    struct Case {
        const char* name;
        std::string request_fields;
        std::string answer_fields;
        const char* offer; // upgrade_offer's list, or null
        bool fits;
    };
    const std::string up = "Connection: Upgrade\r\n";
    // The offer joins the fields with ", " and keeps the client's spelling. To fit, the answer has
    // to name at least one protocol, and each one it names must be in the offer, version included:
    // chat/2 does not answer chat/1.
    const std::vector<Case> cases = {
        {"websocket both ways", up + "Upgrade: websocket\r\n", "Upgrade: websocket\r\n",
         "websocket", true},
        {"names compared without case", up + "Upgrade: WebSocket\r\n", "Upgrade: websocket\r\n",
         "WebSocket", true},
        {"one of two offered", up + "Upgrade: h2c, chat/2\r\n", "Upgrade: chat/2\r\n",
         "h2c, chat/2", true},
        {"offers in two fields", up + "Upgrade: h2c\r\nUpgrade: chat\r\n", "Upgrade: chat\r\n",
         "h2c, chat", true},
        {"no upgrade asked for", "", "Upgrade: websocket\r\n", nullptr, false},
        {"Upgrade without Connection never left", "Upgrade: websocket\r\n",
         "Upgrade: websocket\r\n", nullptr, false},
        {"another protocol", up + "Upgrade: chat\r\n", "Upgrade: websocket\r\n", "chat", false},
        {"another version", up + "Upgrade: chat/1\r\n", "Upgrade: chat/2\r\n", "chat/1", false},
        {"one offered, one not", up + "Upgrade: chat\r\n", "Upgrade: chat, h2c\r\n", "chat", false},
        {"answer names none", up + "Upgrade: chat\r\n", "", "chat", false},
        {"answer's Upgrade empty", up + "Upgrade: chat\r\n", "Upgrade: ,\r\n", "chat", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed request = parse("GET http://a/ HTTP/1.1\r\n" + c.request_fields + "\r\n");
        Parsed answer = parse("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n" +
                                  c.answer_fields + "\r\n",
                              MESSAGE_RESPONSE);
        ASSERT_EQ(request.status, HEAD_COMPLETE);
        ASSERT_EQ(answer.status, HEAD_COMPLETE);
        char* offer = upgrade_offer(*request.head);
        EXPECT_EQ(offer == nullptr, c.offer == nullptr);
        if (offer != nullptr && c.offer != nullptr) {
            EXPECT_STREQ(offer, c.offer);
        }
        // offer is null for the cases without one, and the result must then be false, even though
        // the answer names a protocol.
        EXPECT_EQ(switch_was_offered(*answer.head, offer), c.fits);
        // The caller owns the string and releases it with free, which takes null too. The checks
        // after upgrade_offer are EXPECTs, so this line is reached even when one fails.
        free(offer);
    }
}
