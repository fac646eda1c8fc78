// Where a message ends, as a function of its head alone (and, for a
// response, of the request's method), and what the heads say of their
// connection: whether the client asks to keep it, whether a request asks
// for an upgrade.
//
// Request: a Transfer-Encoding whose last coding is chunked: a chunked
// body; a Content-Length: that many bytes; neither: no body.  Refused (400,
// nothing reaches an origin): both fields; a Transfer-Encoding whose last
// coding is not chunked, or any in a request that is not HTTP/1.1; more
// than one Content-Length field, or one holding a list; a Content-Length
// that is not 1*DIGIT or does not fit 63 bits.
//
// Response: to HEAD, or 1xx, 204, 304: no body (a 1xx other than 101 is an
// interim head and a final head follows); 101: the connection switches
// protocols; a 2xx to CONNECT: a tunnel; then chunked, Content-Length as
// above; otherwise the body runs until the origin closes.  A response with
// one of the request's faults is framed as running until the origin closes
// and carries the fault, so the caller relays it close-delimited or answers
// 502 when nothing of it was sent.  Pure: no sockets, no records.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/message_head.hpp"

enum BodyKind : uint8_t {
    BODY_NONE = 0,    // the head is the whole message
    BODY_LENGTH,      // length bytes follow
    BODY_CHUNKED,     // chunked coding: a body framer finds the end
    BODY_UNTIL_CLOSE, // response: every byte until the origin closes
    BODY_INTERIM,     // response: a 1xx other than 101; the final head comes next
    BODY_SWITCH,      // response: 101, bytes pass both ways raw until a side closes
    BODY_TUNNEL,      // response: a 2xx to CONNECT, as BODY_SWITCH
};

enum FramingFault : uint8_t {
    FRAMING_OK = 0,
    FRAMING_TE_AND_CL,        // both Transfer-Encoding and Content-Length
    FRAMING_TE_NOT_CHUNKED,   // the last transfer coding is not chunked, or a coding is empty
    FRAMING_TE_CHUNKED_TWICE, // chunked applied more than once
    FRAMING_TE_NOT_HTTP11,    // Transfer-Encoding in a message that is not HTTP/1.1
    FRAMING_CL_REPEATED,      // more than one Content-Length field
    FRAMING_CL_LIST,          // a Content-Length holding a comma
    FRAMING_CL_NOT_DIGITS,    // empty, or a byte other than 0-9
    FRAMING_CL_TOO_BIG,       // does not fit 63 bits
};

struct MessageLength {
    uint8_t kind;    // BodyKind
    uint8_t fault;   // FramingFault; a request with a fault has kind BODY_NONE,
                     // a response one BODY_UNTIL_CLOSE
    uint64_t length; // BODY_LENGTH: the byte count
};

// The length of a request's body.
MessageLength request_length(const MessageHead& request);

// The length of a response's body; method is the request's, as received.
MessageLength response_length(const MessageHead& response, std::string_view method);

// A text for the log or a test, such as "both Transfer-Encoding and
// Content-Length".
const char* framing_fault_text(FramingFault fault);

// Whether a Connection field of head names token (case does not matter).
bool connection_names(const MessageHead& head, std::string_view token);

// Whether the client asks for its connection to stay open after this
// exchange: HTTP/1.1 unless Connection names close; any other version only
// when Connection names keep-alive and not close.
bool request_wants_keep_alive(const MessageHead& request);

// Whether a request asks to switch protocols: its Connection names upgrade
// and it has an Upgrade field.
bool is_upgrade_request(const MessageHead& request);

// The protocols an upgrade request offers: the values of its Upgrade
// fields joined with ", ", in a new string the caller frees; null when it
// is no upgrade request (is_upgrade_request), so its Upgrade never left.
char* upgrade_offer(const MessageHead& request);

// Whether a 101 answer switches to protocols the request offered: its
// Upgrade fields name at least one protocol, each of them among offered
// (upgrade_offer's list, or null for none), names compared without case.
bool switch_was_offered(const MessageHead& answer, const char* offered);
