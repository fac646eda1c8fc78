// The SOCKS5 port's counters as Prometheus text: the tunnels, and the
// refused requests by the reply code they got ("0x02", as the protocol
// writes it).  Reads only the record it is given.
#include "http/socks_metrics.hpp"

#include "http/metrics_text.hpp"

bool append_socks_metrics(char* buf, size_t size, size_t* len, const SocksStatsRecord& stats)
{
    if (!append_text(buf, size, len,
                     "# HELP quillmere_socks_tunnels_total SOCKS5 tunnels opened.\n"
                     "# TYPE quillmere_socks_tunnels_total counter\n"
                     "quillmere_socks_tunnels_total %lu\n"
                     "# HELP quillmere_socks_refused_total SOCKS5 requests answered with a "
                     "failure, by reply code.\n"
                     "# TYPE quillmere_socks_refused_total counter\n",
                     stats.tunnels))
        return false;
    for (int rep = 1; rep < SOCKS_REPLY_KINDS; rep++) {
        if (!append_text(buf, size, len, "quillmere_socks_refused_total{rep=\"0x%02x\"} %lu\n", rep,
                         stats.refused[rep]))
            return false;
    }
    return true;
}
