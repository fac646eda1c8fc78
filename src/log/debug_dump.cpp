// The debug dump and the census it shares with the metrics page.  Reads
// conn_list and Stats; writes only the log.
#include "log/debug_dump.hpp"

#include "conn/conn_list.hpp"
#include "log/log.hpp"
#include "log/stats.hpp"

// Tallies the connection records by type in one walk of the linked list, then logs that tally
// followed by the running totals, between an opening and a closing line.
ConnCensus conn_census()
{
    ConnCensus census = {};
    // The walk starts at the address of conn_list itself, so the head record is counted like the
    // others and the body runs at least once. A HOLDER head followed by one SERVER and two CLIENT
    // records gives 1, 2, 0, 1 in the dump's order.
    for (const Conn* rec = &conn_list; rec != nullptr; rec = rec->next) {
        switch (rec->type) {
        case SERVER: census.servers++; break;
        case CLIENT: census.clients++; break;
        case IGNORE: census.ignores++; break;
        case HOLDER: census.holders++; break;
        }
    }
    return census;
}

void debug_dump()
{
    ConnCensus census = conn_census();
    log_message(log_file, "SIGUSR1 received, debug dump follows.");
    log_message(log_file, "servers: %d, clients: %d, ignores: %d, holders: %d",
                census.servers, census.clients, census.ignores, census.holders);
    // From here on the totals are read straight from Stats and not reset, so a dump leaves the
    // counts running for the next one.
    log_message(log_file, "total requests handled: %lu", Stats.requests);
    log_message(log_file, "total connections handled: %lu", Stats.connections);
    log_message(log_file, "total sockets listened: %lu", Stats.listens);
    log_message(log_file, "total sockets opened: %lu", Stats.opens);
    log_message(log_file, "total bad opens: %lu", Stats.bad_connections);
    log_message(log_file, "total bytes tx+rx: %lu", Stats.bytes);
    log_message(log_file, "connections refused due to load: %lu", Stats.refused);
    log_message(log_file, "garbage collections: %lu", Stats.garbage_collects);
    log_message(log_file, "idle connections killed: %lu", Stats.idle_kills);
    log_message(log_file, "end debug dump.");
}
