// The pages the proxy writes to a client, as text to compare with.
// Links with quillmere_core.
#pragma once

#include <string>

#include "log/stats.hpp"

// What format_error_page makes for code and message; a failed test (and
// "") when it fails.
std::string error_page(int code, const std::string& message);

// What format_stats_page makes for stats; a failed test (and "") when it
// fails.
std::string stats_page(const StatsRecord& stats);
