// Request-line parsing.  The host starts at the eighth byte of the text
// after the first blank, wherever "http://" was found in it; the checks run
// in a fixed order and the first that fails decides the message.  A user
// part before the host is dropped, and an empty path is sent as "/".
#include "http/request_line.hpp"

#include "log/numbers.hpp"

#include <array>
#include <cstring>

namespace {

constexpr size_t SCHEME_LEN = 7; // "http://"
std::array<char, 8192> lower_buffer;

// Whether the number leading_int reads at the start of text lies in
// 0..65535, without the wrap-around a long run of digits would give.
bool port_in_range(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        i++;
    bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        i++;
    Digits digits = read_digits(text.substr(i));
    if (digits.huge || digits.value > 65535)
        return false;
    return !negative || digits.value == 0;
}

} // namespace

const char* lowercase_copy(const char* text)
{
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < lower_buffer.size(); i++) {
        char c = text[i];
        lower_buffer[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
    }
    lower_buffer[i] = '\0';
    return lower_buffer.data();
}

ParsedRequest parse_request_line(const char* line)
{
    ParsedRequest parsed = {};
    std::string_view text(line);

    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) {
        parsed.verdict = REJECT_NO_BLANK;
        return parsed;
    }
    parsed.method = text.substr(0, blank);
    size_t remainder = blank + 1;

    if (strstr(lowercase_copy(line + remainder), "http://") == nullptr) {
        parsed.verdict = REJECT_NO_SCHEME;
        return parsed;
    }

    // The scheme may have matched anywhere, so the remainder may be shorter
    // than the host start.  The host part ends at the path's slash, or,
    // when the URL has no path, at its query or the blank after it.
    size_t host_start = remainder + SCHEME_LEN;
    size_t end =
        host_start <= text.size() ? text.find_first_of("/? ", host_start) : std::string_view::npos;
    if (end == std::string_view::npos) {
        parsed.verdict = REJECT_NO_SLASH;
        return parsed;
    }
    size_t path_blank = text.find(' ', end);
    if (path_blank == std::string_view::npos || (text[end] != '/' && end == host_start)) {
        parsed.verdict = REJECT_NO_PATH_BLANK;
        return parsed;
    }

    std::string_view host_part = text.substr(host_start, end - host_start);
    // A user part is never sent on, nor looked up.
    size_t at = host_part.rfind('@');
    if (at != std::string_view::npos)
        host_part.remove_prefix(at + 1);
    // An IPv6 literal keeps its colons inside brackets; a port follows the
    // closing one.
    size_t close =
        host_part.size() > 1 && host_part[0] == '[' ? host_part.find(']') : std::string_view::npos;
    size_t colon = host_part.find(':', close == std::string_view::npos ? 0 : close + 1);
    if (colon != std::string_view::npos) {
        std::string_view port_text = host_part.substr(colon + 1);
        if (port_text.empty() || !port_in_range(port_text)) {
            parsed.verdict = REJECT_BAD_PORT;
            return parsed;
        }
        parsed.has_port = true;
        parsed.port = leading_int(port_text);
        host_part = host_part.substr(0, colon);
    }
    // The host is what the brackets hold, when nothing else stands beside
    // them; any other text is looked up as it is, and fails.
    if (close != std::string_view::npos && close + 1 == host_part.size())
        host_part = host_part.substr(1, close - 1);
    parsed.verdict = REQUEST_OK;
    parsed.host = host_part;
    parsed.after_slash = text.substr(text[end] == '/' ? end + 1 : end);
    return parsed;
}

const char* reject_message(RequestVerdict verdict)
{
    switch (verdict) {
    case REJECT_NO_BLANK: return "Unintelligible request (type a)!";
    case REJECT_NO_SCHEME: return "Unintelligible request! (type b)";
    case REJECT_NO_SLASH: return "Unintelligible request! (type c)";
    case REJECT_NO_PATH_BLANK: return "Unintelligible request! (type d)";
    case REJECT_BAD_PORT: return "Unintelligible request (bad port type a)";
    case REQUEST_OK: break;
    }
    return "";
}

size_t rewritten_length(const ParsedRequest& parsed)
{
    return parsed.method.size() + 2 + parsed.after_slash.size();
}

void rewrite_request(const ParsedRequest& parsed, char* out)
{
    memcpy(out, parsed.method.data(), parsed.method.size());
    out += parsed.method.size();
    memcpy(out, " /", 2);
    out += 2;
    memcpy(out, parsed.after_slash.data(), parsed.after_slash.size());
    out[parsed.after_slash.size()] = '\0';
}
