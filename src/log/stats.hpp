// The run-time counters.  Zero at start, only ever growing (unsigned, so a
// counter past its maximum wraps to 0).  Parts of the server update them
// directly.
#pragma once

struct StatsRecord {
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
};

extern StatsRecord Stats;
