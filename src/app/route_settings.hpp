// The settings lines of parent routes and destination rules by name:
//   parent [user:password@]HOST:PORT [for PATTERN...]
//   direct for PATTERN...
//   allow_hosts PATTERN...
//   refuse_hosts PATTERN...
// Each may be repeated; the route lines keep their order, the patterns of
// repeated allow_hosts and refuse_hosts lines add up.  The settings reader
// calls take_route_setting for each line and keeps the rules of a file in
// a HostRules of its own, which replaces host_rules as a whole once the
// file is valid.  A message never shows a parent's credentials.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "net/routes.hpp"

// The rules in use: written at start-up and by a valid reload only.
extern HostRules host_rules;

// The names take_route_setting knows.
inline constexpr std::array<const char*, 4> ROUTE_SETTING_NAMES = {"parent", "direct",
                                                                   "allow_hosts", "refuse_hosts"};

enum RouteSettingResult {
    ROUTE_SETTING_TAKEN = 0, // the line is in rules
    ROUTE_SETTING_BAD = -1,  // message says what is wrong; rules unchanged
    ROUTE_SETTING_OTHER = 1, // name is none of these settings
};

// Takes the line "name values[0] ... values[count - 1]" into rules.  For a
// bad line, message (size bytes) gets the phrase for "FILE:LINE: ", which
// the caller puts before it.
RouteSettingResult take_route_setting(std::string_view name, const std::string_view* values,
                                      size_t count, HostRules* rules, char* message, size_t size);
