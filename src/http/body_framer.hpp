// The body framer: fed a message body's bytes as they arrive, it tells how
// many belong to the message and when the message has ended, for every
// kind of body (none, a length, chunked, until close, raw).  It never
// changes a byte; the caller passes on exactly the bytes it accepted.
//
// Chunked coding is followed through chunk sizes, extensions, the last
// chunk and the trailer fields.  Refused: a chunk size that is empty, not
// hex or does not fit 63 bits; a chunk-size line, the end of chunk data, a
// trailer line or the final empty line not ended by CR LF (a bare LF is
// refused here, though heads accept it); an extension that is not
// BWS ";" BWS token [BWS "=" BWS (token / quoted-string)]; blanks after the
// size that no ";" follows; a trailer line that is not "name:value" with a
// token name, or that begins with a blank or tab.  The state is a small
// record with no pointers: copy it, store it in a connection record.
// Pure: no sockets, no records, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/message_length.hpp"

enum FrameStatus : uint8_t {
    FRAME_MORE = 0, // every byte fed belongs to the message, which goes on
    FRAME_DONE,     // the message ended after the bytes accepted; what follows is not its
    FRAME_BAD,      // the byte after the ones accepted breaks the framing
};

enum FrameFault : uint8_t {
    FRAME_FAULT_NONE = 0,
    FRAME_FAULT_SIZE,      // chunk size empty, not hex, or over 63 bits
    FRAME_FAULT_EXTENSION, // a malformed chunk extension or blanks with no ";" after them
    FRAME_FAULT_LINE_END,  // a chunk-size line not ended by CR LF
    FRAME_FAULT_DATA_END,  // chunk data not followed by CR LF
    FRAME_FAULT_TRAILER,   // a malformed trailer line or final line
};

struct BodyFramer {
    uint8_t kind;  // BodyKind
    uint8_t phase; // chunked: where in the coding the next byte falls
    uint8_t fault; // FrameFault, once FRAME_BAD was returned
    uint8_t ended; // FRAME_DONE or FRAME_BAD was returned: later calls return it again
    uint32_t spare;
    uint64_t remaining; // BODY_LENGTH: bytes still to come; chunked: of the chunk, or the
                        // size being read
};

static_assert(sizeof(BodyFramer) == 16, "BodyFramer is kept in connection records");

struct FrameStep {
    size_t used;    // bytes at the front of the ones fed that belong to the message
    uint8_t status; // FrameStatus
};

// A framer for a body of the given length.  BODY_NONE and BODY_INTERIM
// end at once; BODY_UNTIL_CLOSE, BODY_SWITCH and BODY_TUNNEL never end by
// their bytes.
BodyFramer body_framer_start(const MessageLength& length);

// Feeds the next n bytes of the body.  After FRAME_DONE or FRAME_BAD,
// every further call returns the same status with used 0.
FrameStep body_framer_feed(BodyFramer& framer, const char* bytes, size_t n);

// Whether the sender closing now ends the message soundly (a body that
// runs until close, a raw stream, or a message already done) rather than
// cutting it short.
bool body_framer_close_ends(const BodyFramer& framer);

// Whether the framer has seen the message's end.
inline bool body_framer_done(const BodyFramer& framer)
{
    return framer.ended != 0 && framer.fault == 0;
}

// A text for the log or a test, such as "bad chunk size".
const char* frame_fault_text(FrameFault fault);
