// The head rule.  Writes nothing but the HeadRule it is given.
//
// Only the first chunk of a header line carries its name; the chunks that
// continue a line longer than a chunk share the fate of its first one, and
// so do the continuation lines (those that begin with a blank or a tab)
// that follow it.
#include "http/head_rule.hpp"

#include <string_view>

namespace {

constexpr std::string_view HTTP_PREFIX = "HTTP/";

char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view text, std::string_view lower_name)
{
    if (text.size() != lower_name.size())
        return false;
    for (size_t i = 0; i < text.size(); i++)
        if (lower_ascii(text[i]) != lower_name[i])
            return false;
    return true;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (is_blank(text.front()) || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Whether the comma-separated list value holds the token "upgrade".
bool names_upgrade(std::string_view value)
{
    while (true) {
        size_t comma = value.find(',');
        if (same_name(trim(value.substr(0, comma)), "upgrade"))
            return true;
        if (comma == std::string_view::npos)
            return false;
        value.remove_prefix(comma + 1);
    }
}

// The status code of a status line "HTTP/x.y NNN ...", or 0 when the
// chunk cannot be read as one.
uint16_t status_code(std::string_view line)
{
    if (line.size() < 12 || line.substr(0, 5) != HTTP_PREFIX || !is_digit(line[5]) || line[6] != '.' ||
        !is_digit(line[7]) || line[8] != ' ' || !is_digit(line[9]) || !is_digit(line[10]) ||
        !is_digit(line[11]))
        return 0;
    if (line.size() > 12 && line[12] != ' ' && line[12] != '\r' && line[12] != '\n')
        return 0;
    // A status code has three digits, the first 1 to 9; "099" is none.
    if (line[9] == '0')
        return 0;
    return static_cast<uint16_t>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
}

// A chunk that begins a header line in the fields of a head: sets
// dropping for the line and says what becomes of it.
ChunkFate judge_field_line(HeadRule& rule, std::string_view chunk)
{
    if (is_blank(chunk.front()))
        return rule.dropping ? FATE_DROP : FATE_SEND;
    rule.dropping = 0;
    size_t colon = chunk.find(':');
    if (colon == std::string_view::npos)
        return FATE_SEND;
    std::string_view name = chunk.substr(0, colon);
    bool connection = same_name(name, "connection");
    if (!connection && !same_name(name, "keep-alive") && !same_name(name, "proxy-connection"))
        return FATE_SEND;
    if (connection && rule.side == HEAD_REQUEST && names_upgrade(chunk.substr(colon + 1))) {
        rule.upgrade = 1;
        return FATE_SEND;
    }
    rule.dropping = 1;
    return FATE_DROP;
}

// The fields of the request head or of the final response head, up to and
// including their empty line.
ChunkFate judge_fields(HeadRule& rule, std::string_view chunk, bool begins_line)
{
    if (!begins_line)
        return rule.dropping ? FATE_DROP : FATE_SEND;
    if (is_empty_line(chunk)) {
        rule.phase = PHASE_DONE;
        rule.dropping = 0;
        return rule.upgrade ? FATE_SEND : FATE_CLOSE_FIRST;
    }
    return judge_field_line(rule, chunk);
}

// The first chunk of a response head.  A line that cannot be read as a
// status line counts as the status line of the final head.
void judge_status_line(HeadRule& rule, std::string_view chunk)
{
    uint16_t code = status_code(chunk);
    if (code == 101) {
        rule.status = code;
        rule.phase = PHASE_DONE;
    } else if (code >= 100 && code <= 199) {
        rule.phase = PHASE_INTERIM;
    } else {
        rule.status = code;
        rule.phase = PHASE_FIELDS;
    }
}

} // namespace

HeadRule head_rule_start(HeadSide side, bool at_line_start)
{
    HeadRule rule{};
    rule.side = side;
    if (side == HEAD_REQUEST) {
        rule.phase = PHASE_FIELDS;
        rule.line_start = at_line_start ? 1 : 0;
    } else {
        rule.phase = PHASE_UNDECIDED;
        rule.line_start = 1;
    }
    return rule;
}

void head_rule_look(HeadRule& rule, const char* bytes, size_t len)
{
    if (rule.phase != PHASE_UNDECIDED || len == 0)
        return;
    std::string_view seen(bytes, len < HTTP_PREFIX.size() ? len : HTTP_PREFIX.size());
    if (seen != HTTP_PREFIX.substr(0, seen.size()))
        rule.phase = PHASE_DONE;
    else if (seen.size() == HTTP_PREFIX.size())
        rule.phase = PHASE_STATUS;
}

ChunkFate head_rule_judge(HeadRule& rule, const char* chunk, size_t n)
{
    if (rule.phase == PHASE_DONE || n == 0)
        return FATE_SEND;
    std::string_view text(chunk, n);
    bool begins_line = rule.line_start != 0;
    rule.line_start = text.back() == '\n' ? 1 : 0;

    switch (rule.phase) {
    case PHASE_UNDECIDED:
        // A whole chunk came before look could tell: a short line, or the
        // end of the stream.
        if (text.substr(0, HTTP_PREFIX.size()) != HTTP_PREFIX) {
            rule.phase = PHASE_DONE;
            return FATE_SEND;
        }
        judge_status_line(rule, text);
        return FATE_SEND;
    case PHASE_STATUS:
        judge_status_line(rule, text);
        return FATE_SEND;
    case PHASE_INTERIM:
        if (begins_line && is_empty_line(text))
            rule.phase = PHASE_STATUS;
        return FATE_SEND;
    case PHASE_FIELDS:
        return judge_fields(rule, text, begins_line);
    default:
        return FATE_SEND;
    }
}

bool is_empty_line(std::string_view chunk)
{
    return chunk == "\n" || chunk == "\r\n";
}

bool head_rule_done(const HeadRule& rule)
{
    return rule.phase == PHASE_DONE;
}
