// Routes and destination rules by name: the ordered "parent" and "direct"
// lines that say how a destination is reached, and the allow and refuse
// lists that say whether it may be.  Pure: the records are built by the
// settings reader and only read here; nothing is resolved or connected.
//
// The lines whose patterns match a destination are tried in their order:
// each matching parent in turn, as long as the one before it cannot be
// reached, and a matching direct line ends the list by going direct.  A
// destination that no line matches goes direct, as it does when there are
// no lines at all; one whose matching lines are all parents that cannot
// be reached gets no connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/host_pattern.hpp"

enum RouteKind : uint8_t {
    ROUTE_PARENT = 0, // through the proxy the line names
    ROUTE_DIRECT,     // straight to the destination
    ROUTE_NONE,       // a choice only: every matching parent has failed
};

// "HOST:PORT" with an IPv6 host in brackets: what a log line, the debug
// dump and the metrics labels call a parent.  Never the credentials.
inline constexpr size_t PARENT_LABEL_MAX = HOST_NAME_MAX_BYTES + 9;

struct RouteLine {
    uint8_t kind;    // RouteKind
    bool every_host; // a parent line without "for": every destination
    HostPatternList patterns;

    // ROUTE_PARENT only.
    std::array<char, HOST_NAME_MAX_BYTES + 1> host; // a name (lowered) or an address literal
                                                    // without brackets
    int port;                                       // 1..65535
    char* credentials;                              // "user:password" for Basic, or null; owned
    std::array<char, PARENT_LABEL_MAX + 1> label;   // "HOST:PORT"
};

// The whole set a settings file gives; replaced as one on a reload.
struct HostRules {
    RouteLine* lines; // in file order; owned
    size_t count;
    size_t cap;
    size_t parents;        // how many of lines are ROUTE_PARENT
    HostPatternList allow; // empty: every name is allowed
    HostPatternList refuse;
    // Grows with every replacement, so a request that walks the lines
    // across a reload can tell that its line numbers no longer hold.
    unsigned long generation;
};

// What to do for a destination at some point of its list.
struct RouteChoice {
    uint8_t kind; // ROUTE_PARENT, ROUTE_DIRECT, or ROUTE_NONE
    size_t line;  // ROUTE_PARENT: the index of its line in rules.lines
};

// The next thing to try for host, after the lines before index from have
// been tried (0 for the first choice; after a parent at line i fails, i +
// 1).  ROUTE_DIRECT when a direct line matches before any further parent,
// or when from is 0 and no line matches at all; ROUTE_NONE when lines
// matched but none is left.
RouteChoice choose_route(const HostRules& rules, std::string_view host, size_t from);

// Whether the name rules refuse host: it matches a refuse pattern, or
// allow patterns are set and it matches none of them.
bool host_refused(const HostRules& rules, std::string_view host);

// Whether line applies to host.
bool route_line_matches(const RouteLine& line, std::string_view host);

// Appends line to rules, which takes over what it owns.
void host_rules_add_line(HostRules& rules, const RouteLine& line);

// Frees what line owns, wiping the credentials first.
void route_line_free(RouteLine& line);

// Frees everything rules owns (wiping the credentials first) and leaves
// it empty.
void host_rules_free(HostRules& rules);

// Moves from into to, freeing what to held, and counts a new generation;
// from is left empty.
void host_rules_replace(HostRules& to, HostRules& from);

// Reads "[user:password@]HOST:PORT" into the parent fields of out (kind,
// host, port, credentials, label; patterns untouched).  HOST is a host name,
// an IPv4 literal or an IPv6 literal in brackets; PORT is 1 to 65535.
// Returns null, or what is wrong as a short phrase that never shows the
// credentials (out then owns nothing new).
const char* parse_parent_address(std::string_view text, RouteLine* out);
