// The run-time settings, filled from the command line and the settings
// file; between passes of the loop a reload may replace those a request
// reads (settings.hpp), and nothing else writes them.
#pragma once

#include <csignal>
#include <sys/socket.h>

#include "app/config_file.hpp"
#include "http/connect_line.hpp"
#include "net/networks.hpp"

struct ConfigRecord {
    int port;
    const char* logfile_name;
    const char* stathost; // empty: the statistics page is never served
    const char* user;     // empty: no user switch
    float max_load;       // 0: the load gate is off

    // The listening address, port 0, when bind_given; otherwise every IPv4
    // interface.  The IPv6 "::" stands for both families.
    sockaddr_storage bind_address;
    socklen_t bind_address_len;
    bool bind_given;

    NetworkList clients;              // who may use the proxy; never empty after parsing
    NetworkList refused_destinations; // refused for every client, beside the built-in guard
    PortList tunnel_ports;            // empty: CONNECT lines are answered as any other line
    bool reuse_port;                  // SO_REUSEPORT on the listener
    const char* access_log_name;      // null: no access log
    int socks_port;                   // the SOCKS5 listener's port on the same address; 0: none
};

inline constexpr int DEFAULT_PORT = 8080;
inline constexpr char DEFAULT_LOGFILE[] = "quillmere.log";
inline constexpr char DEFAULT_STATHOST[] = "quillmere.stats";
inline constexpr char DEFAULT_USER[] = "nobody";

extern ConfigRecord Config;

// Set by SIGTERM; the run loop stops before its next pass.
extern volatile std::sig_atomic_t quit_requested;

// The user the proxy switched to at start-up, or null while it runs as it
// was started: what a reload opens, it opens as this user.
extern const char* switched_user;

// -c: the settings file, or null; -n: check it and exit.
extern const char* config_file_name;
extern bool check_config_only;

// The settings the command line gave (SettingBit); the file's do not
// override them, at start-up or on reload.
extern unsigned options_given;

// What the command line asks for once parse_options returns.
enum OptionsOutcome {
    OPTIONS_RUN,       // go on with start-up
    OPTIONS_VERSION,   // -v: the version has been written; exit 0
    OPTIONS_HELP,      // -h: the usage text; exit 0
    OPTIONS_USAGE,     // an unknown option or a missing value: the usage text; exit 64
    OPTIONS_ANON,      // -a: rejected with its message; exit 64
    OPTIONS_BAD_VALUE, // an empty or malformed -b, -A, -X or -t: reported; exit 64
};

// Reads the options into Config in command-line order, writing the
// version, -a, bad-port and bad-value messages as it meets them; a bad
// value ends parsing at once.  When no -A was given, the default client
// networks are filled in at the end.  The usage text is left to the
// caller.
OptionsOutcome parse_options(int argc, char* argv[]);

// Writes each message of errors to standard error, one a line, as it is.
void show_config_errors(const ConfigErrors& errors);

// Writes the usage text to standard error.
void show_usage();
