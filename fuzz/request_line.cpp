// The request-line parser and the rewrite, on any line of at most 8190
// bytes, NUL-terminated (a NUL inside ends the line, as it does for the
// parser).
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "http/request_line.hpp"
#include "log/numbers.hpp"

namespace {

constexpr size_t LINE_MAX = 8190;
constexpr size_t SCHEME_LEN = 7; // "http://"

bool inside(std::string_view part, const char* begin, size_t len)
{
    return part.data() >= begin && part.data() + part.size() <= begin + len;
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// atoi's reading with wrap-around, computed independently of leading_int.
int reference_int(std::string_view text)
{
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string_view::npos)
        return 0;
    unsigned long long value = 0;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-')
        negative = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
        value = (value * 10 + static_cast<unsigned long long>(text[i] - '0')) & 0xffffffffull;
    if (negative)
        value = (0x100000000ull - value) & 0xffffffffull;
    return static_cast<int>(static_cast<unsigned int>(value));
}

void check_rejected(const ParsedRequest& parsed, std::string_view text)
{
    const char* message = reject_message(parsed.verdict);
    FUZZ_CHECK(message != nullptr && message[0] != '\0');
    size_t blank = text.find(' ');
    switch (parsed.verdict) {
    case REJECT_NO_BLANK: FUZZ_CHECK(blank == std::string_view::npos); break;
    case REJECT_NO_SCHEME:
        FUZZ_CHECK(blank != std::string_view::npos);
        FUZZ_CHECK(lowered(text.substr(blank + 1)).find("http://") == std::string::npos);
        break;
    case REJECT_NO_SLASH:
        FUZZ_CHECK(blank != std::string_view::npos);
        FUZZ_CHECK(blank + 1 + SCHEME_LEN > text.size() ||
                   text.find_first_of("/? ", blank + 1 + SCHEME_LEN) == std::string_view::npos);
        break;
    case REJECT_NO_PATH_BLANK:
    case REJECT_BAD_PORT: FUZZ_CHECK(blank != std::string_view::npos); break;
    case REQUEST_OK: FUZZ_CHECK(false); break;
    }
}

void check_accepted(const ParsedRequest& parsed, const char* line, size_t len)
{
    std::string_view text(line, len);
    FUZZ_CHECK(reject_message(REQUEST_OK)[0] == '\0');

    // The method is everything before the first blank.
    size_t blank = text.find(' ');
    FUZZ_CHECK(blank != std::string_view::npos);
    FUZZ_CHECK(parsed.method.data() == line && parsed.method.size() == blank);
    FUZZ_CHECK(lowered(text.substr(blank + 1)).find("http://") != std::string::npos);

    // The host starts seven bytes past the blank's successor, whatever
    // came there, and the host part ends at the first "/", "?" or blank
    // from it on: the path slash, which is dropped, or the query or the
    // blank of a URL without a path, which are kept.
    size_t host_start = blank + 1 + SCHEME_LEN;
    FUZZ_CHECK(inside(parsed.host, line, len) && inside(parsed.after_slash, line, len));
    size_t end = text.find_first_of("/? ", host_start);
    FUZZ_CHECK(end != std::string_view::npos);
    bool slash = line[end] == '/';
    FUZZ_CHECK(slash || end > host_start);
    FUZZ_CHECK(parsed.after_slash.data() == line + end + (slash ? 1 : 0));
    FUZZ_CHECK(parsed.after_slash.data() + parsed.after_slash.size() == line + len);
    FUZZ_CHECK(text.find(' ', end) != std::string_view::npos);

    // The port's colon is the first one, or for a bracketed IPv6 literal
    // the first after its closing bracket; the host is the text before it,
    // without the brackets when they enclose all of it.
    std::string_view whole_part = text.substr(host_start, end - host_start);
    std::string_view host_part = whole_part;
    if (host_part.rfind('@') != std::string_view::npos)
        host_part.remove_prefix(host_part.rfind('@') + 1);
    size_t close = std::string_view::npos;
    if (host_part.size() > 1 && host_part[0] == '[')
        close = host_part.find(']');
    size_t colon = host_part.find(':', close == std::string_view::npos ? 0 : close + 1);
    FUZZ_CHECK(parsed.has_port == (colon != std::string_view::npos));
    std::string_view host = host_part.substr(0, colon);
    if (parsed.has_port) {
        FUZZ_CHECK(colon + 1 < host_part.size());
        FUZZ_CHECK(parsed.port == reference_int(host_part.substr(colon + 1)));
        FUZZ_CHECK(leading_int(host_part.substr(colon + 1)) == parsed.port);
        FUZZ_CHECK(parsed.port >= 0 && parsed.port <= 65535);
    }
    if (close != std::string_view::npos && close + 1 == host.size())
        host = host.substr(1, close - 1);
    FUZZ_CHECK(parsed.host == host && parsed.host.data() == host.data());

    // The rewrite drops exactly "http://", the host part and the path
    // slash (the "/" of " /" takes its place; a URL without a path gains
    // it), and keeps the rest of the line to its end.
    size_t out_len = rewritten_length(parsed);
    FUZZ_CHECK(out_len == len - SCHEME_LEN - whole_part.size() + (slash ? 0 : 1));
    FUZZ_CHECK(out_len <= len);
    // A guard byte past the room rewrite_request is promised catches an
    // overrun that ASan alone would not see inside the vector.
    std::vector<char> out(out_len + 2, '\x7f');
    rewrite_request(parsed, out.data());
    FUZZ_CHECK(out[out_len] == '\0' && out[out_len + 1] == '\x7f');
    std::string_view rewritten(out.data(), out_len);
    FUZZ_CHECK(rewritten.substr(0, blank) == text.substr(0, blank));
    FUZZ_CHECK(rewritten.substr(blank, 2) == " /");
    FUZZ_CHECK(rewritten.substr(blank + 2) == parsed.after_slash);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the line and its NUL on the heap, so a read past the NUL is
    // caught.
    std::vector<char> line = fuzz_line(data, size, LINE_MAX);
    size_t len = strlen(line.data());

    // The lowering copy the scheme test uses.
    const char* low = lowercase_copy(line.data());
    FUZZ_CHECK(std::string_view(low) == lowered(std::string_view(line.data(), len)));

    ParsedRequest parsed = parse_request_line(line.data());
    if (parsed.verdict == REQUEST_OK)
        check_accepted(parsed, line.data(), len);
    else
        check_rejected(parsed, std::string_view(line.data(), len));
    return 0;
}
