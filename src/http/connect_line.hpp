// The CONNECT request line and the list of ports tunnels may reach.  Pure:
// no sockets, no records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum ConnectVerdict {
    CONNECT_OK,
    CONNECT_NOT_CONNECT,   // the line does not start with "CONNECT ": an ordinary request line
    CONNECT_BAD_AUTHORITY, // no host, a URL or path instead of host:port, a bad [IPv6] literal
    CONNECT_BAD_PORT,      // no port, or one that is not 1 to 65535 in decimal digits
    CONNECT_BAD_VERSION,   // not " HTTP/1.x" and the line end right after the authority
};

struct ParsedConnect {
    ConnectVerdict verdict;
    std::string_view host; // without the brackets of an IPv6 literal; points into the line
    int port;              // 1..65535 when the verdict is CONNECT_OK
};

// Takes apart a NUL-terminated request line of the form
// "CONNECT host:port HTTP/1.x" ended by CR LF or LF, with exactly one blank
// between the parts.  The method is matched case-sensitively.  An IPv6
// literal is written "[v6]:port".
ParsedConnect parse_connect_line(const char* line);

// The error page message for a verdict other than CONNECT_OK and
// CONNECT_NOT_CONNECT.  A bad port gets the message of a request line whose
// port is missing; every other malformed CONNECT line gets the one a
// CONNECT line gets when tunnels are off (the text after the first blank
// has no "http://"), so the bytes a client sees do not depend on whether
// tunnels are on.
const char* connect_reject_message(ConnectVerdict verdict);

struct PortRange {
    uint16_t low;
    uint16_t high; // low <= high
};

// The ports tunnels may reach, as ranges in the order given.  Empty means
// tunnels are off.
struct PortList {
    PortRange* items;
    size_t count;
    size_t cap;
};

// Reads a comma-separated list of ports and "low-high" ranges, each port
// 1..65535 in decimal digits, into a new list in out (whatever out held is
// not freed).  Returns 0, or -1 for an empty list, an empty item, a
// reversed range or any other byte (out untouched).
int parse_port_list(std::string_view text, PortList* out);

// Whether port lies in a range of list.
bool port_list_contains(const PortList& list, int port);

// Frees the ranges and leaves an empty list.
void port_list_free(PortList& list);
