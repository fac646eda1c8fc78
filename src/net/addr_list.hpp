// Address lists: the ordered addresses of an origin that a connect tries,
// built from an IP literal or from a resolver's answer.  Pure: no sockets,
// no queries.
#pragma once

#include <cstddef>
#include <sys/socket.h>

struct ares_addrinfo_node;

// One IPv4 or IPv6 socket address, port included.
struct Address {
    sockaddr_storage addr;
    socklen_t len;
};

// Addresses in the order they are to be tried; never empty.
struct AddrList {
    Address* items;
    size_t count;
};

// Frees a list from make_literal_list, answer_to_list or a lookup; null is
// allowed.
void addr_list_free(AddrList* list);

// The one address of host when it is an IP literal (IPv4 in every form
// inet_aton takes, such as 127.1 or 2130706433; IPv6 without brackets),
// with the low 16 bits of port.  Null when host is not a literal and has
// to be looked up.
AddrList* make_literal_list(const char* host, int port);

// The IPv4 and IPv6 addresses of a resolver answer's node chain, in chain
// order with repeats left out, each with the low 16 bits of port.  Null
// when the chain holds no such address.
AddrList* answer_to_list(const ares_addrinfo_node* nodes, int port);
