// The settings file at run time: reading it, laying it under the command
// line into Config and timeouts at start-up, and again on SIGHUP.
#pragma once

#include "app/config_file.hpp"

// The largest settings file read; a bigger one is an error.
inline constexpr long SETTINGS_FILE_MAX = 1024 * 1024;

// Reads the file called name and parses it into out (zeroed first); the
// errors, an unreadable file included, go to errors.  Returns their number.
// Never waits: a file that is not a regular file is an error.
size_t read_config_file(const char* name, FileSettings* out, ConfigErrors* errors);

// Start-up with -c: reads config_file_name and applies it.  On errors they
// are written to standard error and the result is 78; with -n, "FILE: ok"
// is written to standard output and the result is 0.  Otherwise -1: go on.
int load_settings();

// Logs one line for each setting of the file last applied that an option
// of the command line overrides: "tunnel_ports from the file is
// overridden by -t".  At start-up and after each valid reload.
void log_overridden_settings();

// SIGHUP with -c: reads the file again.  Valid, its settings apply from
// now on (not the listening socket's nor the user's, which are named in
// the log as ignored) and the logs are reopened; not valid, the errors are
// logged and every setting stays.  Counts the reload in Stats.
void reload_settings();
