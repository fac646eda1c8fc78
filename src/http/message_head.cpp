// Head parsing, in two steps: the search for the empty line, which goes on
// from where the last call stopped and counts lines so a head too large is
// known as soon as it is, and one pass over the complete head that checks
// every line and takes it apart.  The second step runs once per head, so
// the whole costs time linear in the head however it arrives.
#include "http/message_head.hpp"

#include <cstring>

#include "log/ascii.hpp"

namespace {

// Whether bytes can still begin "HTTP/" digit "." digit.
bool may_be_status_line(const char* bytes, size_t len)
{
    constexpr std::string_view shape = "HTTP/0.0";
    for (size_t i = 0; i < len && i < shape.size(); i++) {
        bool ok = shape[i] == '0' ? is_digit(bytes[i]) : bytes[i] == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

// "HTTP/1.1" and any later HTTP/1 minor version, "HTTP/1.0", or other.
uint8_t version_of(std::string_view text)
{
    if (text.size() != 8 || text.substr(0, 7) != "HTTP/1." || !is_digit(text[7]))
        return HTTP_OTHER;
    return text[7] == '0' ? HTTP_10 : HTTP_11;
}

void split_request_line(std::string_view line, MessageHead& head)
{
    size_t first = line.find(' ');
    if (first == std::string_view::npos) {
        head.method = line;
        return;
    }
    head.method = line.substr(0, first);
    size_t last = line.rfind(' ');
    if (last == first) {
        head.target = line.substr(first + 1);
        return;
    }
    head.target = line.substr(first + 1, last - first - 1);
    head.version_text = line.substr(last + 1);
    head.version = version_of(head.version_text);
}

// "HTTP/d.d" SP 3DIGIT, then the end or SP and the reason phrase.
bool split_status_line(std::string_view line, MessageHead& head)
{
    if (line.size() < 12 || !may_be_status_line(line.data(), 8) || line[8] != ' ')
        return false;
    std::string_view code = line.substr(9, 3);
    if (!is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2]) || code[0] == '0')
        return false;
    if (line.size() > 12 && line[12] != ' ')
        return false;
    head.version_text = line.substr(0, 8);
    head.version = version_of(head.version_text);
    head.status =
        static_cast<uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
    head.reason = line.size() > 12 ? line.substr(13) : std::string_view();
    return true;
}

// The line's fault, or HEAD_FAULT_NONE; a field line is taken apart into
// field.
HeadFault check_field_line(std::string_view line, HeadField& field)
{
    if (is_blank(line[0]))
        return HEAD_FAULT_FOLDED;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return HEAD_FAULT_NO_COLON;
    if (colon == 0)
        return HEAD_FAULT_BAD_NAME;
    if (is_blank(line[colon - 1]))
        return HEAD_FAULT_BLANK_BEFORE_COLON;
    for (size_t i = 0; i < colon; i++)
        if (!is_tchar(line[i]))
            return HEAD_FAULT_BAD_NAME;
    field.name = line.substr(0, colon);
    field.id = field_id(field.name);
    field.value = trim_blanks(line.substr(colon + 1));
    return HEAD_FAULT_NONE;
}

// A NUL or a CR anywhere in a line without its line end is a fault.
HeadFault check_bytes(std::string_view line)
{
    if (memchr(line.data(), '\0', line.size()) != nullptr)
        return HEAD_FAULT_NUL;
    if (memchr(line.data(), '\r', line.size()) != nullptr)
        return HEAD_FAULT_BARE_CR;
    return HEAD_FAULT_NONE;
}

HeadStatus bad(MessageHead& head, HeadFault fault)
{
    head.fault = fault;
    return HEAD_BAD;
}

// Checks and takes apart the head in bytes[start, end), whose last line is
// the empty line.
HeadStatus finish(const char* bytes, size_t start, size_t end, MessageSide side, MessageHead& head)
{
    head.side = side;
    head.version = HTTP_OTHER;
    head.fault = HEAD_FAULT_NONE;
    head.status = 0;
    head.length = end;
    head.method = head.target = head.version_text = head.reason = std::string_view();
    head.field_count = 0;

    size_t pos = start;
    bool first = true;
    while (true) {
        auto lf = static_cast<const char*>(memchr(bytes + pos, '\n', end - pos));
        size_t at = static_cast<size_t>(lf - bytes);
        std::string_view line(bytes + pos, at - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos = at + 1;
        HeadFault fault = check_bytes(line);
        if (fault != HEAD_FAULT_NONE)
            return bad(head, fault);
        if (line.empty() && !first)
            return HEAD_COMPLETE;
        if (first) {
            head.start_line = line;
            if (side == MESSAGE_REQUEST)
                split_request_line(line, head);
            else if (!split_status_line(line, head))
                return bad(head, HEAD_FAULT_BAD_STATUS_LINE);
            first = false;
            continue;
        }
        HeadField& field = head.fields[head.field_count];
        fault = check_field_line(line, field);
        if (fault != HEAD_FAULT_NONE)
            return bad(head, fault);
        head.field_count++;
    }
}

} // namespace

HeadStatus parse_head(const char* bytes, size_t len, MessageSide side, HeadScan& scan,
                      MessageHead& head)
{
    if (side == MESSAGE_RESPONSE && !may_be_status_line(bytes, len))
        return HEAD_NOT_HTTP;
    // Only the first HEAD_MAX_BYTES can hold a head's end.
    size_t limit = len < HEAD_MAX_BYTES ? len : HEAD_MAX_BYTES;
    size_t max_lines = side == MESSAGE_REQUEST ? REQUEST_MAX_FIELDS + 1 : HEAD_FIELD_ROOM + 1;
    while (scan.searched < limit) {
        auto lf =
            static_cast<const char*>(memchr(bytes + scan.searched, '\n', limit - scan.searched));
        if (lf == nullptr) {
            scan.searched = static_cast<uint32_t>(limit);
            break;
        }
        size_t at = static_cast<size_t>(lf - bytes);
        size_t start = scan.line_start;
        bool empty = at == start || (at == start + 1 && bytes[start] == '\r');
        scan.searched = scan.line_start = static_cast<uint32_t>(at + 1);
        if (!empty) {
            if (++scan.lines > max_lines)
                return HEAD_TOO_LARGE;
            continue;
        }
        // Empty lines before a request line are left over from the message
        // before: they belong to the head but say nothing.
        if (scan.lines == 0) {
            if (side == MESSAGE_REQUEST) {
                scan.skipped = scan.line_start;
                continue;
            }
            return HEAD_NOT_HTTP;
        }
        return finish(bytes, scan.skipped, at + 1, side, head);
    }
    return len > HEAD_MAX_BYTES ? HEAD_TOO_LARGE : HEAD_INCOMPLETE;
}

const HeadField* find_field(const MessageHead& head, FieldId id)
{
    for (size_t i = 0; i < head.field_count; i++)
        if (head.fields[i].id == id)
            return &head.fields[i];
    return nullptr;
}

const char* head_fault_text(HeadFault fault)
{
    switch (fault) {
    case HEAD_FAULT_NONE: return "no fault";
    case HEAD_FAULT_NUL: return "NUL in the head";
    case HEAD_FAULT_BARE_CR: return "bare CR in the head";
    case HEAD_FAULT_FOLDED: return "folded field line";
    case HEAD_FAULT_NO_COLON: return "field line without a colon";
    case HEAD_FAULT_BLANK_BEFORE_COLON: return "blank between field name and colon";
    case HEAD_FAULT_BAD_NAME: return "field name is not a token";
    case HEAD_FAULT_BAD_STATUS_LINE: return "malformed status line";
    }
    return "unknown fault";
}
