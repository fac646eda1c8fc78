// Parent metrics.  A label is a host name or an address literal and a
// port, so it holds no byte the format would have to escape.
#include "http/parent_metrics.hpp"

#include "http/metrics_text.hpp"

namespace {

// One counter per parent under name, with its help and type lines; no
// line at all while no parent has been used.
bool append_per_parent(char* buf, size_t size, size_t* at, const ParentStatsRecord& stats,
                       const char* name, const char* help, unsigned long ParentCounters::*counter)
{
    if (stats.count == 0)
        return true;
    bool ok = append_text(buf, size, at, "# HELP %s %s\n# TYPE %s counter\n", name, help, name);
    for (size_t i = 0; ok && i < stats.count; i++)
        ok = append_text(buf, size, at, "%s{parent=\"%s\"} %lu\n", name, stats.items[i].label,
                         stats.items[i].*counter);
    return ok;
}

} // namespace

bool append_parent_metrics(char* buf, size_t size, size_t* len, const ParentStatsRecord& stats)
{
    size_t at = *len;
    bool ok = append_text(buf, size, &at,
                          "# HELP quillmere_hosts_refused_total Requests refused by the "
                          "allow_hosts and refuse_hosts rules.\n"
                          "# TYPE quillmere_hosts_refused_total counter\n"
                          "quillmere_hosts_refused_total %lu\n",
                          stats.hosts_refused);
    ok = ok && append_per_parent(buf, size, &at, stats, "quillmere_parent_requests_total",
                                 "Requests and tunnels sent through each parent proxy.",
                                 &ParentCounters::requests);
    ok = ok && append_per_parent(buf, size, &at, stats, "quillmere_parent_failures_total",
                                 "Attempts that did not reach each parent proxy: its lookup, its "
                                 "connect or the connect bound failed.",
                                 &ParentCounters::failures);
    if (!ok) {
        if (*len < size)
            buf[*len] = '\0';
        return false;
    }
    *len = at;
    return true;
}
