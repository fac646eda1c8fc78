// Network literals and matching.  Addresses are brought to one form before
// any comparison: an IPv4-mapped IPv6 address becomes the IPv4 address it
// carries, so a list written in IPv4 judges a dual-stack peer correctly.
#include "net/networks.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "log/numbers.hpp"
#include "log/xmalloc.hpp"

namespace {

// Room for the longest IPv6 literal and its NUL.
constexpr size_t LITERAL_MAX = INET6_ADDRSTRLEN;

constexpr uint8_t MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr uint8_t LOOPBACK6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t UNSPECIFIED[16] = {};

bool is_mapped(const uint8_t bytes[16])
{
    return memcmp(bytes, MAPPED_PREFIX, sizeof MAPPED_PREFIX) == 0;
}

// Fills out with the network of addr alone (/32 or /128, a mapped address
// as IPv4); false for a family that has no network form.
bool host_of(const sockaddr* addr, Network* out)
{
    if (addr == nullptr)
        return false;
    Network host = {};
    if (addr->sa_family == AF_INET) {
        sockaddr_in in;
        memcpy(&in, addr, sizeof in);
        host.family = AF_INET;
        host.prefix = 32;
        memcpy(host.addr, &in.sin_addr, 4);
    } else if (addr->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        memcpy(&in6, addr, sizeof in6);
        const uint8_t* bytes = in6.sin6_addr.s6_addr;
        if (is_mapped(bytes)) {
            host.family = AF_INET;
            host.prefix = 32;
            memcpy(host.addr, bytes + 12, 4);
        } else {
            host.family = AF_INET6;
            host.prefix = 128;
            memcpy(host.addr, bytes, 16);
        }
    } else {
        return false;
    }
    *out = host;
    return true;
}

// Whether the first prefix bits of a and b agree.
bool same_prefix(const uint8_t* a, const uint8_t* b, unsigned prefix)
{
    unsigned whole = prefix / 8;
    if (memcmp(a, b, whole) != 0)
        return false;
    unsigned rest = prefix % 8;
    if (rest == 0)
        return true;
    auto mask = static_cast<uint8_t>(0xffu << (8 - rest));
    return ((a[whole] ^ b[whole]) & mask) == 0;
}

void clear_host_bits(Network* network)
{
    unsigned size = network->family == AF_INET ? 4 : 16;
    for (unsigned i = 0; i < size; i++) {
        unsigned first_bit = i * 8;
        if (first_bit >= network->prefix)
            network->addr[i] = 0;
        else if (network->prefix - first_bit < 8)
            network->addr[i] &= static_cast<uint8_t>(0xffu << (8 - (network->prefix - first_bit)));
    }
}

// Copies text into buffer with its NUL; false when it does not fit or
// holds a NUL of its own.
bool terminated_copy(std::string_view text, std::array<char, LITERAL_MAX>& buffer)
{
    if (text.size() >= buffer.size() || text.find('\0') != std::string_view::npos)
        return false;
    // An empty view may have no data pointer at all.
    if (!text.empty())
        memcpy(buffer.data(), text.data(), text.size());
    buffer[text.size()] = '\0';
    return true;
}

// Reads a prefix length of one to three decimal digits, at most max.
int parse_prefix(std::string_view text, unsigned max)
{
    if (text.size() > 3)
        return -1;
    return static_cast<int>(parse_decimal(text, max));
}

Network network_of(const char* literal_v4_or_v6, uint8_t prefix)
{
    Network network = {};
    parse_network(literal_v4_or_v6, &network);
    network.prefix = prefix;
    clear_host_bits(&network);
    return network;
}

bool in_builtin_guard(const sockaddr* dest)
{
    Network a;
    if (!host_of(dest, &a))
        return false;
    if (a.family == AF_INET)
        return a.addr[0] == 127 || a.addr[0] == 0 || (a.addr[0] == 169 && a.addr[1] == 254);
    static const uint8_t link_local[2] = {0xfe, 0x80};
    return memcmp(a.addr, UNSPECIFIED, 16) == 0 || memcmp(a.addr, LOOPBACK6, 16) == 0 ||
           same_prefix(a.addr, link_local, 10);
}

} // namespace

int parse_network(std::string_view text, Network* out)
{
    size_t slash = text.find('/');
    std::string_view literal = text.substr(0, slash);
    std::array<char, LITERAL_MAX> buffer;
    if (!terminated_copy(literal, buffer))
        return -1;

    Network network = {};
    unsigned max;
    if (inet_pton(AF_INET, buffer.data(), network.addr) == 1) {
        network.family = AF_INET;
        max = 32;
    } else if (inet_pton(AF_INET6, buffer.data(), network.addr) == 1) {
        network.family = AF_INET6;
        max = 128;
    } else {
        return -1;
    }

    int prefix = static_cast<int>(max);
    if (slash != std::string_view::npos) {
        prefix = parse_prefix(text.substr(slash + 1), max);
        if (prefix < 0)
            return -1;
    }
    network.prefix = static_cast<uint8_t>(prefix);

    // A mapped network that covers only mapped addresses is the IPv4
    // network they carry; peers are judged in that form.
    if (network.family == AF_INET6 && network.prefix >= 96 && is_mapped(network.addr)) {
        memmove(network.addr, network.addr + 12, 4);
        memset(network.addr + 4, 0, 12);
        network.family = AF_INET;
        network.prefix = static_cast<uint8_t>(network.prefix - 96);
    }
    clear_host_bits(&network);
    *out = network;
    return 0;
}

int parse_bind_address(std::string_view text, sockaddr_storage* out, socklen_t* len)
{
    std::array<char, LITERAL_MAX> buffer;
    if (!terminated_copy(text, buffer))
        return -1;
    sockaddr_storage storage = {};
    sockaddr_in in = {};
    sockaddr_in6 in6 = {};
    if (inet_pton(AF_INET, buffer.data(), &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        memcpy(&storage, &in, sizeof in);
        *len = sizeof in;
    } else if (inet_pton(AF_INET6, buffer.data(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        memcpy(&storage, &in6, sizeof in6);
        *len = sizeof in6;
    } else {
        return -1;
    }
    *out = storage;
    return 0;
}

bool network_contains(const Network& network, const sockaddr* addr)
{
    Network a;
    if (!host_of(addr, &a) || a.family != network.family)
        return false;
    return same_prefix(a.addr, network.addr, network.prefix);
}

void network_list_add(NetworkList& list, const Network& network)
{
    list.items =
        static_cast<Network*>(grow_array(list.items, list.count, &list.cap, sizeof(Network)));
    list.items[list.count++] = network;
}

bool network_list_contains(const NetworkList& list, const sockaddr* addr)
{
    for (size_t i = 0; i < list.count; i++)
        if (network_contains(list.items[i], addr))
            return true;
    return false;
}

void network_list_free(NetworkList& list)
{
    free(list.items);
    list = {};
}

void default_client_networks(NetworkList& list)
{
    const struct {
        const char* literal;
        uint8_t prefix;
    } defaults[] = {
        {"127.0.0.0", 8},    {"::1", 128},  {"10.0.0.0", 8},     {"172.16.0.0", 12},
        {"192.168.0.0", 16}, {"fc00::", 7}, {"169.254.0.0", 16}, {"fe80::", 10},
    };
    for (const auto& d : defaults)
        network_list_add(list, network_of(d.literal, d.prefix));
}

bool address_is_loopback(const sockaddr* addr)
{
    Network a;
    if (!host_of(addr, &a))
        return false;
    return a.family == AF_INET ? a.addr[0] == 127 : memcmp(a.addr, LOOPBACK6, 16) == 0;
}

bool address_is_unspecified(const sockaddr* addr)
{
    Network a;
    if (!host_of(addr, &a))
        return false;
    return memcmp(a.addr, UNSPECIFIED, a.family == AF_INET ? 4 : 16) == 0;
}

int host_network(const sockaddr* addr, Network* out)
{
    return host_of(addr, out) ? 0 : -1;
}

void reached_address(const sockaddr* dest, sockaddr_storage* out)
{
    *out = sockaddr_storage{};
    if (dest->sa_family == AF_INET) {
        sockaddr_in in;
        memcpy(&in, dest, sizeof in);
        // The first byte of the address in network order is its top one.
        if (reinterpret_cast<const uint8_t*>(&in.sin_addr)[0] == 0)
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        memcpy(out, &in, sizeof in);
    } else if (dest->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        memcpy(&in6, dest, sizeof in6);
        uint8_t* bytes = in6.sin6_addr.s6_addr;
        if (memcmp(bytes, UNSPECIFIED, 16) == 0) {
            memcpy(bytes, LOOPBACK6, 16);
        } else if (is_mapped(bytes) && bytes[12] == 0) {
            const uint8_t loopback4[4] = {127, 0, 0, 1};
            memcpy(bytes + 12, loopback4, 4);
        }
        memcpy(out, &in6, sizeof in6);
    } else {
        // A family of no known size: only its family is kept.
        out->ss_family = dest->sa_family;
    }
}

bool destination_refused(const sockaddr* dest, bool client_on_loopback, const NetworkList& refused)
{
    if (!client_on_loopback && in_builtin_guard(dest))
        return true;
    sockaddr_storage reached;
    reached_address(dest, &reached);
    return network_list_contains(refused, dest) ||
           network_list_contains(refused, reinterpret_cast<const sockaddr*>(&reached));
}
