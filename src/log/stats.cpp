// The one counters record of the process, and its start time.
#include "log/stats.hpp"

StatsRecord Stats = {};

// Dynamic initialisation runs before main, so this is the start of the
// process to the second, without any start-up code having to set it.
const time_t process_start_time = time(nullptr);
