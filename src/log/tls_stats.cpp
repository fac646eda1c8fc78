// The TLS counters.  The reasons come from a fixed set of library
// messages, so the table stays small; it is walked on each failure, which
// is rarer than a handshake.
#include "log/tls_stats.hpp"

#include <cstring>

TlsStatsRecord TlsStats;

namespace {

void as_label(const char* reason, char* out, size_t size)
{
    size_t n = 0;
    for (; reason[n] != '\0' && n + 1 < size; n++) {
        char c = reason[n];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            c = '_';
        out[n] = c;
    }
    out[n] = '\0';
}

} // namespace

void count_tls_failure(const char* reason)
{
    char label[sizeof TlsStats.failures[0].reason];
    as_label(reason, label, sizeof label);
    for (size_t i = 0; i < TlsStats.failure_kinds; i++) {
        if (strcmp(TlsStats.failures[i].reason, label) == 0) {
            TlsStats.failures[i].count++;
            return;
        }
    }
    // The last entry is "other", for every reason that finds no room.
    size_t at = TlsStats.failure_kinds;
    if (at == TLS_FAILURE_KINDS) {
        TlsStats.failures[at - 1].count++;
        return;
    }
    if (at == TLS_FAILURE_KINDS - 1)
        strcpy(label, "other");
    memcpy(TlsStats.failures[at].reason, label, sizeof label);
    TlsStats.failures[at].count = 1;
    TlsStats.failure_kinds++;
}
