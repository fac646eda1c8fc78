// Parent metrics.  A label is a host name or an address literal and a
// port, so it holds no byte the format would have to escape.
#include "http/parent_metrics.hpp"

#include "http/metrics_text.hpp"

bool append_parent_metrics(char* buf, size_t size, size_t* len, const ParentStatsRecord& stats)
{
    size_t at = *len;
    bool ok = append_text(buf, size, &at,
                          "# HELP quillmere_hosts_refused_total Requests refused by the "
                          "allow_hosts and refuse_hosts rules.\n"
                          "# TYPE quillmere_hosts_refused_total counter\n"
                          "quillmere_hosts_refused_total %lu\n",
                          stats.hosts_refused);
    if (ok && stats.count > 0)
        ok = append_text(buf, size, &at,
                         "# HELP quillmere_parent_requests_total Requests and tunnels sent "
                         "through each parent proxy.\n"
                         "# TYPE quillmere_parent_requests_total counter\n");
    for (size_t i = 0; ok && i < stats.count; i++)
        ok = append_text(buf, size, &at, "quillmere_parent_requests_total{parent=\"%s\"} %lu\n",
                         stats.items[i].label, stats.items[i].requests);
    if (ok && stats.count > 0)
        ok = append_text(buf, size, &at,
                         "# HELP quillmere_parent_failures_total Attempts that did not reach "
                         "each parent proxy: its lookup, its connect or the connect bound failed.\n"
                         "# TYPE quillmere_parent_failures_total counter\n");
    for (size_t i = 0; ok && i < stats.count; i++)
        ok = append_text(buf, size, &at, "quillmere_parent_failures_total{parent=\"%s\"} %lu\n",
                         stats.items[i].label, stats.items[i].failures);
    if (!ok) {
        if (*len < size)
            buf[*len] = '\0';
        return false;
    }
    *len = at;
    return true;
}
