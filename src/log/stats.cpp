// The one counters record of the process.
#include "log/stats.hpp"

StatsRecord Stats = {};
