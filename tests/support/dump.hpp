// Reading the proxy's counters from the debug dump that SIGUSR1 makes it
// write to its log.
#pragma once

#include <cstddef>
#include <string>

#include "support/process.hpp"

// How often what occurs in text, counting from after each match.
size_t count_of(const std::string& text, const std::string& what);

// Sends SIGUSR1 to the proxy and waits up to timeout_ms for one more "end
// debug dump." line in its log; log gets the log as read last.  Returns
// whether the new dump came.
bool request_dump(const Proxy& proxy, std::string& log, int timeout_ms = 5000);

// The number after "label: " in the last debug dump of log, or -1 when the
// label is not there.
long dump_value(const std::string& log, const std::string& label);

// Asks the proxy for a debug dump and returns the value after label in it,
// or -1 when the dump did not come within 5 s or has no such label.
long dumped_counter(const Proxy& proxy, const std::string& label);
