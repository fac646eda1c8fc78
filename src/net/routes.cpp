// Routes and the name rules.  The lines are walked in order for every
// choice; a settings file holds a handful of them, so no index is kept.
#include "net/routes.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/numbers.hpp"
#include "log/xmalloc.hpp"

// Leaves a line that owns no credentials, so a second call finds none to wipe or free. The other
// fields, host and label among them, keep their old values.
void route_line_free(RouteLine& line)
{
    host_pattern_list_free(line.patterns);
    if (line.credentials != nullptr) {
        // The password must not linger in freed memory for a later dump
        // or core file to show.
        volatile char* p = line.credentials;
        // The volatile pointer keeps the compiler from dropping these stores as useless ahead of
        // the free.
        while (*p != '\0')
            *p++ = '\0';
        free(line.credentials);
    }
    line.credentials = nullptr;
}

bool route_line_matches(const RouteLine& line, std::string_view host)
{
    return line.every_host || host_pattern_list_matches(line.patterns, host);
}

RouteChoice choose_route(const HostRules& rules, std::string_view host, size_t from)
{
    for (size_t i = from; i < rules.count; i++) {
        const RouteLine& line = rules.lines[i];
        if (!route_line_matches(line, host))
            continue;
        if (line.kind == ROUTE_DIRECT)
            return RouteChoice{ROUTE_DIRECT, i};
        return RouteChoice{ROUTE_PARENT, i};
    }
    // From the start, no line matched: the destination is not routed at
    // all.  Later, a parent did match and failed, and nothing follows it.
    return RouteChoice{from == 0 ? ROUTE_DIRECT : ROUTE_NONE, rules.count};
}

bool host_refused(const HostRules& rules, std::string_view host)
{
    // The refuse list is asked first, so a name in both lists is refused.
    if (host_pattern_list_matches(rules.refuse, host))
        return true;
    return rules.allow.count > 0 && !host_pattern_list_matches(rules.allow, host);
}

void host_rules_add_line(HostRules& rules, const RouteLine& line)
{
    // The array may move when it grows, so a reference to a line held from before the call must
    // not be used after it.
    rules.lines = static_cast<RouteLine*>(
        grow_array(rules.lines, rules.count, &rules.cap, sizeof(RouteLine)));
    // This is a plain struct copy: both records now point at the same patterns and credentials, so
    // the caller must not free its own.
    rules.lines[rules.count++] = line;
    if (line.kind == ROUTE_PARENT)
        rules.parents++;
}

void host_rules_free(HostRules& rules)
{
    // What the lines own goes before the array that holds them.
    for (size_t i = 0; i < rules.count; i++)
        route_line_free(rules.lines[i]);
    free(rules.lines);
    host_pattern_list_free(rules.allow);
    host_pattern_list_free(rules.refuse);
    // This resets generation to 0 as well, which is why host_rules_replace reads it before calling
    // here.
    rules = {};
}

void host_rules_replace(HostRules& to, HostRules& from)
{
    unsigned long generation = to.generation + 1;
    host_rules_free(to);
    // The pointers are copied as they are, so from has to be emptied below or two records would
    // own the same lines. The generation that from carried is replaced by the one counted on from
    // to.
    to = from;
    to.generation = generation;
    from = {};
}

const char* parse_parent_address(std::string_view text, RouteLine* out)
{
    std::string_view credentials;
    size_t at = text.rfind('@');
    if (at != std::string_view::npos) {
        credentials = text.substr(0, at);
        text.remove_prefix(at + 1);
        // The first colon ends the user name; later ones belong to the password, which may be
        // empty.
        size_t colon = credentials.find(':');
        if (colon == std::string_view::npos)
            return "credentials are written user:password@";
        if (colon == 0)
            return "an empty user name";
    }
    std::string_view host;
    std::string_view port_text;
    bool bracketed = text.starts_with('[');
    if (bracketed) {
        size_t close = text.find(']');
        // "[::1]:3128" has its bracket at 4, so the port text starts at 6. "[::1]" ends at its
        // bracket and is refused before text[close + 1] is read.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return "an IPv6 parent is written [address]:port";
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            return "a parent needs a port, as in proxy.example:3128";
        // A second colon means a bare IPv6 address, where host and port cannot be told apart, as
        // in "::1:3128".
        if (text.find(':', colon + 1) != std::string_view::npos)
            return "an IPv6 parent is written [address]:port";
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    if (host.empty())
        return "a parent needs a host";
    long port = parse_decimal(port_text, 65535);
    if (port < 1)
        return "a port is 1 to 65535";
    HostPattern pattern;
    const char* why = parse_host_pattern(host, &pattern);
    if (why != nullptr)
        return why;
    // The colon tells the IPv6 literals from the IPv4 ones; the label gets its brackets back from
    // this.
    bool v6 = pattern.kind == PATTERN_ADDRESS && host.find(':') != std::string_view::npos;
    if (bracketed && !v6)
        return "brackets hold an IPv6 address only";
    if (pattern.kind == PATTERN_ADDRESS) {
        memcpy(out->host.data(), host.data(), host.size());
        out->host[host.size()] = '\0';
    } else if (pattern.kind == PATTERN_NAME) {
        // The extra byte copies the terminator along with the name.
        memcpy(out->host.data(), pattern.name.data(), pattern.name_len + 1u);
    } else {
        return "a parent is one host, not a pattern";
    }
    // Every refusal has returned by now and none of them wrote to out, so a failed call leaves it
    // as it was.
    out->kind = ROUTE_PARENT;
    out->port = static_cast<int>(port);
    if (v6)
        snprintf(out->label.data(), out->label.size(), "[%s]:%d", out->host.data(), out->port);
    else
        snprintf(out->label.data(), out->label.size(), "%s:%d", out->host.data(), out->port);
    // An earlier pointer is overwritten without being freed, so out must not own credentials when
    // it is passed in.
    out->credentials = nullptr;
    if (!credentials.empty()) {
        auto* copy = static_cast<char*>(xmalloc(credentials.size() + 1));
        memcpy(copy, credentials.data(), credentials.size());
        copy[credentials.size()] = '\0';
        out->credentials = copy;
    }
    return nullptr;
}
