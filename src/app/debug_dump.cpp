// The debug dump.  Reads conn_list, the pool and Stats; writes only the
// log.  The idle pooled connections are listed, one line each, only when
// the pool holds any, so a dump with an empty pool keeps its fixed text.
#include "app/debug_dump.hpp"

#include <arpa/inet.h>
#include <array>
#include <netinet/in.h>

#include "conn/conn_list.hpp"
#include "log/log.hpp"
#include "log/stats.hpp"
#include "net/origin_pool.hpp"

namespace {

// Callback that debug_dump hands to pool_each, run once per pooled connection; it needs no state
// between calls, so the context pointer is unnamed and ignored.
void dump_pooled(const PooledView& view, void*)
{
    // Room for the longest IPv6 text and its terminator, so IPv4 fits too. Zeroed because an
    // address of neither family is not converted: it then logs as empty text with port 0.
    std::array<char, INET6_ADDRSTRLEN> text = {};
    int port = 0;
    if (view.addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(view.addr);
        inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
        // The port is stored in network byte order: without ntohs, 8080 (0x1F90) would log as
        // 36895 (0x901F) on a little-endian machine.
        port = ntohs(in->sin_port);
    } else if (view.addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(view.addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
        port = ntohs(in6->sin6_port);
    }
    // Two ports are logged: view.port goes with the host name, the local port comes from the
    // socket address.
    log_message(log_file, "pooled: fd %d for %s%s:%d at %s port %d, idle %ld ms", view.rec->fd,
                view.kind == POOL_PARENT ? "parent " : "", view.host, view.port, text.data(), port,
                view.idle_ms);
}

} // namespace

void debug_dump()
{
    Census census = take_census();
    log_message(log_file, "SIGUSR1 received, debug dump follows.");
    log_message(log_file, "servers: %d, clients: %d, ignores: %d, holders: %d", census.servers,
                census.clients, census.ignores, census.holders);
    log_message(log_file, "total requests handled: %lu", Stats.requests);
    log_message(log_file, "total connections handled: %lu", Stats.connections);
    log_message(log_file, "total sockets listened: %lu", Stats.listens);
    log_message(log_file, "total sockets opened: %lu", Stats.opens);
    log_message(log_file, "total bad opens: %lu", Stats.bad_connections);
    log_message(log_file, "total bytes tx+rx: %lu", Stats.bytes);
    log_message(log_file, "connections refused due to load: %lu", Stats.refused);
    log_message(log_file, "garbage collections: %lu", Stats.garbage_collects);
    log_message(log_file, "idle connections killed: %lu", Stats.idle_kills);
    // An empty pool leaves the dump at its twelve fixed lines; three idle connections make it 12 +
    // 1 + 3 = 16.
    if (pool_idle_count() > 0) {
        log_message(log_file, "idle pooled connections: %zu", pool_idle_count());
        pool_each(dump_pooled, nullptr);
    }
    // Logged last in either case, so it marks the end of a list whose length varies.
    log_message(log_file, "end debug dump.");
}
