// Framing a message from a byte string, piece by piece.
#include "support/framed_message.hpp"

#include <algorithm>
#include <memory>

#include "http/body_framer.hpp"
#include "http/message_length.hpp"

namespace {

const char* kind_text(uint8_t kind)
{
    switch (kind) {
    case BODY_NONE: return "none";
    case BODY_LENGTH: return "length";
    case BODY_CHUNKED: return "chunked";
    case BODY_UNTIL_CLOSE: return "until close";
    case BODY_INTERIM: return "interim";
    case BODY_SWITCH: return "switch";
    case BODY_TUNNEL: return "tunnel";
    }
    // Reached for a byte that matches no case above, since kind comes as a plain uint8_t.
    return "?";
}

} // namespace

Framed frame_message(std::string_view bytes, MessageSide side, std::string_view method,
                     size_t piece)
{
    // With a count of 1, next_piece stays at 0, so the same size is used for every piece.
    return frame_message_cut(bytes, side, method, &piece, 1);
}

Framed frame_message_cut(std::string_view bytes, MessageSide side, std::string_view method,
                         const size_t* pieces, size_t count)
{
    auto head = std::make_unique<MessageHead>();
    Framed framed;
    size_t start = 0; // where the current head begins
    // The bytes that have arrived, cut where the pieces say.
    size_t arrived = 0;
    size_t next_piece = 0;
    // Lets the next piece arrive; false once all bytes have. With 9 bytes and pieces of 3 and 4,
    // arrived goes 3, 7, 9: the third step wraps round to 3 and is cut to what is left.
    auto more = [&]() {
        if (arrived >= bytes.size())
            return false;
        arrived = std::min(bytes.size(), arrived + pieces[next_piece]);
        next_piece = (next_piece + 1) % count;
        return true;
    };
    more();
    MessageLength length = {};
    while (true) {
        // Each head starts a fresh scan, and the same scan then goes into every retry, so that
        // parsing resumes as bytes arrive.
        HeadScan scan = head_scan_start();
        HeadStatus status;
        while ((status = parse_head(bytes.data() + start, arrived - start, side, scan, *head)) ==
               HEAD_INCOMPLETE) {
            // framed still has its default outcome here, FRAMED_INCOMPLETE.
            if (!more())
                return framed;
        }
        if (status == HEAD_BAD) {
            framed.outcome = FRAMED_BAD_HEAD;
            framed.fault = head->fault;
            return framed;
        }
        if (status == HEAD_TOO_LARGE || status == HEAD_NOT_HTTP) {
            framed.outcome = status == HEAD_TOO_LARGE ? FRAMED_TOO_LARGE : FRAMED_NOT_HTTP;
            return framed;
        }
        length = side == MESSAGE_REQUEST ? request_length(*head) : response_length(*head, method);
        // Set before the fault check, so a refused length still reports its kind.
        framed.kind = length.kind;
        if (length.fault != FRAMING_OK) {
            framed.outcome = FRAMED_BAD_LENGTH;
            framed.fault = length.fault;
            return framed;
        }
        // An interim head is stepped over and the next one parsed right behind it, from bytes that
        // may already be there. An interim head of 25 bytes and a final one of 40 give a
        // body_start of 65.
        start += head->length;
        if (length.kind != BODY_INTERIM)
            break;
        framed.interim++;
    }

    // The body: first what arrived with the head, then piece by piece.
    framed.body_start = start;
    BodyFramer framer = body_framer_start(length);
    size_t fed = start;
    while (true) {
        // Fed before more bytes are asked for, so a message that is already whole ends at once.
        FrameStep step = body_framer_feed(framer, bytes.data() + fed, arrived - fed);
        if (step.status == FRAME_DONE) {
            framed.outcome = FRAMED_ACCEPT;
            framed.end = fed + step.used;
            return framed;
        }
        if (step.status == FRAME_BAD) {
            framed.outcome = FRAMED_BAD_BODY;
            framed.fault = framer.fault;
            framed.end = fed + step.used;
            return framed;
        }
        // Bytes the framer did not use are offered again together with the next piece.
        fed += step.used;
        if (!more())
            break;
    }
    // All bytes are in and the framer has not finished. Only a body that a close may end counts as
    // whole, and it takes everything; otherwise the outcome stays FRAMED_INCOMPLETE and end stays
    // 0.
    if (body_framer_close_ends(framer)) {
        framed.outcome = FRAMED_ACCEPT;
        framed.end = bytes.size();
    }
    return framed;
}

std::string framed_text(const Framed& framed)
{
    std::string kind = kind_text(framed.kind);
    switch (framed.outcome) {
    case FRAMED_ACCEPT:
        return "accept " + std::to_string(framed.end) + " (" + kind + ", " +
               std::to_string(framed.interim) + " interim)";
    case FRAMED_INCOMPLETE: return "incomplete";
    case FRAMED_BAD_HEAD:
        // fault is a bare byte shared by three enums; the outcome decides which one it is cast to.
        return std::string("bad head (") + head_fault_text(static_cast<HeadFault>(framed.fault)) +
               ")";
    case FRAMED_TOO_LARGE: return "too large";
    case FRAMED_NOT_HTTP: return "not HTTP";
    case FRAMED_BAD_LENGTH:
        return std::string("bad length (") +
               framing_fault_text(static_cast<FramingFault>(framed.fault)) + ")";
    case FRAMED_BAD_BODY:
        return std::string("bad body at ") + std::to_string(framed.end) + " (" +
               frame_fault_text(static_cast<FrameFault>(framed.fault)) + ")";
    }
    return "?";
}
