// One message framed the way the relay frames it: its head searched as
// the bytes arrive in pieces of a given size, its length decided, its body
// fed to the body framer piece by piece.  For the framing tables, the fuzz
// target and the comparison with another implementation; it needs nothing
// of the test framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message_head.hpp"

enum FramedOutcome : uint8_t {
    FRAMED_ACCEPT,     // a whole message: end is where it ends
    FRAMED_INCOMPLETE, // the bytes end before the message does
    FRAMED_BAD_HEAD,   // parse_head said HEAD_BAD; fault is the HeadFault
    FRAMED_TOO_LARGE,  // parse_head said HEAD_TOO_LARGE
    FRAMED_NOT_HTTP,   // parse_head said HEAD_NOT_HTTP (a response)
    FRAMED_BAD_LENGTH, // the length rules refuse it; fault is the FramingFault
    FRAMED_BAD_BODY,   // the body framer refused it; fault is the FrameFault, end
                       // where the accepted bytes stop
};

struct Framed {
    FramedOutcome outcome = FRAMED_INCOMPLETE;
    uint8_t fault = 0;
    uint8_t kind = 0;      // BodyKind of the final head
    size_t end = 0;        // bytes of the message, every interim head included
    size_t body_start = 0; // where the final head ends
    size_t interim = 0;    // 1xx heads before the final one
};

// Frames the message at the start of bytes, as the relay would with the
// bytes arriving piece bytes at a time (piece > 0).  method is the
// request's, for a response.  A body that runs until close, a switch and a
// tunnel end with the bytes.
Framed frame_message(std::string_view bytes, MessageSide side, std::string_view method,
                     size_t piece);

// The same with the bytes arriving in pieces of the sizes given, used in
// turn and again from the first (each > 0; count > 0).
Framed frame_message_cut(std::string_view bytes, MessageSide side, std::string_view method,
                         const size_t* pieces, size_t count);

// A line for a failed comparison: "accept 42 (chunked)", "bad head
// (folded field line)".
std::string framed_text(const Framed& framed);
