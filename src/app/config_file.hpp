// The settings file's format: text in, settings and a list of errors out.
// Pure: it opens nothing and changes no global.
//
// One setting a line, "name value...", values separated by blanks or tabs;
// "#" at the start of a word begins a comment to the line's end; a value
// with blanks is written in double quotes, with \" and \\ inside them.
// Only allow_clients, refuse_destinations and auth_exempt may be repeated
// (their networks add up), and the route lines (app/route_settings.hpp);
// any other name given twice is an error.
#pragma once

#include <cstddef>
#include <string_view>
#include <sys/socket.h>

#include "http/connect_line.hpp"
#include "net/networks.hpp"
#include "net/routes.hpp"

// One bit per setting, for the file's settings and for the options given
// on the command line.
enum SettingBit : unsigned {
    SET_PORT = 1u << 0,
    SET_LISTEN = 1u << 1,
    SET_LOG = 1u << 2,
    SET_ACCESS_LOG = 1u << 3,
    SET_STATHOST = 1u << 4,
    SET_USER = 1u << 5,
    SET_MAX_LOAD = 1u << 6,
    SET_CLIENTS = 1u << 7,
    SET_REFUSED = 1u << 8,
    SET_TUNNEL_PORTS = 1u << 9,
    SET_REUSE_PORT = 1u << 10,
    SET_IDLE = 1u << 11,
    SET_TUNNEL_IDLE = 1u << 12,
    SET_KEEPALIVE = 1u << 13,
    SET_CONNECT = 1u << 14,
    SET_LOOKUP = 1u << 15,
    SET_AUTH_FILE = 1u << 16,
    SET_AUTH_REALM = 1u << 17,
    SET_AUTH_EXEMPT = 1u << 18,
    SET_POOL_IDLE_PER_ORIGIN = 1u << 19,
    SET_POOL_IDLE_TOTAL = 1u << 20,
    SET_POOL_MAX_REQUESTS = 1u << 21,
    SET_POOL_MAX_AGE = 1u << 22,
    SET_SOCKS_PORT = 1u << 23,
    SET_SOCKS_HANDSHAKE = 1u << 24,
    SET_VIA = 1u << 25,
    SET_VIA_NAME = 1u << 26,
    SET_TLS_PORT = 1u << 27,
    SET_TLS_CERT = 1u << 28,
    SET_TLS_KEY = 1u << 29,
    SET_TLS_HANDSHAKE = 1u << 30,
};
// Every bit above: a new setting's bit is added to it.
inline constexpr unsigned SET_ANY = (SET_TLS_HANDSHAKE << 1) - 1;

// What a file gave; a field means something only when its bit is in given.
// The strings and lists are owned by the record.
struct FileSettings {
    unsigned given;
    int port; // 0..65535; 0 (with tls_port) turns the plain listener off
    sockaddr_storage listen;
    socklen_t listen_len;
    char* log;
    char* access_log;
    char* stathost; // "" for none
    char* user;     // "" for none
    float max_load; // 0 or more; 0 turns the gate off
    NetworkList clients;
    NetworkList refused;
    PortList tunnel_ports;
    bool reuse_port;
    long idle_ms;        // 1 s or more
    long tunnel_idle_ms; // 0: never
    long keepalive_ms;
    long connect_ms;
    long lookup_ms;
    char* auth_file;  // the password file's name
    char* auth_realm; // auth_realm_valid
    NetworkList auth_exempt;
    long pool_idle_per_origin; // POOL_BOUND_AUTO, or a number
    long pool_idle_total;      // POOL_BOUND_AUTO, or a number
    long pool_max_requests;    // 0: no limit
    long pool_max_age_ms;      // 0: no limit
    HostRules routes;          // parent and direct lines in file order, allow_hosts, refuse_hosts
    int socks_port;            // 1..65535, or 0 for "off"
    long socks_handshake_ms;
    bool via;       // Via sent and judged
    char* via_name; // a token of at most VIA_NAME_MAX bytes
    int tls_port;   // 1..65535
    char* tls_cert; // the certificate chain's file
    char* tls_key;  // its private key's file
    long tls_handshake_ms;
};

// The messages of a file, each "FILE:LINE: what is wrong", in line order,
// then those of lines that only go wrong together (a TLS port without its
// certificate).
struct ConfigErrors {
    char** items;
    size_t count;
    size_t cap;
};

// A pool bound given as "auto".
inline constexpr long POOL_BOUND_AUTO = -1;
// The largest number a count setting takes.
inline constexpr long SETTING_COUNT_MAX = 100000000;

// The longest time a setting may hold: 31 days.
inline constexpr long SETTING_TIME_MAX_S = 31L * 24 * 3600;

// Reads text, the contents of the file called file_name (used only in the
// messages), into out, which must start zeroed; every error of the file is
// appended to errors.  Returns the number of errors added.
size_t parse_config_text(const char* file_name, std::string_view text, FileSettings* out,
                         ConfigErrors* errors);

// Appends "FILE:LINE: message" to errors; "FILE: message" for line 0, an
// error of the whole file.
void config_error(ConfigErrors* errors, const char* file_name, size_t line, const char* message);

// A setting as the parser knows it.
struct SettingInfo {
    const char* name;
    unsigned bit; // its SettingBit; 0 for the route lines, which have none
    char option;  // the command-line option that gives it too, or '\0'
    // The value a line would give to set the built-in default, or null
    // when the default is no such value: none at all, or another
    // setting's (tunnel_idle_timeout follows idle_timeout).
    const char* built_in;
};

// The i-th setting the parser knows, in the order of its table, the route
// lines last; false past the last one.
bool setting_info(size_t i, SettingInfo* out);

// Frees what the record owns and leaves it zeroed.
void file_settings_free(FileSettings& settings);

// Frees the messages and leaves an empty list.
void config_errors_free(ConfigErrors& errors);
