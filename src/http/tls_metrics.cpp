// The TLS counters and the certificate's expiry as Prometheus text.  Reads
// only the record it is given.
#include "http/tls_metrics.hpp"

#include "http/metrics_text.hpp"

bool append_tls_metrics(char* buf, size_t size, size_t* len, const TlsStatsRecord& stats)
{
    if (!stats.on)
        return true;
    size_t before = *len;
    bool fit = append_text(buf, size, len,
                           "# HELP quillmere_tls_handshakes_total TLS handshakes completed on the "
                           "TLS port.\n"
                           "# TYPE quillmere_tls_handshakes_total counter\n"
                           "quillmere_tls_handshakes_total %lu\n"
                           "# HELP quillmere_tls_resumed_total Of those, sessions resumed from a "
                           "ticket.\n"
                           "# TYPE quillmere_tls_resumed_total counter\n"
                           "quillmere_tls_resumed_total %lu\n"
                           "# HELP quillmere_tls_handshake_failures_total TLS handshakes that "
                           "failed, by the library's reason.\n"
                           "# TYPE quillmere_tls_handshake_failures_total counter\n",
                           stats.handshakes, stats.resumed);
    for (size_t i = 0; fit && i < stats.failure_kinds; i++)
        fit = append_text(buf, size, len,
                          "quillmere_tls_handshake_failures_total{reason=\"%s\"} %lu\n",
                          stats.failures[i].reason, stats.failures[i].count);
    fit = fit && append_text(buf, size, len,
                             "# HELP quillmere_tls_certificate_expiry_timestamp_seconds When the "
                             "served certificate expires, since the Unix epoch in seconds.\n"
                             "# TYPE quillmere_tls_certificate_expiry_timestamp_seconds gauge\n"
                             "quillmere_tls_certificate_expiry_timestamp_seconds %lld\n",
                             static_cast<long long>(stats.certificate_expiry));
    if (!fit)
        *len = before;
    return fit;
}
