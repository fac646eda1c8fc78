// The counters of parent proxies and of the name rules.  A parent is known
// by its label, "HOST:PORT", never by its credentials; its counters live
// from its first use to the end of the process, so a reload that drops a
// parent and brings it back keeps counting where it stood.
#pragma once

#include <cstddef>
#include <string_view>

struct ParentCounters {
    char* label;            // "HOST:PORT"; owned
    unsigned long requests; // requests and tunnels sent through the parent
    unsigned long failures; // attempts that did not reach it: lookup, connect or its bound
};

struct ParentStatsRecord {
    ParentCounters* items; // in order of first use
    size_t count;
    size_t cap;
    unsigned long hosts_refused; // requests the allow_hosts and refuse_hosts rules refused
};

extern ParentStatsRecord ParentStats;

// The counters of the parent labelled label, made at zero on first use.
// The pointer stays valid until the next call.
ParentCounters* parent_counters(std::string_view label);
