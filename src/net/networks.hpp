// Addresses and networks: parsing the literals of the command line, and
// judging a peer or a destination against lists of networks.  Pure: no
// sockets are opened and nothing is resolved.
//
// An IPv4 network is kept as AF_INET with its four bytes first in addr.
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is judged as the IPv4
// address it carries, both as a peer and as a network written in that
// form with a prefix of 96 or more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/socket.h>

struct Network {
    uint8_t family;   // AF_INET or AF_INET6
    uint8_t prefix;   // 0..32 or 0..128
    uint8_t addr[16]; // the bits past the prefix are zero
};

// Grown on demand; the items are owned by the list.
struct NetworkList {
    Network* items;
    size_t count;
    size_t cap;
};

// Reads "address/prefix" or a bare address (a whole /32 or /128) into out.
// The address is a strict IPv4 dotted quad or an IPv6 literal; host bits
// past the prefix are cleared.  Returns 0, or -1 for anything else (out is
// then untouched).
int parse_network(std::string_view text, Network* out);

// Reads an IPv4 or IPv6 literal into out with port 0 and its length in
// len.  Returns 0, or -1 (out untouched).
int parse_bind_address(std::string_view text, sockaddr_storage* out, socklen_t* len);

// Whether addr (AF_INET or AF_INET6; any other family is never contained)
// lies in network.
bool network_contains(const Network& network, const sockaddr* addr);

// Appends network to list.
void network_list_add(NetworkList& list, const Network& network);

// Whether any network of list contains addr.
bool network_list_contains(const NetworkList& list, const sockaddr* addr);

// Frees the items and leaves an empty list.
void network_list_free(NetworkList& list);

// Appends the client networks admitted when none are configured: loopback,
// the private ranges and link-local, of both families.
void default_client_networks(NetworkList& list);

// Whether addr is a loopback address (127.0.0.0/8, ::1, or mapped 127/8).
bool address_is_loopback(const sockaddr* addr);

// Whether addr is the unspecified address (0.0.0.0, ::, or mapped 0.0.0.0).
bool address_is_unspecified(const sockaddr* addr);

// The network of addr alone (/32, or /128; a mapped address as IPv4).
// Returns 0, or -1 for a family that has no network form.
int host_network(const sockaddr* addr, Network* out);

// The address a connect to dest reaches: Linux delivers one to the
// unspecified address at loopback, so an address in 0.0.0.0/8 (or
// ::ffff:0.0.0.0/104) becomes 127.0.0.1 (or ::ffff:127.0.0.1) and :: becomes
// ::1, on dest's port and in dest's family.  Any other address is copied
// as it is; another family keeps its family only.
void reached_address(const sockaddr* dest, sockaddr_storage* out);

// Whether the proxy must not connect to dest.  A client that is not on
// loopback may not reach loopback, the unspecified and "this network"
// addresses (0.0.0.0/8, ::) or link-local ones, in either family; nobody
// may reach a network of refused, which judges dest both as it is written
// and as the address it reaches.
bool destination_refused(const sockaddr* dest, bool client_on_loopback, const NetworkList& refused);
