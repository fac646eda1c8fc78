// Reading the route and name-rule lines.  A line is checked whole before
// anything of it goes into the rules, so a bad line leaves them as they
// were.
#include "app/route_settings.hpp"

#include <cstdio>
#include <cstring>

// Takes one settings line by its name and turns its values into routes or patterns in the caller's
// HostRules. The handlers for parent and direct build a local RouteLine, the one for the host
// lists a local HostPatternList, and all three read patterns through take_patterns. Since that can
// stop halfway, they free the local on failure and touch the rules only after it succeeds. Error
// phrases go into the caller's buffer by snprintf, which cuts them to size.
HostRules host_rules;

namespace {

// A value as a message shows it: at most 80 bytes.
struct Shown {
    int len;
    const char* text;
    const char* more;
};

// The text points into value, which must outlive the result and need not end in a NUL, so print it
// with %.*s and len. A value of 81 bytes gives its first 80 and "...".
Shown shown(std::string_view value)
{
    bool cut = value.size() > 80;
    return Shown{static_cast<int>(cut ? 80 : value.size()), value.data(), cut ? "..." : ""};
}

// Reads values[from, count) as patterns into list; on the first bad one
// writes the message and returns -1 (list then holds what it read).
int take_patterns(std::string_view name, const std::string_view* values, size_t from, size_t count,
                  HostPatternList& list, char* message, size_t size)
{
    // With from at or past count nothing is read and the result is 0: a parent line without "for"
    // passes 2 with a count of 1.
    for (size_t i = from; i < count; i++) {
        HostPattern pattern;
        const char* why = parse_host_pattern(values[i], &pattern);
        if (why != nullptr) {
            Shown s = shown(values[i]);
            snprintf(message, size, "bad pattern \"%.*s%s\" for %.*s: %s", s.len, s.text, s.more,
                     static_cast<int>(name.size()), name.data(), why);
            return -1;
        }
        host_pattern_list_add(list, pattern);
    }
    return 0;
}

RouteSettingResult take_parent(const std::string_view* values, size_t count, HostRules* rules,
                               char* message, size_t size)
{
    // A count of 2 is "HOST:PORT for" with no pattern after it. values[1] is read only once count
    // is known to exceed 1.
    if (count == 0 || (count > 1 && values[1] != "for") || count == 2) {
        snprintf(message, size, "parent takes [user:password@]HOST:PORT [for PATTERN...]");
        return ROUTE_SETTING_BAD;
    }
    RouteLine line = {};
    const char* why = parse_parent_address(values[0], &line);
    if (why != nullptr) {
        // Only what follows the credentials may be shown.
        std::string_view address = values[0];
        // The last @ is the one that counts, so a password with an @ in it stays hidden too:
        // "u:a@b@h:1" is shown as "...@h:1".
        size_t at = address.rfind('@');
        if (at != std::string_view::npos)
            address.remove_prefix(at + 1);
        Shown s = shown(address);
        snprintf(message, size, "bad parent \"%s%.*s%s\": %s",
                 at != std::string_view::npos ? "...@" : "", s.len, s.text, s.more, why);
        return ROUTE_SETTING_BAD;
    }
    line.every_host = count == 1;
    if (take_patterns("parent", values, 2, count, line.patterns, message, size) != 0) {
        route_line_free(line);
        return ROUTE_SETTING_BAD;
    }
    host_rules_add_line(*rules, line);
    return ROUTE_SETTING_TAKEN;
}

RouteSettingResult take_direct(const std::string_view* values, size_t count, HostRules* rules,
                               char* message, size_t size)
{
    if (count < 2 || values[0] != "for") {
        snprintf(message, size, "direct takes for PATTERN...");
        return ROUTE_SETTING_BAD;
    }
    RouteLine line = {};
    line.kind = ROUTE_DIRECT;
    if (take_patterns("direct", values, 1, count, line.patterns, message, size) != 0) {
        // No address was parsed into this line, so its patterns are all there is to free.
        host_pattern_list_free(line.patterns);
        return ROUTE_SETTING_BAD;
    }
    host_rules_add_line(*rules, line);
    return ROUTE_SETTING_TAKEN;
}

RouteSettingResult take_host_list(std::string_view name, const std::string_view* values,
                                  size_t count, HostPatternList& list, char* message, size_t size)
{
    if (count == 0) {
        snprintf(message, size, "%.*s needs a value", static_cast<int>(name.size()), name.data());
        return ROUTE_SETTING_BAD;
    }
    // Read apart from list, which may hold patterns of earlier lines: if the second of two
    // patterns is bad, the first must not stay behind in the rules.
    HostPatternList read = {};
    if (take_patterns(name, values, 0, count, read, message, size) != 0) {
        host_pattern_list_free(read);
        return ROUTE_SETTING_BAD;
    }
    for (size_t i = 0; i < read.count; i++)
        host_pattern_list_add(list, read.items[i]);
    host_pattern_list_free(read);
    return ROUTE_SETTING_TAKEN;
}

} // namespace

RouteSettingResult take_route_setting(std::string_view name, const std::string_view* values,
                                      size_t count, HostRules* rules, char* message, size_t size)
{
    if (name == "parent")
        return take_parent(values, count, rules, message, size);
    if (name == "direct")
        return take_direct(values, count, rules, message, size);
    if (name == "allow_hosts")
        return take_host_list(name, values, count, rules->allow, message, size);
    if (name == "refuse_hosts")
        return take_host_list(name, values, count, rules->refuse, message, size);
    // Neither message nor rules has been touched here.
    return ROUTE_SETTING_OTHER;
}
