// The run-time settings, filled from the command line and read-only after.
#pragma once

#include <csignal>

struct ConfigRecord {
    int port;
    const char* logfile_name;
    const char* stathost; // empty: the statistics page is never served
    const char* user;     // empty: no user switch
    float max_load;       // 0: the load gate is off
};

inline constexpr int DEFAULT_PORT = 8080;
inline constexpr char DEFAULT_LOGFILE[] = "quillmere.log";
inline constexpr char DEFAULT_STATHOST[] = "quillmere.stats";
inline constexpr char DEFAULT_USER[] = "nobody";

extern ConfigRecord Config;

// Set by SIGTERM; the run loop stops before its next pass.
extern volatile std::sig_atomic_t quit_requested;

// What the command line asks for once parse_options returns.
enum OptionsOutcome {
    OPTIONS_RUN,     // go on with start-up
    OPTIONS_VERSION, // -v: the version has been written; exit 0
    OPTIONS_USAGE,   // -h, an unknown option or a missing value; exit 0
    OPTIONS_ANON,    // -a: rejected with its message; exit 64
};

// Reads the options into Config in command-line order, writing the
// version, -a and bad-port messages as it meets them.  The usage text is
// left to the caller.
OptionsOutcome parse_options(int argc, char* argv[]);

// Writes the usage text to standard error.
void show_usage();
