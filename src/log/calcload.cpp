// Load sampling.  Writes Stats.load_average.
//
// The figure is the kernel's, the one uptime prints first; reading it
// costs a fraction of a microsecond, where running a command for it
// stalled the loop for milliseconds.
#include "log/calcload.hpp"

#include <cstdlib>

#include "log/log.hpp"
#include "log/stats.hpp"

void calcload()
{
    double load = 0.0;
    if (getloadavg(&load, 1) != 1) {
        log_message(log_file, "calcload: unable to read the load average!");
        Stats.load_average = 0.0f;
        return;
    }
    Stats.load_average = static_cast<float>(load);
}
