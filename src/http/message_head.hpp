// The message head: the start line, the field lines and the empty line of
// a request or a response, found and checked in the bytes buffered so far.
//
// A field line is "name: value": the name a token, the colon right after
// it, the value with the blanks and tabs around it trimmed.  A line may end
// in CR LF or a bare LF.  Refused: a blank or tab between the name and its
// colon, a name that is not a token or is empty, a line without a colon, a
// field line that begins with a blank or tab (a folded line), and a bare CR
// or a NUL anywhere in the head, the start line included.  The request line
// itself is judged later by parse_request_line; only the status line of a
// response is judged here.
//
// Limits: a head (and, for a request, the empty lines before it) of more
// than HEAD_MAX_BYTES, or a request head of more than REQUEST_MAX_FIELDS
// field lines, or a response head of more than HEAD_FIELD_ROOM, is too
// large.  Pure: no sockets, no records, no globals written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/field_names.hpp"

inline constexpr size_t HEAD_MAX_BYTES = 64 * 1024;
inline constexpr size_t REQUEST_MAX_FIELDS = 100;
inline constexpr size_t HEAD_FIELD_ROOM = 512;

enum MessageSide : uint8_t {
    MESSAGE_REQUEST = 0,
    MESSAGE_RESPONSE = 1
};

enum HeadStatus : uint8_t {
    HEAD_INCOMPLETE = 0, // no empty line yet: call again when more bytes came
    HEAD_COMPLETE,       // head.length bytes make the head, empty line included
    HEAD_BAD,            // head.fault tells why; request: 400, response: see message_length
    HEAD_TOO_LARGE,      // request: 431 "Request Header Fields Too Large"; response: 502
    HEAD_NOT_HTTP,       // response only: the first bytes are not "HTTP/" digit "." digit,
                         // decided as soon as they cannot be; the answer passes unchanged
                         // and ends when the origin closes
};

enum HeadFault : uint8_t {
    HEAD_FAULT_NONE = 0,
    HEAD_FAULT_NUL,                // a NUL byte
    HEAD_FAULT_BARE_CR,            // a CR not followed by LF
    HEAD_FAULT_FOLDED,             // a field line that begins with a blank or tab
    HEAD_FAULT_NO_COLON,           // a field line without a colon
    HEAD_FAULT_BLANK_BEFORE_COLON, // a blank or tab between the name and the colon
    HEAD_FAULT_BAD_NAME,           // an empty name, or one with a byte that is no token byte
    HEAD_FAULT_BAD_STATUS_LINE,    // not "HTTP/d.d SP 3DIGIT [SP reason]", or a code below 100
};

// Versions as the decisions use them.
enum HttpVersion : uint8_t {
    HTTP_OTHER = 0, // anything else: treated as HTTP/1.0 is (no default keep-alive,
                    // Transfer-Encoding refused in a request)
    HTTP_10 = 10,   // "HTTP/1.0"
    HTTP_11 = 11,   // "HTTP/1.1", and "HTTP/1.d" for any higher d
};

struct HeadField {
    std::string_view name;  // as received, its case kept
    std::string_view value; // without the blanks and tabs around it; may be empty
    FieldId id;             // field_id(name), looked up once when the head is parsed
};

// Where the search for the end of a head stands between calls, so bytes
// already searched are not searched again.  Zero it for every new head
// (head_scan_start); the bytes it has seen must stay the first bytes
// passed (they may move in memory).
struct HeadScan {
    uint32_t searched;   // bytes searched for line ends
    uint32_t line_start; // where the line being searched begins
    uint32_t lines;      // lines ended so far, leading empty lines of a request not counted
    uint32_t skipped;    // request: bytes of the empty lines before the request line
};

inline HeadScan head_scan_start()
{
    return HeadScan{};
}

// About 16 KiB with its field room: keep it in static storage or on the
// heap rather than on a deep stack.
struct MessageHead {
    uint8_t side;    // MessageSide
    uint8_t version; // HttpVersion
    uint8_t fault;   // HeadFault, when the status is HEAD_BAD
    uint16_t status; // response: the status code, 100..999
    size_t length;   // bytes from the first byte passed through the empty line

    std::string_view start_line; // the request or status line without its line end
    // Request: the request line taken apart at its first and its last blank
    // (no checks: parse_request_line judges the line).  method is the whole
    // line when it holds no blank; version_text is empty when it holds only
    // one.
    std::string_view method;
    std::string_view target;
    std::string_view version_text; // request: after the last blank; response: "HTTP/d.d"
    std::string_view reason;       // response: the reason phrase, may be empty

    size_t field_count;
    HeadField fields[HEAD_FIELD_ROOM];
};

// Searches bytes[0, len) for a complete head of the given side, going on
// from where scan stands, and when it is complete checks it and fills head
// (whose views point into bytes).  head is written only for HEAD_COMPLETE
// and HEAD_BAD (then only its fault is meaningful).  The status for the
// same bytes does not depend on how they were split across calls.  Once
// the status is not HEAD_INCOMPLETE, the next head needs a new scan.
HeadStatus parse_head(const char* bytes, size_t len, MessageSide side, HeadScan& scan,
                      MessageHead& head);

// The first field of head with that id, or null.
const HeadField* find_field(const MessageHead& head, FieldId id);

// A text for the log or a test, such as "bare CR in the head".
const char* head_fault_text(HeadFault fault);
