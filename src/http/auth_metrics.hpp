// The credential checks' lines of the metrics page, in the text format
// the rest of the page uses, so the page adds them with one call.
#pragma once

#include <cstddef>

#include "log/auth_stats.hpp"

// Room for the lines with every counter at its largest.
inline constexpr size_t AUTH_METRICS_MAX = 1024;

// Appends the lines for stats at buf + *len (size bytes in all) and
// advances *len.  Returns false, leaving *len as it was, when they do not
// fit.
bool append_auth_metrics(char* buf, size_t size, size_t* len, const AuthStatsRecord& stats);
