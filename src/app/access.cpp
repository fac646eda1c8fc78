// The access rules, read from Config.  The guard is judged on the address
// a host resolved to, never on its text, so every spelling of a refused
// address is refused alike; and on the address a connect there reaches,
// so the unspecified address is judged as the loopback it stands for.
// Writes the list of the proxy's own addresses, learnt once at start-up.
#include "app/access.hpp"

#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "app/config.hpp"
#include "app/tls_settings.hpp"
#include "log/log.hpp"
#include "net/networks.hpp"

InterfaceSource interface_source = {getifaddrs, freeifaddrs};

namespace {

// The addresses a connect to the proxy's own port would reach it on:
// loopback, and every interface address unless the listener is bound to
// one address.
NetworkList own_addresses = {};

void add_own(const char* text)
{
    Network net = {};
    if (parse_network(text, &net) == 0)
        network_list_add(own_addresses, net);
}

void add_own(const sockaddr* addr)
{
    Network net = {};
    if (host_network(addr, &net) == 0)
        network_list_add(own_addresses, net);
}

int port_of(const sockaddr* addr)
{
    if (addr->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    if (addr->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
    return -1;
}

} // namespace

void learn_own_addresses()
{
    network_list_free(own_addresses);
    // Bound to one address, the listener is reached there only.
    if (Config.bind_given) {
        const auto* bound = reinterpret_cast<const sockaddr*>(&Config.bind_address);
        if (!address_is_unspecified(bound)) {
            add_own(bound);
            return;
        }
    }
    for (const char* text : {"127.0.0.0/8", "::1"})
        add_own(text);
    ifaddrs* list = nullptr;
    if (interface_source.get(&list) != 0) {
        // Loopback is still refused; a request for the proxy by one of the
        // machine's other addresses is not.
        log_message(log_file,
                    "unable to learn the interface addresses (%s): only loopback is known as "
                    "this proxy's own",
                    strerror(errno));
        return;
    }
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next)
        if (it->ifa_addr != nullptr)
            add_own(it->ifa_addr);
    interface_source.free(list);
}

bool client_admitted(const sockaddr* peer)
{
    return network_list_contains(Config.clients, peer);
}

bool destination_allowed(const Conn* rec, const sockaddr* dest)
{
    const auto* client = reinterpret_cast<const sockaddr*>(&rec->addr);
    if (destination_refused(dest, address_is_loopback(client), Config.refused_destinations))
        return false;
    // Each hop of a request for the proxy itself would connect to it again.
    sockaddr_storage reached;
    reached_address(dest, &reached);
    const auto* target = reinterpret_cast<const sockaddr*>(&reached);
    int port = port_of(target);
    bool own_port = (Config.port != 0 && port == (Config.port & 0xffff)) ||
                    (Config.socks_port != 0 && port == Config.socks_port) ||
                    (tls_port != 0 && port == tls_port);
    return !(own_port && network_list_contains(own_addresses, target));
}
