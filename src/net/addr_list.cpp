// Address lists.  Allocates through xmalloc; keeps no state.
#include "net/addr_list.hpp"

#include <ares.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "log/xmalloc.hpp"

namespace {

AddrList* new_list(size_t capacity)
{
    auto* list = static_cast<AddrList*>(xmalloc(sizeof(AddrList)));
    list->items = static_cast<Address*>(xmalloc(capacity * sizeof(Address)));
    list->count = 0;
    return list;
}

bool same_address(const Address& a, const Address& b)
{
    if (a.addr.ss_family != b.addr.ss_family)
        return false;
    if (a.addr.ss_family == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a.addr);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b.addr);
        return x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.addr);
    return memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 &&
           x->sin6_scope_id == y->sin6_scope_id;
}

// Appends sa with port unless the list holds it already.  Other families
// and short addresses are left out.
void append_unique(AddrList* list, const sockaddr* sa, size_t len, int port)
{
    Address item = {};
    uint16_t net_port = htons(static_cast<uint16_t>(port));
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        auto* out = reinterpret_cast<sockaddr_in*>(&item.addr);
        out->sin_family = AF_INET;
        out->sin_addr = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
        out->sin_port = net_port;
        item.len = sizeof(sockaddr_in);
    } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
        auto* out = reinterpret_cast<sockaddr_in6*>(&item.addr);
        out->sin6_family = AF_INET6;
        out->sin6_addr = in->sin6_addr;
        out->sin6_scope_id = in->sin6_scope_id;
        out->sin6_port = net_port;
        item.len = sizeof(sockaddr_in6);
    } else {
        return;
    }
    for (size_t i = 0; i < list->count; i++)
        if (same_address(list->items[i], item))
            return;
    list->items[list->count++] = item;
}

// The list, or null (after freeing it) when nothing went in.
AddrList* nonempty(AddrList* list)
{
    if (list->count > 0)
        return list;
    addr_list_free(list);
    return nullptr;
}

} // namespace

void addr_list_free(AddrList* list)
{
    if (list == nullptr)
        return;
    free(list->items);
    free(list);
}

AddrList* make_literal_list(const char* host, int port)
{
    // With AI_NUMERICHOST the C library only converts text: it never reads
    // a file or asks a name server, so this cannot block.
    addrinfo hints = {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host == nullptr || getaddrinfo(host, nullptr, &hints, &found) != 0)
        return nullptr;
    size_t count = 0;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next)
        count++;
    AddrList* list = new_list(count);
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next)
        append_unique(list, ai->ai_addr, ai->ai_addrlen, port);
    freeaddrinfo(found);
    return nonempty(list);
}

AddrList* answer_to_list(const ares_addrinfo_node* nodes, int port)
{
    size_t count = 0;
    for (const ares_addrinfo_node* n = nodes; n != nullptr; n = n->ai_next)
        count++;
    if (count == 0)
        return nullptr;
    AddrList* list = new_list(count);
    for (const ares_addrinfo_node* n = nodes; n != nullptr; n = n->ai_next)
        if (n->ai_addr != nullptr)
            append_unique(list, n->ai_addr, n->ai_addrlen, port);
    return nonempty(list);
}
