// The load-average sampler.
#pragma once

// The seconds between two samples of the load average; the statistics
// page shows the same period.
inline constexpr unsigned long LOAD_PERIOD = 30;

// Stores the system's one-minute load average (getloadavg) in
// Stats.load_average; a system that gives none is logged and the load
// taken as 0, so the load gate opens.  Never blocks.
void calcload();
