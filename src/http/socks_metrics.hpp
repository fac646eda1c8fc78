// The SOCKS5 port's lines of the metrics page, in the text format the rest
// of the page uses, so the page adds them with one call.
#pragma once

#include <cstddef>

#include "log/socks_stats.hpp"

// Appends the lines for stats at buf + *len (size bytes in all) and
// advances *len.  Returns false when they do not fit.
bool append_socks_metrics(char* buf, size_t size, size_t* len, const SocksStatsRecord& stats);
