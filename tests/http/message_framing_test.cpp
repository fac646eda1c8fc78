// Where a message ends and what is refused: the head parser, the length
// rules and the body framer together, as the relay uses them.  Every case
// is framed whole, in 7-byte pieces and byte by byte, with the same
// result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/body_framer.hpp"
#include "http/message_length.hpp"
#include "support/framed_message.hpp"

namespace {

using namespace std::string_literals;

constexpr size_t ALL = static_cast<size_t>(-1); // end: the whole message

struct FrameCase {
    const char* name;
    std::string bytes;
    FramedOutcome outcome;
    uint8_t fault; // the outcome's fault, 0 for an accepted message
    uint8_t kind;  // BodyKind, when the head was accepted
    size_t end;    // accepted: the message's length (ALL: every byte); bad body: bytes accepted
};

const std::string GET = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n";
const std::string POST = "POST http://a.test/f HTTP/1.1\r\nHost: a.test\r\n";
const std::string POST10 = "POST http://a.test/f HTTP/1.0\r\n";
const std::string CHUNKED = POST + "Transfer-Encoding: chunked\r\n\r\n";
const std::string NEXT = "GET http://b.test/ HTTP/1.1\r\n\r\n"; // a pipelined request

std::string fields(int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += "X-" + std::to_string(i) + ": v\r\n";
    return out;
}

const std::vector<FrameCase>& request_cases()
{
    static const std::vector<FrameCase> cases = {
        // The length rules.
        {"no body", GET + "\r\n" + NEXT, FRAMED_ACCEPT, 0, BODY_NONE, GET.size() + 2},
        {"Content-Length", POST + "Content-Length: 5\r\n\r\nhello" + NEXT, FRAMED_ACCEPT, 0,
         BODY_LENGTH, POST.size() + 21 + 5},
        {"Content-Length 0", POST + "Content-Length: 0\r\n\r\n" + NEXT, FRAMED_ACCEPT, 0,
         BODY_LENGTH, POST.size() + 21},
        {"Content-Length, leading zeros", POST + "Content-Length: 005\r\n\r\nhello", FRAMED_ACCEPT,
         0, BODY_LENGTH, ALL},
        {"Content-Length beyond the bytes", POST + "Content-Length: 6\r\n\r\nhello",
         FRAMED_INCOMPLETE, 0, 0, 0},
        {"largest Content-Length", POST + "Content-Length: 9223372036854775807\r\n\r\nx",
         FRAMED_INCOMPLETE, 0, 0, 0},
        {"chunked", CHUNKED + "5\r\nhello\r\n0\r\n\r\n" + NEXT, FRAMED_ACCEPT, 0, BODY_CHUNKED,
         CHUNKED.size() + 15},
        {"chunked, hex sizes in both cases",
         CHUNKED + "a\r\n0123456789\r\nB\r\n0123456789a\r\n000\r\n\r\n", FRAMED_ACCEPT, 0,
         BODY_CHUNKED, ALL},
        {"chunked, extensions",
         CHUNKED + "5;a\r\nhello\r\n5;a=b;c=\"d;\\\"e\"\r\nhello\r\n0;z=1\r\n\r\n", FRAMED_ACCEPT,
         0, BODY_CHUNKED, ALL},
        {"chunked, blanks before ; and around =",
         CHUNKED + "5 ;ext\r\nhello\r\n5\t; a = b\r\nhello\r\n0\r\n\r\n", FRAMED_ACCEPT, 0,
         BODY_CHUNKED, ALL},
        {"chunked, trailer fields", CHUNKED + "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY:\r\n\r\n" + NEXT,
         FRAMED_ACCEPT, 0, BODY_CHUNKED, CHUNKED.size() + 29},
        {"chunked, CR LF inside chunk data is data", CHUNKED + "4\r\n\r\n\r\n\r\n0\r\n\r\n",
         FRAMED_ACCEPT, 0, BODY_CHUNKED, ALL},
        {"chunked, not yet ended", CHUNKED + "5\r\nhello\r\n", FRAMED_INCOMPLETE, 0, 0, 0},
        {"coding name in capitals", POST + "Transfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n",
         FRAMED_ACCEPT, 0, BODY_CHUNKED, ALL},
        {"value with a leading blank: OWS, trimmed",
         POST + "Transfer-Encoding:  \tchunked \r\n\r\n0\r\n\r\n", FRAMED_ACCEPT, 0, BODY_CHUNKED,
         ALL},
        {"no blank after the colon", POST + "Transfer-Encoding:chunked\r\n\r\n0\r\n\r\n",
         FRAMED_ACCEPT, 0, BODY_CHUNKED, ALL},
        {"gzip, then chunked", POST + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         FRAMED_ACCEPT, 0, BODY_CHUNKED, ALL},
        {"codings over two fields, chunked last",
         POST + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         FRAMED_ACCEPT, 0, BODY_CHUNKED, ALL},
        {"bare LF line ends in the head", "POST http://a.test/ HTTP/1.1\nContent-Length: 2\n\nok",
         FRAMED_ACCEPT, 0, BODY_LENGTH, ALL},
        {"empty lines before the request line belong to it", "\r\n\n" + GET + "\r\n", FRAMED_ACCEPT,
         0, BODY_NONE, ALL},
        {"HTTP/1.0 without fields", "GET http://a.test/ HTTP/1.0\r\n\r\n", FRAMED_ACCEPT, 0,
         BODY_NONE, ALL},
        {"100 fields", "GET http://a.test/ HTTP/1.1\r\n" + fields(100) + "\r\n", FRAMED_ACCEPT, 0,
         BODY_NONE, ALL},

        // Length refusals.
        {"both Transfer-Encoding and Content-Length",
         POST + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         FRAMED_BAD_LENGTH, FRAMING_TE_AND_CL, BODY_NONE, 0},
        {"Transfer-Encoding in HTTP/1.0", POST10 + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         FRAMED_BAD_LENGTH, FRAMING_TE_NOT_HTTP11, BODY_NONE, 0},
        {"Transfer-Encoding in an unknown version",
         "POST http://a.test/ HTTP/0.9\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         FRAMED_BAD_LENGTH, FRAMING_TE_NOT_HTTP11, BODY_NONE, 0},
        {"xchunked", POST + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", FRAMED_BAD_LENGTH,
         FRAMING_TE_NOT_CHUNKED, BODY_NONE, 0},
        {"chunked, identity", POST + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
         FRAMED_BAD_LENGTH, FRAMING_TE_NOT_CHUNKED, BODY_NONE, 0},
        {"identity alone", POST + "Transfer-Encoding: identity\r\n\r\n", FRAMED_BAD_LENGTH,
         FRAMING_TE_NOT_CHUNKED, BODY_NONE, 0},
        {"chunked with a parameter", POST + "Transfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n",
         FRAMED_BAD_LENGTH, FRAMING_TE_NOT_CHUNKED, BODY_NONE, 0},
        {"chunked, then an empty element", POST + "Transfer-Encoding: chunked,\r\n\r\n0\r\n\r\n",
         FRAMED_BAD_LENGTH, FRAMING_TE_NOT_CHUNKED, BODY_NONE, 0},
        {"empty Transfer-Encoding", POST + "Transfer-Encoding:\r\n\r\n", FRAMED_BAD_LENGTH,
         FRAMING_TE_NOT_CHUNKED, BODY_NONE, 0},
        {"duplicated Transfer-Encoding field",
         POST + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         FRAMED_BAD_LENGTH, FRAMING_TE_CHUNKED_TWICE, BODY_NONE, 0},
        {"chunked named twice in one field", POST + "Transfer-Encoding: chunked, chunked\r\n\r\n",
         FRAMED_BAD_LENGTH, FRAMING_TE_CHUNKED_TWICE, BODY_NONE, 0},
        {"chunked, then gzip in a second field",
         POST + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", FRAMED_BAD_LENGTH,
         FRAMING_TE_NOT_CHUNKED, BODY_NONE, 0},
        {"Content-Length: +5", POST + "Content-Length: +5\r\n\r\nhello", FRAMED_BAD_LENGTH,
         FRAMING_CL_NOT_DIGITS, BODY_NONE, 0},
        {"Content-Length: -1", POST + "Content-Length: -1\r\n\r\n", FRAMED_BAD_LENGTH,
         FRAMING_CL_NOT_DIGITS, BODY_NONE, 0},
        {"Content-Length: 0x5", POST + "Content-Length: 0x5\r\n\r\nhello", FRAMED_BAD_LENGTH,
         FRAMING_CL_NOT_DIGITS, BODY_NONE, 0},
        {"Content-Length with a blank inside", POST + "Content-Length: 5 5\r\n\r\nhello",
         FRAMED_BAD_LENGTH, FRAMING_CL_NOT_DIGITS, BODY_NONE, 0},
        {"Content-Length: 5, 5", POST + "Content-Length: 5, 5\r\n\r\nhello", FRAMED_BAD_LENGTH,
         FRAMING_CL_LIST, BODY_NONE, 0},
        {"Content-Length: 5,", POST + "Content-Length: 5,\r\n\r\nhello", FRAMED_BAD_LENGTH,
         FRAMING_CL_LIST, BODY_NONE, 0},
        {"empty Content-Length", POST + "Content-Length:\r\n\r\n", FRAMED_BAD_LENGTH,
         FRAMING_CL_NOT_DIGITS, BODY_NONE, 0},
        {"blank Content-Length", POST + "Content-Length:   \r\n\r\n", FRAMED_BAD_LENGTH,
         FRAMING_CL_NOT_DIGITS, BODY_NONE, 0},
        {"two equal Content-Length fields",
         POST + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", FRAMED_BAD_LENGTH,
         FRAMING_CL_REPEATED, BODY_NONE, 0},
        {"two Content-Length fields, names in other cases",
         POST + "content-length: 5\r\nCONTENT-LENGTH: 6\r\n\r\nhello!", FRAMED_BAD_LENGTH,
         FRAMING_CL_REPEATED, BODY_NONE, 0},
        {"Content-Length of 2^63", POST + "Content-Length: 9223372036854775808\r\n\r\n",
         FRAMED_BAD_LENGTH, FRAMING_CL_TOO_BIG, BODY_NONE, 0},
        {"Content-Length of 20 digits", POST + "Content-Length: 18446744073709551621\r\n\r\nhello",
         FRAMED_BAD_LENGTH, FRAMING_CL_TOO_BIG, BODY_NONE, 0},

        // Head refusals.
        {"Transfer-Encoding : chunked", POST + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
         FRAMED_BAD_HEAD, HEAD_FAULT_BLANK_BEFORE_COLON, 0, 0},
        {"tab before the colon", POST + "Content-Length\t: 5\r\n\r\nhello", FRAMED_BAD_HEAD,
         HEAD_FAULT_BLANK_BEFORE_COLON, 0, 0},
        {"folded value: a line that begins with a blank",
         POST + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", FRAMED_BAD_HEAD,
         HEAD_FAULT_FOLDED, 0, 0},
        {"field line after the request line begins with a blank",
         "POST http://a.test/ HTTP/1.1\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         FRAMED_BAD_HEAD, HEAD_FAULT_FOLDED, 0, 0},
        {"field line begins with a tab", GET + "\tX: y\r\n\r\n", FRAMED_BAD_HEAD, HEAD_FAULT_FOLDED,
         0, 0},
        {"name that is not a token", GET + "X(y): 1\r\n\r\n", FRAMED_BAD_HEAD, HEAD_FAULT_BAD_NAME,
         0, 0},
        {"name with a blank inside", GET + "Content Length: 5\r\n\r\n", FRAMED_BAD_HEAD,
         HEAD_FAULT_BAD_NAME, 0, 0},
        {"empty name", GET + ": x\r\n\r\n", FRAMED_BAD_HEAD, HEAD_FAULT_BAD_NAME, 0, 0},
        {"non-ASCII name", GET + "X\xc3\xa9: 1\r\n\r\n", FRAMED_BAD_HEAD, HEAD_FAULT_BAD_NAME, 0,
         0},
        {"line without a colon", GET + "Content-Length 5\r\n\r\nhello", FRAMED_BAD_HEAD,
         HEAD_FAULT_NO_COLON, 0, 0},
        {"bare CR in a value", GET + "X: a\rContent-Length: 5\r\n\r\nhello", FRAMED_BAD_HEAD,
         HEAD_FAULT_BARE_CR, 0, 0},
        {"bare CR ending a field line", GET + "Content-Length: 5\r\r\n\r\nhello", FRAMED_BAD_HEAD,
         HEAD_FAULT_BARE_CR, 0, 0},
        {"bare CR in the request line", "GET http://a.test/\r HTTP/1.1\r\n\r\n", FRAMED_BAD_HEAD,
         HEAD_FAULT_BARE_CR, 0, 0},
        {"CR CR LF before the empty line", GET + "\r\r\n\r\n", FRAMED_BAD_HEAD, HEAD_FAULT_BARE_CR,
         0, 0},
        {"NUL in a value", GET + "X: a\0b\r\n\r\n"s, FRAMED_BAD_HEAD, HEAD_FAULT_NUL, 0, 0},
        {"NUL in the request line", "GET http://a.test/\0 HTTP/1.1\r\n\r\n"s, FRAMED_BAD_HEAD,
         HEAD_FAULT_NUL, 0, 0},
        {"101 fields", "GET http://a.test/ HTTP/1.1\r\n" + fields(101) + "\r\n", FRAMED_TOO_LARGE,
         0, 0, 0},
        {"head of 64 KiB and one byte", GET + "X: " + std::string(65536, 'v') + "\r\n\r\n",
         FRAMED_TOO_LARGE, 0, 0, 0},

        // Chunked refusals: end is the bytes accepted before the fault.
        {"chunk size 0x5", CHUNKED + "0x5\r\nhello\r\n0\r\n\r\n", FRAMED_BAD_BODY, FRAME_FAULT_SIZE,
         BODY_CHUNKED, CHUNKED.size() + 1},
        {"chunk size -1", CHUNKED + "-1\r\nhello\r\n0\r\n\r\n", FRAMED_BAD_BODY, FRAME_FAULT_SIZE,
         BODY_CHUNKED, CHUNKED.size()},
        {"chunk size +5", CHUNKED + "+5\r\nhello\r\n0\r\n\r\n", FRAMED_BAD_BODY, FRAME_FAULT_SIZE,
         BODY_CHUNKED, CHUNKED.size()},
        {"empty chunk size", CHUNKED + "\r\nhello\r\n0\r\n\r\n", FRAMED_BAD_BODY, FRAME_FAULT_SIZE,
         BODY_CHUNKED, CHUNKED.size()},
        {"chunk size with a leading blank", CHUNKED + " 5\r\nhello\r\n0\r\n\r\n", FRAMED_BAD_BODY,
         FRAME_FAULT_SIZE, BODY_CHUNKED, CHUNKED.size()},
        {"17 hex digits", CHUNKED + "10000000000000000\r\nx\r\n0\r\n\r\n", FRAMED_BAD_BODY,
         FRAME_FAULT_SIZE, BODY_CHUNKED, CHUNKED.size() + 16},
        {"chunk size of 2^63", CHUNKED + "8000000000000000\r\nx\r\n0\r\n\r\n", FRAMED_BAD_BODY,
         FRAME_FAULT_SIZE, BODY_CHUNKED, CHUNKED.size() + 15},
        {"largest chunk size, leading zeros", CHUNKED + "00007fffffffffffffff\r\nx",
         FRAMED_INCOMPLETE, 0, 0, 0},
        {"LF-only chunk lines", CHUNKED + "5\nhello\n0\n\n", FRAMED_BAD_BODY, FRAME_FAULT_LINE_END,
         BODY_CHUNKED, CHUNKED.size() + 1},
        {"CR not followed by LF after the size", CHUNKED + "5\rhello\r\n0\r\n\r\n", FRAMED_BAD_BODY,
         FRAME_FAULT_LINE_END, BODY_CHUNKED, CHUNKED.size() + 2},
        {"LF-only end of chunk data", CHUNKED + "5\r\nhello\n0\r\n\r\n", FRAMED_BAD_BODY,
         FRAME_FAULT_DATA_END, BODY_CHUNKED, CHUNKED.size() + 8},
        {"no CR LF after chunk data", CHUNKED + "5\r\nhello0\r\n\r\n", FRAMED_BAD_BODY,
         FRAME_FAULT_DATA_END, BODY_CHUNKED, CHUNKED.size() + 8},
        {"chunk data longer than its size", CHUNKED + "3\r\nhello\r\n0\r\n\r\n", FRAMED_BAD_BODY,
         FRAME_FAULT_DATA_END, BODY_CHUNKED, CHUNKED.size() + 6},
        {"blank after the size, no extension", CHUNKED + "5 \r\nhello\r\n0\r\n\r\n",
         FRAMED_BAD_BODY, FRAME_FAULT_EXTENSION, BODY_CHUNKED, CHUNKED.size() + 2},
        {"extension without a name", CHUNKED + "5;\r\nhello\r\n0\r\n\r\n", FRAMED_BAD_BODY,
         FRAME_FAULT_EXTENSION, BODY_CHUNKED, CHUNKED.size() + 2},
        {"extension value never closed", CHUNKED + "5;a=\"b\r\nhello\r\n0\r\n\r\n", FRAMED_BAD_BODY,
         FRAME_FAULT_EXTENSION, BODY_CHUNKED, CHUNKED.size() + 6},
        {"extension with a bare LF", CHUNKED + "5;a\nhello\r\n0\r\n\r\n", FRAMED_BAD_BODY,
         FRAME_FAULT_EXTENSION, BODY_CHUNKED, CHUNKED.size() + 3},
        {"trailer line folded", CHUNKED + "0\r\nX: 1\r\n 2\r\n\r\n", FRAMED_BAD_BODY,
         FRAME_FAULT_TRAILER, BODY_CHUNKED, CHUNKED.size() + 9},
        {"trailer line without a colon", CHUNKED + "0\r\nX\r\n\r\n", FRAMED_BAD_BODY,
         FRAME_FAULT_TRAILER, BODY_CHUNKED, CHUNKED.size() + 4},
        {"trailer line with a bare LF", CHUNKED + "0\r\nX: 1\n\r\n", FRAMED_BAD_BODY,
         FRAME_FAULT_TRAILER, BODY_CHUNKED, CHUNKED.size() + 7},
        {"LF-only final line", CHUNKED + "0\r\n\n", FRAMED_BAD_BODY, FRAME_FAULT_TRAILER,
         BODY_CHUNKED, CHUNKED.size() + 3},
    };
    return cases;
}

struct ResponseCase {
    const char* name;
    const char* method;
    std::string bytes;
    FramedOutcome outcome;
    uint8_t fault;
    uint8_t kind;
    size_t end;
    size_t interim;
};

const std::string OK = "HTTP/1.1 200 OK\r\n";

const std::vector<ResponseCase>& response_cases()
{
    static const std::vector<ResponseCase> cases = {
        {"to HEAD: no body whatever the length", "HEAD", OK + "Content-Length: 10\r\n\r\n",
         FRAMED_ACCEPT, 0, BODY_NONE, ALL, 0},
        {"to HEAD, chunked: no body", "HEAD", OK + "Transfer-Encoding: chunked\r\n\r\n",
         FRAMED_ACCEPT, 0, BODY_NONE, ALL, 0},
        {"100 then 200", "POST",
         "HTTP/1.1 100 Continue\r\n\r\n" + OK + "Content-Length: 2\r\n\r\nhi", FRAMED_ACCEPT, 0,
         BODY_LENGTH, ALL, 1},
        {"two interim heads", "GET",
         "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + OK +
             "Content-Length: 0\r\n\r\n",
         FRAMED_ACCEPT, 0, BODY_LENGTH, ALL, 2},
        {"204 with a length: no body", "GET",
         "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", FRAMED_ACCEPT, 0, BODY_NONE, ALL,
         0},
        {"304: no body", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
         FRAMED_ACCEPT, 0, BODY_NONE, ALL, 0},
        {"101: the connection switches", "GET",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nraw",
         FRAMED_ACCEPT, 0, BODY_SWITCH, ALL, 0},
        {"2xx to CONNECT: a tunnel", "CONNECT", "HTTP/1.1 200 Connection established\r\n\r\nraw",
         FRAMED_ACCEPT, 0, BODY_TUNNEL, ALL, 0},
        {"non-2xx to CONNECT is framed", "CONNECT",
         "HTTP/1.1 407 Auth\r\nContent-Length: 2\r\n\r\nnoextra", FRAMED_ACCEPT, 0, BODY_LENGTH, 42,
         0},
        {"chunked", "GET",
         OK + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: 1\r\n\r\nextra", FRAMED_ACCEPT,
         0, BODY_CHUNKED, OK.size() + 30 + 19, 0},
        {"Content-Length", "GET", OK + "Content-Length: 3\r\n\r\nabcextra", FRAMED_ACCEPT, 0,
         BODY_LENGTH, OK.size() + 21 + 3, 0},
        {"neither: until the origin closes", "GET", OK + "\r\nall of this", FRAMED_ACCEPT, 0,
         BODY_UNTIL_CLOSE, ALL, 0},
        {"HTTP/1.0 with a length", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nxy",
         FRAMED_ACCEPT, 0, BODY_LENGTH, 39, 0},
        {"status line without a reason", "GET", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
         FRAMED_ACCEPT, 0, BODY_LENGTH, ALL, 0},
        {"empty reason", "GET", "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", FRAMED_ACCEPT, 0,
         BODY_LENGTH, ALL, 0},
        {"not HTTP at all", "GET", "hello there\r\n\r\n", FRAMED_NOT_HTTP, 0, 0, 0, 0},
        {"HTTP in lower case is not HTTP", "GET", "http/1.1 200 OK\r\n\r\n", FRAMED_NOT_HTTP, 0, 0,
         0, 0},
        {"no version digits", "GET", "HTTP/x 200 OK\r\n\r\n", FRAMED_NOT_HTTP, 0, 0, 0, 0},
        {"empty first line", "GET", "\r\nHTTP/1.1 200 OK\r\n\r\n", FRAMED_NOT_HTTP, 0, 0, 0, 0},
        {"status code not three digits", "GET", "HTTP/1.1 20 OK\r\n\r\n", FRAMED_BAD_HEAD,
         HEAD_FAULT_BAD_STATUS_LINE, 0, 0, 0},
        {"status code beginning with 0", "GET", "HTTP/1.1 099 OK\r\n\r\n", FRAMED_BAD_HEAD,
         HEAD_FAULT_BAD_STATUS_LINE, 0, 0, 0},
        {"four-digit status", "GET", "HTTP/1.1 2000 OK\r\n\r\n", FRAMED_BAD_HEAD,
         HEAD_FAULT_BAD_STATUS_LINE, 0, 0, 0},
        {"folded field", "GET", OK + "X: a\r\n b\r\n\r\n", FRAMED_BAD_HEAD, HEAD_FAULT_FOLDED, 0, 0,
         0},
        {"both Transfer-Encoding and Content-Length", "GET",
         OK + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", FRAMED_BAD_LENGTH,
         FRAMING_TE_AND_CL, BODY_UNTIL_CLOSE, 0, 0},
        {"last coding not chunked", "GET", OK + "Transfer-Encoding: gzip\r\n\r\nzzz",
         FRAMED_BAD_LENGTH, FRAMING_TE_NOT_CHUNKED, BODY_UNTIL_CLOSE, 0, 0},
        {"chunked in HTTP/1.0", "GET",
         "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", FRAMED_BAD_LENGTH,
         FRAMING_TE_NOT_HTTP11, BODY_UNTIL_CLOSE, 0, 0},
        {"two lengths", "GET", OK + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         FRAMED_BAD_LENGTH, FRAMING_CL_REPEATED, BODY_UNTIL_CLOSE, 0, 0},
        {"length not digits", "GET", OK + "Content-Length: 1a\r\n\r\nab", FRAMED_BAD_LENGTH,
         FRAMING_CL_NOT_DIGITS, BODY_UNTIL_CLOSE, 0, 0},
        {"bad chunk size", "GET", OK + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", FRAMED_BAD_BODY,
         FRAME_FAULT_SIZE, BODY_CHUNKED, OK.size() + 30, 0},
    };
    return cases;
}

void expect_framed(const Framed& got, FramedOutcome outcome, uint8_t fault, uint8_t kind,
                   size_t end, size_t total)
{
    EXPECT_EQ(got.outcome, outcome) << framed_text(got);
    EXPECT_EQ(got.fault, fault) << framed_text(got);
    if (outcome == FRAMED_ACCEPT || outcome == FRAMED_BAD_BODY || outcome == FRAMED_BAD_LENGTH) {
        EXPECT_EQ(got.kind, kind) << framed_text(got);
    }
    if (outcome == FRAMED_ACCEPT || outcome == FRAMED_BAD_BODY) {
        EXPECT_EQ(got.end, end == ALL ? total : end) << framed_text(got);
    }
}

} // namespace

TEST(MessageFraming, RequestsInAnyPieces)
{
    for (const FrameCase& c : request_cases()) {
        for (size_t piece : {c.bytes.size(), size_t{7}, size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Framed got = frame_message(c.bytes, MESSAGE_REQUEST, "", piece);
            expect_framed(got, c.outcome, c.fault, c.kind, c.end, c.bytes.size());
        }
    }
}

TEST(MessageFraming, ResponsesInAnyPieces)
{
    for (const ResponseCase& c : response_cases()) {
        for (size_t piece : {c.bytes.size(), size_t{7}, size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Framed got = frame_message(c.bytes, MESSAGE_RESPONSE, c.method, piece);
            expect_framed(got, c.outcome, c.fault, c.kind, c.end, c.bytes.size());
            EXPECT_EQ(got.interim, c.interim);
        }
    }
}
