// The metrics page.  The body is formatted first, so the head can carry
// its Content-Length; both go out in one write, as the other pages do.
// Reads Stats and conn_list (through the census); writes nothing.
#include "http/metrics.hpp"

#include "http/auth_metrics.hpp"
#include "http/metrics_text.hpp"
#include "http/pages.hpp"
#include "http/parent_metrics.hpp"
#include "http/socks_metrics.hpp"
#include "http/tls_metrics.hpp"
#include "net/failure_cause.hpp"
#include "net/origin_pool.hpp"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace {

// One row of the table in format_body. help is printed into the HELP line unescaped, so it must
// hold no line break or backslash.
struct Counter {
    const char* name; // without the quillmere_ prefix and _total suffix
    const char* help;
    unsigned long value;
};

// Appends the main metrics at *len and moves it on, giving up at the first append that fails. A
// false return can leave part of the text in buf, so the caller must drop the whole body, as
// format_metrics_page does.
bool format_body(char* buf, size_t size, size_t* len, const StatsRecord& stats,
                 const MetricsGauges& gauges)
{
    // Built anew on each call, so the rows hold the values stats had at that moment. A new plain
    // counter needs only a row here: "requests" comes out as quillmere_requests_total.
    const Counter counters[] = {
        {"requests", "Client requests handled, each counted when its answer is over.",
         stats.requests},
        {"connections", "Connection records created, client and server side.", stats.connections},
        {"bad_connections", "Requests whose origin server could not be reached.",
         stats.bad_connections},
        {"opens", "Connections opened to origin servers.", stats.opens},
        {"listens", "Accept attempts on the listening socket.", stats.listens},
        {"bytes", "Relayed bytes, each counted once received and once sent.", stats.bytes},
        {"garbage_collects", "Runs of the garbage collection of closed records.",
         stats.garbage_collects},
        {"idle_kills", "Connections closed for being idle too long.", stats.idle_kills},
        {"refused", "Clients refused because of the system load.", stats.refused},
        {"denied", "Clients refused by the access list.", stats.denied},
        {"tunnels", "CONNECT tunnels opened.", stats.tunnels},
        {"origin_connections_opened", "Origin connections whose connect completed.",
         stats.origin_opened},
        {"origin_reused", "Requests sent on an idle origin connection taken from the pool.",
         stats.origin_reused},
        {"origin_retried",
         "Requests sent again on a fresh connection after a reused one closed unanswered.",
         stats.origin_retried},
        {"origin_excess_bytes",
         "Bytes origins sent past the end their answer's framing gave, or while idle; dropped.",
         stats.origin_excess_bytes},
        {"origin_shed",
         "Idle origin connections the pool let go (over a bound, expired, or for a descriptor).",
         stats.origin_shed},
        {"kept_clients_shed",
         "Kept client connections waiting for a request, closed to free a descriptor.",
         stats.kept_clients_shed},
        {"pipes_opened", "Pipes made for moving bulk bytes with splice.", stats.pipes_opened},
        {"lookups_failed", "Name lookups that failed or timed out.", stats.lookups_failed},
        {"access_log_dropped",
         "Access-log records dropped because their write failed or was cut short.",
         stats.access_log_dropped},
        {"reloads", "Readings of the settings file on SIGHUP, failed ones included.",
         stats.reloads},
        {"reload_failures", "Readings of the settings file that found errors and changed nothing.",
         stats.reload_failures},
        {"refused_framing",
         "Requests refused because their request line, head or body framing could be misread.",
         stats.refused_framing},
        {"loops_detected", "Requests refused because their Via field named this proxy already.",
         stats.loops_detected},
    };
    for (const Counter& c : counters) {
        // The name goes in three times, for the HELP, TYPE and sample lines, so the arguments must
        // keep this order.
        if (!append_text(buf, size, len,
                         "# HELP quillmere_%s_total %s\n# TYPE quillmere_%s_total counter\n"
                         "quillmere_%s_total %lu\n",
                         c.name, c.help, c.name, c.name, c.value))
            return false;
    }
    // Written once, outside the loop, because the text format allows one HELP and one TYPE line
    // per metric name, however many labelled samples follow.
    if (!append_text(buf, size, len,
                     "# HELP quillmere_origin_failures_total Requests whose origin could not be "
                     "reached, or closed before any byte of its answer, by cause.\n"
                     "# TYPE quillmere_origin_failures_total counter\n"))
        return false;
    // CAUSE_NONE is left out, as it is no failure. A cause added before CAUSE_COUNT shows up here
    // by itself, but it needs a label from cause_label and a slot in origin_failures.
    for (int cause = CAUSE_NONE + 1; cause < CAUSE_COUNT; cause++) {
        if (!append_text(buf, size, len, "quillmere_origin_failures_total{cause=\"%s\"} %lu\n",
                         cause_label(static_cast<FailureCause>(cause)),
                         stats.origin_failures[cause]))
            return false;
    }
    if (!append_text(buf, size, len,
                     "# HELP quillmere_origin_idle_connections Idle origin connections kept in the "
                     "pool.\n"
                     "# TYPE quillmere_origin_idle_connections gauge\n"
                     "quillmere_origin_idle_connections %zu\n",
                     gauges.pooled))
        return false;
    // The labels differ from the census's own names: ignores is shown as "relayed" and holders as
    // "closed".
    const struct {
        const char* kind;
        int count;
    } kinds[] = {{"clients", gauges.open.clients},
                 {"servers", gauges.open.servers},
                 {"relayed", gauges.open.ignores},
                 {"closed", gauges.open.holders}};
    if (!append_text(
            buf, size, len,
            "# HELP quillmere_open_connections Connection records by kind: clients "
            "awaiting their request, servers, relayed (clients whose request was forwarded), "
            "closed (closed, not yet freed, and the list head).\n"
            "# TYPE quillmere_open_connections gauge\n"))
        return false;
    for (const auto& k : kinds) {
        if (!append_text(buf, size, len, "quillmere_open_connections{kind=\"%s\"} %d\n", k.kind,
                         k.count))
            return false;
    }
    // A summary without quantiles: only the sum and the count go out, and a reader divides them
    // for the mean. 30 requests over 10 closed connections give 3.
    if (!append_text(buf, size, len,
                     "# HELP quillmere_client_requests_per_connection Requests read on each client "
                     "connection, observed when it closes.\n"
                     "# TYPE quillmere_client_requests_per_connection summary\n"
                     "quillmere_client_requests_per_connection_sum %lu\n"
                     "quillmere_client_requests_per_connection_count %lu\n",
                     stats.requests_per_connection_sum, stats.requests_per_connection_count))
        return false;
    // The casts fix the argument types that %.2f and %lld expect, whatever types the two fields
    // have.
    if (!append_text(buf, size, len,
                     "# HELP quillmere_load_average The system's one-minute load average as last "
                     "sampled.\n"
                     "# TYPE quillmere_load_average gauge\n"
                     "quillmere_load_average %.2f\n"
                     "# HELP quillmere_start_time_seconds Start time of the process since the Unix "
                     "epoch in seconds.\n"
                     "# TYPE quillmere_start_time_seconds gauge\n"
                     "quillmere_start_time_seconds %lld\n",
                     static_cast<double>(stats.load_average),
                     static_cast<long long>(gauges.start_time)))
        return false;
    // ParentStats is read as a global here, unlike stats and gauges, which the caller passes in.
    // The authentication, SOCKS and TLS figures in format_metrics_page are taken the same way.
    return append_parent_metrics(buf, size, len, ParentStats);
}

} // namespace

// Cuts at the first blank or question mark, so "metrics?x=1 HTTP/1.0" matches while "metrics/" and
// "Metrics" do not. With neither present the whole text is compared.
bool is_metrics_path(std::string_view after_slash)
{
    std::string_view path = after_slash.substr(0, after_slash.find_first_of(" ?"));
    return path == "metrics";
}

// Returns the length of head and body together without the closing NUL, or -1 when either does not
// fit. After a failure buf holds an empty string, unless size is 0.
int format_metrics_page(char* buf, size_t size, const StatsRecord& stats,
                        const MetricsGauges& gauges)
{
    if (size == 0)
        return -1;
    // Done early so that the return for a body that does not fit already leaves buf empty.
    buf[0] = '\0';
    // The body is bounded by METRICS_BUFFER_SIZE whatever size the caller gives. Called from
    // show_metrics, two arrays of that size are on the stack at once.
    std::array<char, METRICS_BUFFER_SIZE> body;
    size_t body_len = 0;
    // Each call goes on at body_len where the one before stopped, so this order is the order on
    // the page, and the first failure skips the rest.
    if (!format_body(body.data(), body.size(), &body_len, stats, gauges) ||
        !append_auth_metrics(body.data(), body.size(), &body_len, AuthStats) ||
        !append_socks_metrics(body.data(), body.size(), &body_len, SocksStats) ||
        !append_tls_metrics(body.data(), body.size(), &body_len, TlsStats))
        return -1;
    size_t len = 0;
    // The room left must exceed body_len by at least one byte for the NUL. With size 4096 and a
    // head of 90 bytes, 4006 are left, so a body of 4005 fits and one of 4006 does not.
    if (!append_text(buf, size, &len,
                     "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
                     "Content-Length: %zu\r\n\r\n",
                     body_len) ||
        size - len <= body_len) {
        // The head may already stand in buf at this point, so it is emptied again rather than left
        // without its body.
        buf[0] = '\0';
        return -1;
    }
    // The extra byte copies the body's closing NUL, which the returned length does not count.
    memcpy(buf + len, body.data(), body_len + 1);
    return static_cast<int>(len + body_len);
}

int show_metrics(int fd)
{
    // Filled by position, so the order must follow the members of MetricsGauges. The gauges are
    // gathered before any formatting starts.
    MetricsGauges gauges = {take_census(), process_start_time, pool_idle_count()};
    std::array<char, METRICS_BUFFER_SIZE> page;
    // The result goes to write_page unchecked, so a page that did not fit reaches it as length -1
    // with an empty string.
    return write_page(fd, page.data(),
                      format_metrics_page(page.data(), page.size(), Stats, gauges));
}
