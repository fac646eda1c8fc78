// The head parser, the length rules and the body framer on any message,
// and the head writer on any head they accept.  The first input byte
// chooses the side (bit 0: response) and the request's method for a
// response (bits 1 and 2); the second how the bytes are cut; the rest is
// the message.  Invariants: the message is framed the same (outcome,
// fault, end) whole and cut, and a head written on parses again with the
// same framing and without the fields that stay behind.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "http/head_writer.hpp"
#include "http/message_head.hpp"
#include "http/message_length.hpp"
#include "support/framed_message.hpp"

namespace {

constexpr const char* METHODS[] = {"GET", "HEAD", "CONNECT", "POST"};

bool inside(std::string_view part, const char* begin, size_t len)
{
    return part.empty() || (part.data() >= begin && part.data() + part.size() <= begin + len);
}

bool same(const Framed& a, const Framed& b)
{
    return a.outcome == b.outcome && a.fault == b.fault && a.end == b.end && a.kind == b.kind &&
           a.interim == b.interim;
}

MessageLength length_of(const MessageHead& head, MessageSide side, const char* method)
{
    return side == MESSAGE_REQUEST ? request_length(head) : response_length(head, method);
}

// Writes the head on and parses what was written.
void check_written(const MessageHead& head, MessageSide side, const char* method)
{
    // Every line grows by at most a CR, and Host and the added line are
    // shorter than the request line and a little more.
    std::vector<char> out(2 * head.length + 64);
    long n;
    std::string line;
    ParsedRequest parsed = {};
    if (side == MESSAGE_REQUEST) {
        line = std::string(head.start_line);
        parsed = parse_request_line(line.c_str());
        if (parsed.verdict != REQUEST_OK)
            return;
        n = write_request_head(head, parsed, "close", out.data(), out.size());
    } else {
        n = write_response_head(head, "close", out.data(), out.size());
    }
    FUZZ_CHECK(n > 0);
    auto again = std::make_unique<MessageHead>();
    HeadScan scan = head_scan_start();
    HeadStatus status = parse_head(out.data(), static_cast<size_t>(n), side, scan, *again);
    // Written lines are never longer than received ones but for Host and
    // the added line, so only a head near the limit may grow past it.
    if (status == HEAD_TOO_LARGE)
        return;
    FUZZ_CHECK(status == HEAD_COMPLETE);
    FUZZ_CHECK(again->length == static_cast<size_t>(n));
    FUZZ_CHECK(again->version == head.version);
    MessageLength before = length_of(head, side, method);
    MessageLength after = length_of(*again, side, method);
    FUZZ_CHECK(before.kind == after.kind && before.fault == after.fault &&
               before.length == after.length);
    bool upgrade = side == MESSAGE_REQUEST ? is_upgrade_request(head) : head.status == 101;
    int hosts = 0;
    for (size_t i = 0; i < again->field_count; i++) {
        FieldId id = field_id(again->fields[i].name);
        hosts += id == FIELD_HOST ? 1 : 0;
        FUZZ_CHECK(id != FIELD_PROXY_AUTHORIZATION || side == MESSAGE_RESPONSE);
        if (upgrade)
            continue;
        FUZZ_CHECK(id != FIELD_KEEP_ALIVE && id != FIELD_PROXY_CONNECTION && id != FIELD_TE &&
                   id != FIELD_TRAILER && id != FIELD_UPGRADE);
        FUZZ_CHECK(id != FIELD_CONNECTION || again->fields[i].value == "close");
    }
    FUZZ_CHECK(side == MESSAGE_RESPONSE || hosts == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    auto side = (data[0] & 1) != 0 ? MESSAGE_RESPONSE : MESSAGE_REQUEST;
    const char* method = METHODS[(data[0] >> 1) & 3];
    uint8_t cut = data[1];
    // Exactly the message on the heap, so a read past it is caught.
    std::vector<char> bytes(data + 2, data + size);
    std::string_view message(bytes.data(), bytes.size());

    Framed whole = frame_message(message, side, method, message.size() + 1);
    FUZZ_CHECK(whole.end <= message.size());

    // Cut in pieces of one size, and in pieces whose sizes follow the
    // message's own bytes.
    Framed even = frame_message(message, side, method, cut % 16 + 1);
    FUZZ_CHECK(same(whole, even));
    std::vector<size_t> pieces;
    for (size_t i = 0; i < 8; i++)
        pieces.push_back(static_cast<size_t>((cut >> i) & 1 ? i + 1 : 3 * i + 2));
    Framed uneven = frame_message_cut(message, side, method, pieces.data(), pieces.size());
    FUZZ_CHECK(same(whole, uneven));

    // The first head's views lie in the bytes, and a head that parses is
    // written on soundly.
    auto head = std::make_unique<MessageHead>();
    HeadScan scan = head_scan_start();
    HeadStatus status = parse_head(message.data(), message.size(), side, scan, *head);
    if (status != HEAD_COMPLETE)
        return 0;
    const char* p = message.data();
    FUZZ_CHECK(head->length <= message.size());
    FUZZ_CHECK(inside(head->start_line, p, head->length));
    FUZZ_CHECK(inside(head->method, p, head->length) && inside(head->target, p, head->length));
    for (size_t i = 0; i < head->field_count; i++) {
        const HeadField& f = head->fields[i];
        FUZZ_CHECK(!f.name.empty() && inside(f.name, p, head->length) &&
                   inside(f.value, p, head->length));
        FUZZ_CHECK(f.value.empty() || (f.value.front() != ' ' && f.value.back() != ' '));
    }
    check_written(*head, side, method);
    return 0;
}
