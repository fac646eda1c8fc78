// The counters of the credential checks, for the metrics page.  Apart
// from Stats so that the statistics page and the dump keep their fixed
// text.  Written by the loop thread only (the credential checks' own
// workers never touch them).
#pragma once

struct AuthStatsRecord {
    unsigned long ok;        // requests whose credentials were accepted, from the cache or a check
    unsigned long failed;    // requests whose credentials were refused: malformed, unknown or wrong
    unsigned long throttled; // unknown credentials refused without a check, their client throttled
    unsigned long waiting;   // checks queued for a worker, as last seen by the loop (a gauge)
};

extern AuthStatsRecord AuthStats;
