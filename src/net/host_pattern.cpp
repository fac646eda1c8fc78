// Host patterns.  A destination is taken for an address when the bytes of
// an address literal are all it holds and the system's own readers accept
// it (inet_aton's loose IPv4 forms such as "127.1" and "2130706433"
// included, since a connect would treat them as that address), so a rule
// for 127.0.0.1 cannot be passed by writing it another way.
#include "net/host_pattern.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "log/ascii.hpp"
#include "log/xmalloc.hpp"

namespace {

constexpr size_t LABEL_MAX_BYTES = 63;

bool name_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool address_byte(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
           c == 'X' || c == '.' || c == ':';
}

struct Address {
    uint8_t family;
    std::array<uint8_t, 16> bytes;
};

// Reads text as an address literal: IPv6 with or without brackets, IPv4
// in any form inet_aton takes.  A mapped IPv6 address becomes its IPv4.
bool read_address(std::string_view text, Address* out)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (text.empty() || text.size() > INET6_ADDRSTRLEN)
        return false;
    for (char c : text)
        if (!address_byte(c))
            return false;
    char copy[INET6_ADDRSTRLEN + 1];
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    *out = {};
    in6_addr v6;
    in_addr v4;
    if (text.find(':') != std::string_view::npos) {
        if (inet_pton(AF_INET6, copy, &v6) != 1)
            return false;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            out->family = AF_INET;
            memcpy(out->bytes.data(), v6.s6_addr + 12, 4);
        } else {
            out->family = AF_INET6;
            memcpy(out->bytes.data(), v6.s6_addr, 16);
        }
        return true;
    }
    if (inet_aton(copy, &v4) == 0)
        return false;
    out->family = AF_INET;
    memcpy(out->bytes.data(), &v4.s_addr, 4);
    return true;
}

// The host as names compare: one trailing dot left out.
std::string_view without_trailing_dot(std::string_view host)
{
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    return host;
}

// Whether host ends in the lowered name, compared without regard to case.
bool ends_in(std::string_view host, std::string_view name)
{
    if (host.size() < name.size())
        return false;
    std::string_view tail = host.substr(host.size() - name.size());
    for (size_t i = 0; i < name.size(); i++)
        if (ascii_lower(tail[i]) != name[i])
            return false;
    return true;
}

} // namespace

long parse_host_name(std::string_view text, char* out, const char** why)
{
    text = without_trailing_dot(text);
    if (text.empty()) {
        *why = "an empty name";
        return -1;
    }
    if (text.size() > HOST_NAME_MAX_BYTES) {
        *why = "a name longer than 253 bytes";
        return -1;
    }
    size_t label = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '.') {
            if (label == 0) {
                *why = "an empty label (a dot at the start or two in a row)";
                return -1;
            }
            label = 0;
        } else if (c == '*') {
            *why = "\"*\" is only allowed as the first label, as in \"*.example.org\"";
            return -1;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            *why = "a byte outside ASCII: write an international name in its \"xn--\" form";
            return -1;
        } else if (!name_byte(c)) {
            *why =
                "a character not allowed in a host name (letters, digits, \"-\", \"_\" and dots)";
            return -1;
        } else if (++label > LABEL_MAX_BYTES) {
            *why = "a label longer than 63 bytes";
            return -1;
        }
        out[i] = ascii_lower(c);
    }
    if (label == 0) {
        *why = "an empty label (a dot at the start or two in a row)";
        return -1;
    }
    out[text.size()] = '\0';
    return static_cast<long>(text.size());
}

const char* parse_host_pattern(std::string_view text, HostPattern* out)
{
    HostPattern p = {};
    Address address;
    if (read_address(without_trailing_dot(text), &address)) {
        p.kind = PATTERN_ADDRESS;
        p.family = address.family;
        p.addr = address.bytes;
        *out = p;
        return nullptr;
    }
    if (text.empty())
        return "an empty pattern";
    if (text == "*")
        return "\"*\" alone is not a pattern: leave the rule out to mean every name";
    p.kind = PATTERN_NAME;
    if (text.starts_with("*.")) {
        p.kind = PATTERN_SUBDOMAINS;
        text.remove_prefix(2);
        if (without_trailing_dot(text).empty())
            return "\"*.\" needs a domain after it";
    } else if (text.starts_with('.')) {
        p.kind = PATTERN_DOMAIN;
        text.remove_prefix(1);
        if (without_trailing_dot(text).empty())
            return "\".\" needs a domain after it";
    }
    const char* why = nullptr;
    long len = parse_host_name(text, p.name.data(), &why);
    if (len < 0)
        return why;
    // An address after "*." or "." names no subdomain: "*.10.0.0.1" would
    // only ever match what is written as an address, which names never do.
    if (read_address(std::string_view(p.name.data(), static_cast<size_t>(len)), &address))
        return "an address has no subdomains";
    p.name_len = static_cast<uint8_t>(len);
    *out = p;
    return nullptr;
}

bool host_pattern_matches(const HostPattern& pattern, std::string_view host)
{
    // "127.0.0.1." is still that address to anyone who would resolve it.
    host = without_trailing_dot(host);
    Address address;
    bool is_address = read_address(host, &address);
    if (pattern.kind == PATTERN_ADDRESS) {
        size_t size = pattern.family == AF_INET ? 4 : 16;
        return is_address && address.family == pattern.family &&
               memcmp(address.bytes.data(), pattern.addr.data(), size) == 0;
    }
    if (is_address)
        return false;
    std::string_view name(pattern.name.data(), pattern.name_len);
    if (host.empty() || !ends_in(host, name))
        return false;
    if (host.size() == name.size())
        return pattern.kind != PATTERN_SUBDOMAINS;
    // A longer host matches only below a dot: "notexample.org" is no
    // subdomain of "example.org".
    return pattern.kind != PATTERN_NAME && host[host.size() - name.size() - 1] == '.';
}

bool host_pattern_list_matches(const HostPatternList& list, std::string_view host)
{
    for (size_t i = 0; i < list.count; i++)
        if (host_pattern_matches(list.items[i], host))
            return true;
    return false;
}

void host_pattern_list_add(HostPatternList& list, const HostPattern& pattern)
{
    list.items = static_cast<HostPattern*>(
        grow_array(list.items, list.count, &list.cap, sizeof(HostPattern)));
    list.items[list.count++] = pattern;
}

void host_pattern_list_free(HostPatternList& list)
{
    free(list.items);
    list = {};
}
