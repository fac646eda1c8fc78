// A squid started by a test as a parent proxy: on a loopback port of its
// own, with a configuration the test writes, caching nothing, in the
// foreground of a process the test ends by its pid.
#pragma once

#include <string>

#include "support/programs.hpp"

struct Squid {
    Background program;
    int port = 0;
    std::string dir;
};

// The path of squid, or "" when it is not installed (Debian package squid).
std::string squid_path();

// Starts squid on a free loopback port with its logs in a new folder;
// extra is appended to its configuration (access rules, authentication).
// Waits up to 15 s for it to accept connections; port is 0 when it did
// not.
Squid start_squid(const std::string& extra = "http_access allow all\n");

// The requests squid logged, one access-log line each.
std::string squid_access_log(const Squid& squid);
