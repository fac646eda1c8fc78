// The census of the connection list and the counters, written to the log.
#pragma once

// Writes the twelve dump lines to log_file; changes nothing.
void debug_dump();
