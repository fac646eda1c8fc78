// CONNECT lines and tunnel port lists.  The checks of a CONNECT line run
// left to right and the first that fails decides the verdict.
#include "http/connect_line.hpp"

#include <cstdlib>
#include <cstring>

#include "http/request_line.hpp"
#include "log/numbers.hpp"
#include "log/xmalloc.hpp"

namespace {

constexpr std::string_view METHOD = "CONNECT ";
constexpr std::string_view VERSION = " HTTP/1.";

// Reads a port of decimal digits only; -1 unless it is 1..65535.
int parse_port(std::string_view text)
{
    long value = parse_decimal(text, 65535);
    return value == 0 ? -1 : static_cast<int>(value);
}

// Bytes that cannot stand in a host name: controls, and those that would
// make the authority a URL, a path or a user part.
bool bad_host_byte(char c)
{
    auto u = static_cast<unsigned char>(c);
    return u < 0x21 || u == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' ||
           c == ']';
}

// Splits host:port into result; leaves the verdict for the first fault.
void parse_authority(std::string_view authority, ParsedConnect* result)
{
    std::string_view host;
    std::string_view rest;
    if (split_authority(authority, &host, &rest) != 0) {
        result->verdict = CONNECT_BAD_AUTHORITY;
        return;
    }
    if (!authority.starts_with('[')) {
        if (host.empty()) {
            result->verdict = CONNECT_BAD_AUTHORITY;
            return;
        }
        for (char c : host) {
            if (bad_host_byte(c)) {
                result->verdict = CONNECT_BAD_AUTHORITY;
                return;
            }
        }
    }
    if (rest.empty()) {
        result->verdict = CONNECT_BAD_PORT;
        return;
    }
    // Anything but ":port" after the host, or a port part holding another
    // colon or a slash (an IPv6 literal without brackets, a URL), is not
    // host:port at all.
    std::string_view port_text = rest.substr(1);
    if (rest[0] != ':' || port_text.find_first_of(":/") != std::string_view::npos) {
        result->verdict = CONNECT_BAD_AUTHORITY;
        return;
    }
    int port = parse_port(port_text);
    if (port < 0) {
        result->verdict = CONNECT_BAD_PORT;
        return;
    }
    result->verdict = CONNECT_OK;
    result->host = host;
    result->port = port;
}

// Whether text is exactly " HTTP/1." and one digit, then CR LF or LF.
bool is_version_and_end(std::string_view text)
{
    if (text.substr(0, VERSION.size()) != VERSION)
        return false;
    text.remove_prefix(VERSION.size());
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    text.remove_prefix(1);
    return text == "\r\n" || text == "\n";
}

bool read_range_end(std::string_view text, uint16_t* out)
{
    int port = parse_port(text);
    if (port < 0)
        return false;
    *out = static_cast<uint16_t>(port);
    return true;
}

void port_list_add(PortList& list, PortRange range)
{
    list.items =
        static_cast<PortRange*>(grow_array(list.items, list.count, &list.cap, sizeof(PortRange)));
    list.items[list.count++] = range;
}

} // namespace

ParsedConnect parse_connect_line(const char* line)
{
    ParsedConnect result = {};
    std::string_view text(line);
    if (text.substr(0, METHOD.size()) != METHOD) {
        result.verdict = CONNECT_NOT_CONNECT;
        return result;
    }
    text.remove_prefix(METHOD.size());

    // The authority runs to the next blank or line end; whatever follows
    // must be the version.
    size_t end = text.find_first_of(" \r\n");
    std::string_view authority = text.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : text.substr(end);
    if (authority.empty()) {
        result.verdict = CONNECT_BAD_AUTHORITY;
        return result;
    }
    parse_authority(authority, &result);
    if (result.verdict != CONNECT_OK)
        return result;
    if (!is_version_and_end(tail)) {
        result = {};
        result.verdict = CONNECT_BAD_VERSION;
    }
    return result;
}

const char* connect_reject_message(ConnectVerdict verdict)
{
    if (verdict == CONNECT_BAD_PORT)
        return reject_message(REJECT_BAD_PORT);
    return reject_message(REJECT_NO_SCHEME);
}

int parse_port_list(std::string_view text, PortList* out)
{
    PortList list = {};
    // An empty text, a leading, doubled or trailing comma all leave an
    // empty item.
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string_view item =
            text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        size_t dash = item.find('-');
        PortRange range;
        bool ok = read_range_end(item.substr(0, dash), &range.low);
        if (dash == std::string_view::npos)
            range.high = range.low;
        else
            ok =
                ok && read_range_end(item.substr(dash + 1), &range.high) && range.low <= range.high;
        if (!ok) {
            port_list_free(list);
            return -1;
        }
        port_list_add(list, range);
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    *out = list;
    return 0;
}

bool port_list_contains(const PortList& list, int port)
{
    for (size_t i = 0; i < list.count; i++)
        if (port >= list.items[i].low && port <= list.items[i].high)
            return true;
    return false;
}

void port_list_free(PortList& list)
{
    free(list.items);
    list = {};
}
