// The TLS port's lines of the metrics page, in the text format the rest
// of the page uses.
#pragma once

#include <cstddef>

#include "log/tls_stats.hpp"

// Appends the lines for stats at buf + *len (size bytes in all) and
// advances *len; nothing while no TLS port is open.  Returns false,
// leaving *len as it was, when they do not fit.
bool append_tls_metrics(char* buf, size_t size, size_t* len, const TlsStatsRecord& stats);
