// The credential checks' counters and the gauge of waiting checks as
// Prometheus text.  Reads only the record it is given.
#include "http/auth_metrics.hpp"

#include "http/metrics_text.hpp"

// Formats three counters and one gauge in a single append_text call, whose result is returned
// unchanged, so there is no partly added group to undo here. The values are matched to the %lu
// fields by position: a new metric needs its text and its argument at the same place in both
// orders. Added text also counts against AUTH_METRICS_MAX, where a 64-bit counter can take 20
// digits.
bool append_auth_metrics(char* buf, size_t size, size_t* len, const AuthStatsRecord& stats)
{
    return append_text(buf, size, len,
                       "# HELP quillmere_auth_ok_total Requests whose proxy credentials were "
                       "accepted, from the cache or a check.\n"
                       "# TYPE quillmere_auth_ok_total counter\n"
                       "quillmere_auth_ok_total %lu\n"
                       "# HELP quillmere_auth_failed_total Requests whose proxy credentials were "
                       "refused: malformed, unknown or wrong.\n"
                       "# TYPE quillmere_auth_failed_total counter\n"
                       "quillmere_auth_failed_total %lu\n"
                       "# HELP quillmere_auth_throttled_total Unknown proxy credentials refused "
                       "without a check, their client having sent too many wrong ones.\n"
                       "# TYPE quillmere_auth_throttled_total counter\n"
                       "quillmere_auth_throttled_total %lu\n"
                       "# HELP quillmere_auth_checks_waiting Credential checks waiting for a "
                       "worker.\n"
                       "# TYPE quillmere_auth_checks_waiting gauge\n"
                       "quillmere_auth_checks_waiting %lu\n",
                       stats.ok, stats.failed, stats.throttled, stats.waiting);
}
