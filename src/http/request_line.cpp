// Request-line parsing.  A line an origin or a parent might split or read
// otherwise than the proxy did is refused, not repaired: once connections
// are kept and pooled, a second reading of the same bytes is a second
// request.  So the parts are cut at exactly two blanks, and the authority
// ends at the first "/", "?" or "#" after the scheme, as every URL reader
// ends it.  A user part before the host is dropped; a fragment is never
// sent on.
#include "http/request_line.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <netinet/in.h>

#include "log/numbers.hpp"

namespace {

constexpr std::string_view SCHEME = "http://";

bool is_alpha_num(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A reg-name: unreserved bytes, sub-delims and percent-encoded octets,
// never empty.  An IPv4 address is one too.
bool is_reg_name(std::string_view text)
{
    if (text.empty())
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (is_alpha_num(c) || strchr("-._~!$&'()*+,;=", c) != nullptr)
            continue;
        if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

bool is_ipv6_literal(std::string_view text)
{
    std::array<char, INET6_ADDRSTRLEN> buffer;
    if (text.empty() || text.size() >= buffer.size())
        return false;
    memcpy(buffer.data(), text.data(), text.size());
    buffer[text.size()] = '\0';
    in6_addr addr;
    return inet_pton(AF_INET6, buffer.data(), &addr) == 1;
}

bool is_token_byte(char c)
{
    return is_alpha_num(c) || (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool starts_with_scheme(std::string_view target)
{
    if (target.size() < SCHEME.size())
        return false;
    for (size_t i = 0; i < SCHEME.size(); i++) {
        char c = target[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 0x20);
        if (c != SCHEME[i])
            return false;
    }
    return true;
}

// The line without its line end; the line end in *end.
std::string_view cut_line_end(std::string_view text, std::string_view* end)
{
    size_t keep = text.size();
    if (keep > 0 && text[keep - 1] == '\n') {
        keep--;
        if (keep > 0 && text[keep - 1] == '\r')
            keep--;
    }
    *end = text.substr(keep);
    return text.substr(0, keep);
}

// The fault of the line's shape: its bytes and its blanks.
RequestVerdict shape_fault(std::string_view text)
{
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\t')
            return REJECT_TAB;
        if (u < 0x20 || u == 0x7f)
            return REJECT_CONTROL;
    }
    if (text.find(' ') == std::string_view::npos)
        return REJECT_NO_BLANK;
    if (text.front() == ' ')
        return REJECT_LEADING_BLANK;
    if (text.back() == ' ')
        return REJECT_TRAILING_BLANK;
    if (text.find("  ") != std::string_view::npos)
        return REJECT_DOUBLE_BLANK;
    return REQUEST_OK;
}

// "HTTP/" digit "." digit, and its major version 1.
RequestVerdict version_fault(std::string_view version)
{
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' ||
        version[5] > '9' || version[6] != '.' || version[7] < '0' || version[7] > '9')
        return REJECT_BAD_VERSION;
    return version[5] == '1' ? REQUEST_OK : REJECT_VERSION_UNSUPPORTED;
}

// Takes the authority (after "http://", up to "/", "?", "#" or the end)
// apart into parsed.
RequestVerdict authority_fault(std::string_view authority, ParsedRequest& parsed)
{
    // A user part is never sent on, nor looked up; a password may hold an
    // "@" of its own.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view rest;
    if (split_authority(authority, &host, &rest) != 0)
        return REJECT_BAD_HOST;
    if (!authority.starts_with('[')) {
        if (host.empty())
            return REJECT_NO_HOST;
        if (!is_reg_name(host))
            return REJECT_BAD_HOST;
    }
    parsed.host = host;
    parsed.port = 80;
    if (rest.empty())
        return REQUEST_OK;
    if (rest[0] != ':')
        return REJECT_BAD_HOST;
    // A colon without digits means the default port.
    std::string_view digits = rest.substr(1);
    if (digits.empty())
        return REQUEST_OK;
    long port = digits.size() <= 5 ? parse_decimal(digits, 65535) : -1;
    if (port <= 0)
        return REJECT_BAD_URL_PORT;
    parsed.has_port = true;
    parsed.port = static_cast<int>(port);
    return REQUEST_OK;
}

RequestVerdict target_fault(std::string_view target, ParsedRequest& parsed)
{
    if (!starts_with_scheme(target))
        return REJECT_NO_SCHEME;
    std::string_view url = target.substr(SCHEME.size());
    // The fragment is the client's own: it never leaves.
    url = url.substr(0, url.find('#'));
    size_t end = url.find_first_of("/?");
    RequestVerdict verdict = authority_fault(url.substr(0, end), parsed);
    if (verdict != REQUEST_OK)
        return verdict;
    if (end == std::string_view::npos)
        parsed.after_slash = url.substr(url.size());
    else
        parsed.after_slash = url.substr(url[end] == '/' ? end + 1 : end);
    return REQUEST_OK;
}

} // namespace

int split_authority(std::string_view authority, std::string_view* host, std::string_view* rest)
{
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos || !is_ipv6_literal(authority.substr(1, close - 1)))
            return -1;
        *host = authority.substr(1, close - 1);
        *rest = authority.substr(close + 1);
        return 0;
    }
    size_t colon = authority.find(':');
    *host = authority.substr(0, colon);
    *rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    return 0;
}

bool is_token(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!is_token_byte(c))
            return false;
    return true;
}

ParsedRequest parse_request_line(const char* line)
{
    ParsedRequest parsed = {};
    std::string_view text = cut_line_end(line, &parsed.line_end);
    parsed.verdict = shape_fault(text);
    if (parsed.verdict != REQUEST_OK)
        return parsed;

    // The shape leaves one blank between each two parts; a third part
    // holding a blank is either a blank in the target or text after the
    // version.
    size_t first = text.find(' ');
    size_t second = text.find(' ', first + 1);
    if (second == std::string_view::npos) {
        parsed.verdict = REJECT_NO_VERSION;
        return parsed;
    }
    std::string_view method = text.substr(0, first);
    std::string_view target = text.substr(first + 1, second - first - 1);
    std::string_view version = text.substr(second + 1);
    if (version.find(' ') != std::string_view::npos) {
        parsed.verdict =
            version.starts_with("HTTP/") ? REJECT_AFTER_VERSION : REJECT_BLANK_IN_TARGET;
        return parsed;
    }
    if (!is_token(method)) {
        parsed.verdict = REJECT_BAD_METHOD;
        return parsed;
    }
    parsed.verdict = version_fault(version);
    if (parsed.verdict != REQUEST_OK)
        return parsed;
    parsed.verdict = target_fault(target, parsed);
    if (parsed.verdict != REQUEST_OK)
        return parsed;
    parsed.method = method;
    parsed.version = version;
    return parsed;
}

int reject_status(RequestVerdict verdict)
{
    return verdict == REJECT_VERSION_UNSUPPORTED ? 505 : 400;
}

const char* reject_message(RequestVerdict verdict)
{
    switch (verdict) {
    case REJECT_NO_BLANK: return "Unintelligible request (type a)!";
    case REJECT_NO_SCHEME: return "Unintelligible request! (type b)";
    case REJECT_NO_HOST: return "Unintelligible request! (type c)";
    case REJECT_NO_VERSION: return "Unintelligible request! (type d)";
    case REJECT_BAD_PORT: return "Unintelligible request (bad port type a)";
    case REJECT_VERSION_UNSUPPORTED: return "HTTP Version Not Supported";
    case REJECT_TAB: return "Malformed request: tab in the request line!";
    case REJECT_CONTROL: return "Malformed request: control byte in the request line!";
    case REJECT_LEADING_BLANK: return "Malformed request: blank before the method!";
    case REJECT_TRAILING_BLANK: return "Malformed request: blank after the HTTP version!";
    case REJECT_DOUBLE_BLANK: return "Malformed request: two blanks in a row in the request line!";
    case REJECT_BLANK_IN_TARGET: return "Malformed request: blank in the request target!";
    case REJECT_AFTER_VERSION: return "Malformed request: text after the HTTP version!";
    case REJECT_BAD_METHOD: return "Malformed request: method is not a token!";
    case REJECT_BAD_VERSION: return "Malformed request: malformed HTTP version!";
    case REJECT_BAD_HOST: return "Malformed request: bad host in the request target!";
    case REJECT_BAD_URL_PORT: return "Malformed request: bad port in the request target!";
    case REQUEST_OK: break;
    }
    return "";
}

size_t rewritten_length(const ParsedRequest& parsed)
{
    return parsed.method.size() + 2 + parsed.after_slash.size() + 1 + parsed.version.size() +
           parsed.line_end.size();
}

void rewrite_request(const ParsedRequest& parsed, char* out)
{
    for (std::string_view part : {parsed.method, std::string_view(" /"), parsed.after_slash,
                                  std::string_view(" "), parsed.version, parsed.line_end}) {
        if (part.empty())
            continue;
        memcpy(out, part.data(), part.size());
        out += part.size();
    }
    *out = '\0';
}
