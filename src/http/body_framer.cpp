// Body framing.  The chunked coding is a byte-at-a-time state machine,
// except inside chunk data, which is skipped whole; so the cost is one
// step per byte of coding and nothing per byte of data, and a message cut
// into any pieces reaches the same states.
#include "http/body_framer.hpp"

#include "log/ascii.hpp"

namespace {

// The largest chunk size accepted, 2^63 - 1, which also fits a signed 64-bit integer.
constexpr uint64_t MAX_SIZE = (uint64_t{1} << 63) - 1;

// The phase says what the next byte may be; with remaining it is all that the coding carries from
// one feed to the next. For "3;a=b" CR LF the phases after each byte are SIZE, EXT_NAME_START,
// EXT_NAME, EXT_VALUE_START, EXT_TOKEN, SIZE_LF and DATA, with remaining at 3.
enum ChunkPhase : uint8_t {
    CH_SIZE_FIRST = 0, // the first digit of a chunk size
    CH_SIZE,           // more digits
    CH_SIZE_BLANK,     // blanks after the size: a ";" must follow
    CH_EXT_NAME_START, // after ";": blanks, then a name
    CH_EXT_NAME,
    CH_EXT_AFTER_NAME,  // blanks after a name: "=" or ";" must follow
    CH_EXT_VALUE_START, // after "=": blanks, then a token or a quoted string
    CH_EXT_TOKEN,
    CH_EXT_QUOTED,
    CH_EXT_ESCAPE, // after a backslash in a quoted string
    CH_EXT_AFTER_QUOTE,
    CH_EXT_AFTER_VALUE, // blanks after a value: ";" must follow
    CH_SIZE_LF,         // after the CR that ends the size line
    CH_DATA,
    CH_DATA_CR,
    CH_DATA_LF,
    CH_TRAILER_START, // the start of a trailer line or of the final empty line
    CH_TRAILER_NAME,
    CH_TRAILER_VALUE,
    CH_TRAILER_LF,
    CH_END_LF, // after the CR of the final empty line
};

int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Leaves out the quote and the backslash, which have phases of their own, and the control
// characters except tab, so a quoted string cannot run across a line end.
bool is_qdtext(unsigned char c)
{
    return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) ||
           (c >= 0x5d && c <= 0x7e) || c >= 0x80;
}

bool is_escapable(unsigned char c)
{
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// One step of the coding outside chunk data: the next phase, or -1 with
// *fault set.
int chunk_step(BodyFramer& f, unsigned char c, uint8_t* fault)
{
    // Besides a phase or -1, a step can return -2: the final empty line is complete and the
    // message ends. A case that breaks out of the switch gets its fault from the second switch
    // below.
    switch (f.phase) {
    case CH_SIZE_FIRST:
    case CH_SIZE: {
        int digit = hex_value(c);
        if (digit >= 0) {
            // Tests remaining * 16 + digit against MAX_SIZE without computing it, since the
            // product could wrap. With remaining at 2^59 - 1 the digit f is still accepted and
            // gives exactly 2^63 - 1; at 2^59 even the digit 0 is refused. Leading zeros leave
            // remaining at 0 and never fail here.
            if (f.remaining > (MAX_SIZE - static_cast<uint64_t>(digit)) / 16)
                break;
            f.remaining = f.remaining * 16 + static_cast<uint64_t>(digit);
            return CH_SIZE;
        }
        // At least one digit is required, so an empty size line is a size fault.
        if (f.phase == CH_SIZE_FIRST)
            break;
        if (is_blank(c))
            return CH_SIZE_BLANK;
        if (c == ';')
            return CH_EXT_NAME_START;
        if (c == '\r')
            return CH_SIZE_LF;
        *fault = c == '\n' ? FRAME_FAULT_LINE_END : FRAME_FAULT_SIZE;
        return -1;
    }
    case CH_SIZE_BLANK:
    case CH_EXT_AFTER_VALUE:
        // Blanks keep the phase, and only ";" leads on: a CR after trailing blanks is a fault.
        if (is_blank(c))
            return f.phase;
        if (c == ';')
            return CH_EXT_NAME_START;
        *fault = FRAME_FAULT_EXTENSION;
        return -1;
    case CH_EXT_NAME_START:
        if (is_blank(c))
            return CH_EXT_NAME_START;
        if (is_tchar(c))
            return CH_EXT_NAME;
        *fault = FRAME_FAULT_EXTENSION;
        return -1;
    case CH_EXT_NAME:
    case CH_EXT_AFTER_NAME:
        if (f.phase == CH_EXT_NAME && is_tchar(c))
            return CH_EXT_NAME;
        // A name may end the line without a value, but only directly; after blanks the CR is
        // refused.
        if (f.phase == CH_EXT_NAME && c == '\r')
            return CH_SIZE_LF;
        if (is_blank(c))
            return CH_EXT_AFTER_NAME;
        if (c == '=')
            return CH_EXT_VALUE_START;
        if (c == ';')
            return CH_EXT_NAME_START;
        *fault = FRAME_FAULT_EXTENSION;
        return -1;
    case CH_EXT_VALUE_START:
        if (is_blank(c))
            return CH_EXT_VALUE_START;
        if (c == '"')
            return CH_EXT_QUOTED;
        if (is_tchar(c))
            return CH_EXT_TOKEN;
        *fault = FRAME_FAULT_EXTENSION;
        return -1;
    case CH_EXT_TOKEN:
    case CH_EXT_AFTER_QUOTE:
        // After a closing quote no further token character may follow; the rest is common to both
        // forms of value.
        if (f.phase == CH_EXT_TOKEN && is_tchar(c))
            return CH_EXT_TOKEN;
        if (is_blank(c))
            return CH_EXT_AFTER_VALUE;
        if (c == ';')
            return CH_EXT_NAME_START;
        if (c == '\r')
            return CH_SIZE_LF;
        *fault = FRAME_FAULT_EXTENSION;
        return -1;
    case CH_EXT_QUOTED:
        if (c == '"')
            return CH_EXT_AFTER_QUOTE;
        if (c == '\\')
            return CH_EXT_ESCAPE;
        if (is_qdtext(c))
            return CH_EXT_QUOTED;
        *fault = FRAME_FAULT_EXTENSION;
        return -1;
    case CH_EXT_ESCAPE:
        if (is_escapable(c))
            return CH_EXT_QUOTED;
        *fault = FRAME_FAULT_EXTENSION;
        return -1;
    case CH_SIZE_LF:
        if (c == '\n')
            return f.remaining == 0 ? CH_TRAILER_START : CH_DATA;
        *fault = FRAME_FAULT_LINE_END;
        return -1;
    case CH_DATA_CR:
    case CH_DATA_LF:
        if (f.phase == CH_DATA_CR && c == '\r')
            return CH_DATA_LF;
        // The data phase has counted remaining down to 0, so the next size accumulates from a
        // clean start.
        if (f.phase == CH_DATA_LF && c == '\n')
            return CH_SIZE_FIRST;
        *fault = FRAME_FAULT_DATA_END;
        return -1;
    case CH_TRAILER_START:
        if (c == '\r')
            return CH_END_LF;
        if (is_tchar(c))
            return CH_TRAILER_NAME;
        *fault = FRAME_FAULT_TRAILER;
        return -1;
    case CH_TRAILER_NAME:
        if (is_tchar(c))
            return CH_TRAILER_NAME;
        if (c == ':')
            return CH_TRAILER_VALUE;
        *fault = FRAME_FAULT_TRAILER;
        return -1;
    case CH_TRAILER_VALUE:
        if (c == '\r')
            return CH_TRAILER_LF;
        // A bare LF or a NUL is refused; other bytes of the value pass unchecked.
        if (c == '\n' || c == '\0')
            break;
        return CH_TRAILER_VALUE;
    case CH_TRAILER_LF:
    case CH_END_LF:
        if (c == '\n')
            return f.phase == CH_END_LF ? -2 : CH_TRAILER_START;
        break;
    }
    switch (f.phase) {
    case CH_SIZE_FIRST:
    case CH_SIZE: *fault = FRAME_FAULT_SIZE; break;
    default: *fault = FRAME_FAULT_TRAILER; break;
    }
    return -1;
}

FrameStep end(BodyFramer& f, size_t used, FrameStatus status, uint8_t fault)
{
    // Makes the outcome final: later feeds take no bytes and report the same result, read back
    // from fault.
    f.ended = 1;
    f.fault = fault;
    return FrameStep{used, status};
}

FrameStep feed_chunked(BodyFramer& f, const char* bytes, size_t n)
{
    size_t i = 0;
    while (i < n) {
        if (f.phase == CH_DATA) {
            // Compared in 64 bits, because a chunk may be larger than size_t can hold; take is at
            // most avail, so the cast back loses nothing.
            uint64_t avail = n - i;
            uint64_t take = f.remaining < avail ? f.remaining : avail;
            i += static_cast<size_t>(take);
            f.remaining -= take;
            if (f.remaining == 0)
                f.phase = CH_DATA_CR;
            continue;
        }
        uint8_t fault = FRAME_FAULT_NONE;
        int next = chunk_step(f, static_cast<unsigned char>(bytes[i]), &fault);
        // The offending byte is not counted: used is the number of bytes accepted before it.
        if (next == -1)
            return end(f, i, FRAME_BAD, fault);
        i++;
        // Here the final LF has been counted, so used points at the first byte after the message.
        if (next == -2)
            return end(f, i, FRAME_DONE, FRAME_FAULT_NONE);
        f.phase = static_cast<uint8_t>(next);
    }
    return FrameStep{n, FRAME_MORE};
}

} // namespace

BodyFramer body_framer_start(const MessageLength& length)
{
    BodyFramer framer = {};
    framer.kind = length.kind;
    framer.phase = CH_SIZE_FIRST;
    // Other kinds leave remaining at 0, which the chunked coding needs because it builds its first
    // size there.
    if (length.kind == BODY_LENGTH)
        framer.remaining = length.length;
    // A message without a body is over before any byte is fed, so a first feed reports FRAME_DONE
    // with nothing used.
    bool empty = length.kind == BODY_NONE || length.kind == BODY_INTERIM ||
                 (length.kind == BODY_LENGTH && length.length == 0);
    framer.ended = empty ? 1 : 0;
    return framer;
}

FrameStep body_framer_feed(BodyFramer& framer, const char* bytes, size_t n)
{
    if (framer.ended)
        return FrameStep{0, static_cast<uint8_t>(framer.fault != 0 ? FRAME_BAD : FRAME_DONE)};
    switch (framer.kind) {
    case BODY_LENGTH: {
        // Takes no more than the body still lacks: with 5 bytes remaining and 8 given, 5 are used
        // and the other 3 stay with the caller.
        uint64_t take = framer.remaining < n ? framer.remaining : n;
        framer.remaining -= take;
        if (framer.remaining == 0)
            return end(framer, static_cast<size_t>(take), FRAME_DONE, FRAME_FAULT_NONE);
        return FrameStep{n, FRAME_MORE};
    }
    case BODY_CHUNKED: return feed_chunked(framer, bytes, n);
    // The remaining kinds have no end in the bytes themselves, so everything given is taken.
    default: return FrameStep{n, FRAME_MORE};
    }
}

bool body_framer_close_ends(const BodyFramer& framer)
{
    if (framer.ended)
        return framer.fault == 0;
    // For these kinds the close is the end of the body. A counted or chunked body that has not
    // ended yet was cut short, which gives false.
    return framer.kind == BODY_UNTIL_CLOSE || framer.kind == BODY_SWITCH ||
           framer.kind == BODY_TUNNEL;
}

const char* frame_fault_text(FrameFault fault)
{
    switch (fault) {
    case FRAME_FAULT_NONE: return "no fault";
    case FRAME_FAULT_SIZE: return "bad chunk size";
    case FRAME_FAULT_EXTENSION: return "bad chunk extension";
    case FRAME_FAULT_LINE_END: return "chunk-size line not ended by CR LF";
    case FRAME_FAULT_DATA_END: return "chunk data not followed by CR LF";
    case FRAME_FAULT_TRAILER: return "bad trailer line";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from a stray
    // integer.
    return "unknown fault";
}
