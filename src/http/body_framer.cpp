// Body framing.
#include "http/body_framer.hpp"

BodyFramer body_framer_start(const MessageLength& length)
{
    BodyFramer framer = {};
    framer.kind = length.kind;
    return framer;
}

FrameStep body_framer_feed(BodyFramer&, const char*, size_t n) { return FrameStep{n, FRAME_MORE}; }
bool body_framer_close_ends(const BodyFramer&) { return true; }
const char* frame_fault_text(FrameFault) { return ""; }
