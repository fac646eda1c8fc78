// The TLS port's counters and its certificate's expiry, for the metrics
// page.  Apart from Stats so that the statistics page and the dump keep
// their fixed text.
#pragma once

#include <cstddef>
#include <ctime>

// The most distinct failure reasons counted one by one; the rest add up
// under "other".
inline constexpr size_t TLS_FAILURE_KINDS = 32;

struct TlsFailureCount {
    char reason[64]; // the library's reason as a label: lower case, "_" for blanks
    unsigned long count;
};

struct TlsStatsRecord {
    bool on;                  // a TLS port is open
    unsigned long handshakes; // handshakes completed
    unsigned long resumed;    // of them, sessions resumed from a ticket
    TlsFailureCount failures[TLS_FAILURE_KINDS];
    size_t failure_kinds;      // entries of failures in use
    time_t certificate_expiry; // the served leaf's expiry, Unix seconds
};

extern TlsStatsRecord TlsStats;

// Counts one failed handshake under reason (any text; it is made a label),
// or under "other" once TLS_FAILURE_KINDS reasons are in use.
void count_tls_failure(const char* reason);
