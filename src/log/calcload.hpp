// The load-average sampler.
#pragma once

// The seconds between two samples of the load average; the statistics
// page shows the same period.
inline constexpr unsigned long LOAD_PERIOD = 30;

// Takes the one-minute load average from the first line of uptime's
// output: the number two bytes after the last ":", ended by the next ",".
// Returns true and sets *load, or false when the line holds no number
// there (no ":", fewer than two bytes after it, no ",", or no digits).
bool parse_uptime_line(const char* line, float* load);

// Runs uptime and stores its one-minute load in Stats.load_average; a
// failed start (the shell could not run, or could not find uptime) is
// logged and sets it to 0, a line without a number keeps it.  Blocks
// until uptime has ended.
void calcload();
