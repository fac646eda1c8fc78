// Host patterns: the names and addresses the destination rules and the
// parent routes are written with, and matching a destination's host text
// against them.  Pure: nothing is resolved and no global is written.
//
// A pattern is one of
//   name.example    that name only;
//   *.example       the subdomains of example, not example itself;
//   .example        example and its subdomains;
//   192.0.2.1, ::1, [::1]
//                   that address only, however the destination writes it.
// Names are compared without regard to the case of A to Z, and one
// trailing dot, in a pattern or a destination, is ignored.  A name is
// letters, digits, "-" and "_" in labels of 1 to 63 bytes, 253 bytes at
// most; an international name is written as it travels, in its "xn--"
// form, and is matched as given, without conversion.  A name pattern
// never matches a destination written as an address, and an address
// pattern never matches a name: the names such a host resolves to are the
// business of the network rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr size_t HOST_NAME_MAX_BYTES = 253;

enum HostPatternKind : uint8_t {
    PATTERN_NAME = 0,   // the name itself
    PATTERN_SUBDOMAINS, // "*.name": strictly below the name
    PATTERN_DOMAIN,     // ".name": the name and below it
    PATTERN_ADDRESS,    // an IPv4 or IPv6 literal
};

struct HostPattern {
    uint8_t kind;                 // HostPatternKind
    uint8_t family;               // PATTERN_ADDRESS: AF_INET or AF_INET6
    uint8_t name_len;             // the other kinds: bytes of name
    std::array<uint8_t, 16> addr; // PATTERN_ADDRESS: 4 or 16 bytes, a mapped IPv6 as IPv4
    std::array<char, HOST_NAME_MAX_BYTES + 1> name; // lowered, no trailing dot, NUL-ended
};

// Grown on demand; the items are owned by the list.
struct HostPatternList {
    HostPattern* items;
    size_t count;
    size_t cap;
};

// Reads text into out.  Returns null, or what is wrong with it as a short
// phrase for a configuration message (out is then untouched).
const char* parse_host_pattern(std::string_view text, HostPattern* out);

// Whether host, as a request line or a CONNECT line names it (an IPv6
// literal with or without its brackets, perhaps a trailing dot), matches
// pattern.  An empty host matches nothing.
bool host_pattern_matches(const HostPattern& pattern, std::string_view host);

// Whether any pattern of list matches host.
bool host_pattern_list_matches(const HostPatternList& list, std::string_view host);

// Appends pattern to list.
void host_pattern_list_add(HostPatternList& list, const HostPattern& pattern);

// Frees the items and leaves an empty list.
void host_pattern_list_free(HostPatternList& list);

// Reads a host name (not a pattern) into out, lowered, without its trailing
// dot, NUL-ended; out has HOST_NAME_MAX_BYTES + 1 bytes.  Returns its length,
// or -1 with *why set when text is no host name.
long parse_host_name(std::string_view text, char* out, const char** why);
