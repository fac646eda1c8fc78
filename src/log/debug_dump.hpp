// The census of the connection list and the counters, written to the log.
#pragma once

// Open connection records by type.  The list head and every record closed
// since the last garbage collection are holders, so holders is at least 1.
struct ConnCensus {
    int servers;
    int clients;
    int ignores;
    int holders;
};

// Counts conn_list by type; changes nothing.
ConnCensus conn_census();

// Writes the twelve dump lines to log_file; changes nothing.
void debug_dump();
