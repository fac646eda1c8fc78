// The run-time counters.  Zero at start, only ever growing (unsigned, so a
// counter past its maximum wraps to 0).  Parts of the server update them
// directly.
#pragma once

#include <ctime>

// Room for the failure causes of net/failure_cause, which index
// origin_failures.
inline constexpr int ORIGIN_FAILURE_KINDS = 24;

struct StatsRecord {
    // Shown by the statistics page in this order, and by the debug dump.
    unsigned long requests;
    unsigned long connections;
    unsigned long bad_connections;
    unsigned long opens;
    unsigned long listens;
    unsigned long bytes;
    unsigned long garbage_collects;
    unsigned long idle_kills;
    unsigned long refused;
    float load_average;

    // Shown only by the metrics page: the statistics page and the dump keep
    // their fixed text.
    unsigned long denied;             // clients refused by the access list
    unsigned long tunnels;            // CONNECT tunnels opened
    unsigned long lookups_failed;     // name lookups that failed or timed out
    unsigned long access_log_dropped; // access-log records the disk did not take whole
    unsigned long reloads;            // SIGHUP readings of the settings file, failed ones included
    unsigned long reload_failures;    // readings that found errors and changed nothing
    // Origin attempts that ended without an answer, by cause: one count
    // per request, for the cause its client was told.
    unsigned long origin_failures[ORIGIN_FAILURE_KINDS] = {};
    unsigned long refused_framing = 0; // requests refused for a head or body that could be misread
    unsigned long requests_per_connection_sum = 0; // requests read on the client connections closed
    unsigned long requests_per_connection_count = 0; // client connections closed
    unsigned long origin_opened = 0;                 // origin connections whose connect completed
    unsigned long origin_reused = 0;       // requests sent on an idle connection from the pool
    unsigned long origin_retried = 0;      // requests sent again after a reused connection closed
    unsigned long origin_excess_bytes = 0; // bytes past an answer's end, or sent while idle
    unsigned long origin_shed = 0;         // idle origin connections the pool let go, reset
    unsigned long kept_clients_shed = 0;   // waiting client connections closed for a descriptor
    unsigned long pipes_opened = 0;        // pipes made for bulk moves
    unsigned long loops_detected = 0;      // requests whose Via named this proxy already
};

extern StatsRecord Stats;

// When the process started, in seconds of the system clock; set before
// main runs.
extern const time_t process_start_time;
