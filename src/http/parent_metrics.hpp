// The metrics lines of parents and of the name rules, in the Prometheus
// text format 0.0.4: quillmere_hosts_refused_total, and per parent
// quillmere_parent_requests_total and quillmere_parent_failures_total
// labelled parent="HOST:PORT".  Pure: formats what it is given.
#pragma once

#include <cstddef>

#include "log/parent_stats.hpp"

// Appends the lines for stats to buf (size bytes) at *len, moving *len
// past them and keeping buf NUL-ended.  Returns false when they do not
// fit (*len then stands where it stood).
bool append_parent_metrics(char* buf, size_t size, size_t* len, const ParentStatsRecord& stats);
