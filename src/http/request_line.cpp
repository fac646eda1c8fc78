// Request-line parsing.  The host starts at the eighth byte of the text
// after the first blank, wherever "http://" was found in it; the checks run
// in a fixed order and the first that fails decides the message.
#include "http/request_line.hpp"

#include "log/numbers.hpp"

#include <array>
#include <cstring>

namespace {

constexpr size_t SCHEME_LEN = 7; // "http://"
std::array<char, 8192> lower_buffer;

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
    // than the host start.
    size_t host_start = remainder + SCHEME_LEN;
    size_t slash = host_start <= text.size() ? text.find('/', host_start) : std::string_view::npos;
    if (slash == std::string_view::npos) {
        parsed.verdict = REJECT_NO_SLASH;
        return parsed;
    }
    size_t path_blank = text.find(' ', host_start);
    if (path_blank == std::string_view::npos || path_blank < slash) {
        parsed.verdict = REJECT_NO_PATH_BLANK;
        return parsed;
    }

    std::string_view host_part = text.substr(host_start, slash - host_start);
    // An IPv6 literal keeps its colons inside brackets; a port follows the
    // closing one.
    size_t close = host_part.size() > 1 && host_part[0] == '[' ? host_part.find(']')
                                                               : std::string_view::npos;
    size_t colon = host_part.find(':', close == std::string_view::npos ? 0 : close + 1);
    if (colon != std::string_view::npos) {
        if (colon + 1 == host_part.size()) {
            parsed.verdict = REJECT_BAD_PORT;
            return parsed;
        }
        parsed.has_port = true;
        parsed.port = leading_int(host_part.substr(colon + 1));
        host_part = host_part.substr(0, colon);
    }
    // The host is what the brackets hold, when nothing else stands beside
    // them; any other text is looked up as it is, and fails.
    if (close != std::string_view::npos && close + 1 == host_part.size())
        host_part = host_part.substr(1, close - 1);
    parsed.verdict = REQUEST_OK;
    parsed.host = host_part;
    parsed.after_slash = text.substr(slash + 1);
    return parsed;
}

const char* reject_message(RequestVerdict verdict)
{
    switch (verdict) {
    case REJECT_NO_BLANK:
        return "Unintelligible request (type a)!";
    case REJECT_NO_SCHEME:
        return "Unintelligible request! (type b)";
    case REJECT_NO_SLASH:
        return "Unintelligible request! (type c)";
    case REJECT_NO_PATH_BLANK:
        return "Unintelligible request! (type d)";
    case REJECT_BAD_PORT:
        return "Unintelligible request (bad port type a)";
    case REQUEST_OK:
        break;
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
