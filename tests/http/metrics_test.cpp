// The metrics page: the exact response for known counters, what a real
// Prometheus parser says of it, its bounds, and which stathost paths ask
// for it.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "http/metrics.hpp"
#include "log/auth_stats.hpp"
#include "log/socks_stats.hpp"
#include "log/stats.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"

namespace {

// The body below the head, compared byte for byte, so the order of the metrics and their HELP
// words count too. It starts right after the opening delimiter with no line feed and ends with
// one, which the Prometheus text format asks of the last line. The numbers are those of
// sample_stats, SAMPLE_GAUGES and the AuthStats and SocksStats set in the test;
// 18446744073709551615 is ULONG_MAX where unsigned long has 64 bits.
const char* const EXPECTED_BODY =
    R"(# HELP quillmere_requests_total Client requests handled, each counted when its answer is over.
# TYPE quillmere_requests_total counter
quillmere_requests_total 1
# HELP quillmere_connections_total Connection records created, client and server side.
# TYPE quillmere_connections_total counter
quillmere_connections_total 2
# HELP quillmere_bad_connections_total Requests whose origin server could not be reached.
# TYPE quillmere_bad_connections_total counter
quillmere_bad_connections_total 3
# HELP quillmere_opens_total Connections opened to origin servers.
# TYPE quillmere_opens_total counter
quillmere_opens_total 4
# HELP quillmere_listens_total Accept attempts on the listening socket.
# TYPE quillmere_listens_total counter
quillmere_listens_total 5
# HELP quillmere_bytes_total Relayed bytes, each counted once received and once sent.
# TYPE quillmere_bytes_total counter
quillmere_bytes_total 18446744073709551615
# HELP quillmere_garbage_collects_total Runs of the garbage collection of closed records.
# TYPE quillmere_garbage_collects_total counter
quillmere_garbage_collects_total 7
# HELP quillmere_idle_kills_total Connections closed for being idle too long.
# TYPE quillmere_idle_kills_total counter
quillmere_idle_kills_total 8
# HELP quillmere_refused_total Clients refused because of the system load.
# TYPE quillmere_refused_total counter
quillmere_refused_total 9
# HELP quillmere_denied_total Clients refused by the access list.
# TYPE quillmere_denied_total counter
quillmere_denied_total 10
# HELP quillmere_tunnels_total CONNECT tunnels opened.
# TYPE quillmere_tunnels_total counter
quillmere_tunnels_total 11
# HELP quillmere_origin_connections_opened_total Origin connections whose connect completed.
# TYPE quillmere_origin_connections_opened_total counter
quillmere_origin_connections_opened_total 21
# HELP quillmere_origin_reused_total Requests sent on an idle origin connection taken from the pool.
# TYPE quillmere_origin_reused_total counter
quillmere_origin_reused_total 22
# HELP quillmere_origin_retried_total Requests sent again on a fresh connection after a reused one closed unanswered.
# TYPE quillmere_origin_retried_total counter
quillmere_origin_retried_total 23
# HELP quillmere_origin_excess_bytes_total Bytes origins sent past the end their answer's framing gave, or while idle; dropped.
# TYPE quillmere_origin_excess_bytes_total counter
quillmere_origin_excess_bytes_total 24
# HELP quillmere_origin_shed_total Idle origin connections the pool let go (over a bound, expired, or for a descriptor).
# TYPE quillmere_origin_shed_total counter
quillmere_origin_shed_total 26
# HELP quillmere_kept_clients_shed_total Kept client connections waiting for a request, closed to free a descriptor.
# TYPE quillmere_kept_clients_shed_total counter
quillmere_kept_clients_shed_total 27
# HELP quillmere_pipes_opened_total Pipes made for moving bulk bytes with splice.
# TYPE quillmere_pipes_opened_total counter
quillmere_pipes_opened_total 28
# HELP quillmere_lookups_failed_total Name lookups that failed or timed out.
# TYPE quillmere_lookups_failed_total counter
quillmere_lookups_failed_total 12
# HELP quillmere_access_log_dropped_total Access-log records dropped because their write failed or was cut short.
# TYPE quillmere_access_log_dropped_total counter
quillmere_access_log_dropped_total 17
# HELP quillmere_reloads_total Readings of the settings file on SIGHUP, failed ones included.
# TYPE quillmere_reloads_total counter
quillmere_reloads_total 18
# HELP quillmere_reload_failures_total Readings of the settings file that found errors and changed nothing.
# TYPE quillmere_reload_failures_total counter
quillmere_reload_failures_total 19
# HELP quillmere_refused_framing_total Requests refused because their request line, head or body framing could be misread.
# TYPE quillmere_refused_framing_total counter
quillmere_refused_framing_total 120
# HELP quillmere_loops_detected_total Requests refused because their Via field named this proxy already.
# TYPE quillmere_loops_detected_total counter
quillmere_loops_detected_total 130
# HELP quillmere_origin_failures_total Requests whose origin could not be reached, or closed before any byte of its answer, by cause.
# TYPE quillmere_origin_failures_total counter
quillmere_origin_failures_total{cause="refused"} 101
quillmere_origin_failures_total{cause="timed_out"} 102
quillmere_origin_failures_total{cause="network_unreachable"} 103
quillmere_origin_failures_total{cause="host_unreachable"} 104
quillmere_origin_failures_total{cause="reset"} 105
quillmere_origin_failures_total{cause="not_permitted"} 106
quillmere_origin_failures_total{cause="no_local_address"} 107
quillmere_origin_failures_total{cause="connect_failed"} 108
quillmere_origin_failures_total{cause="no_such_name"} 109
quillmere_origin_failures_total{cause="no_address"} 110
quillmere_origin_failures_total{cause="name_server_silent"} 111
quillmere_origin_failures_total{cause="name_server_failed"} 112
quillmere_origin_failures_total{cause="name_server_unreachable"} 113
quillmere_origin_failures_total{cause="bad_name"} 114
quillmere_origin_failures_total{cause="lookup_failed"} 115
quillmere_origin_failures_total{cause="closed"} 116
# HELP quillmere_origin_idle_connections Idle origin connections kept in the pool.
# TYPE quillmere_origin_idle_connections gauge
quillmere_origin_idle_connections 25
# HELP quillmere_open_connections Connection records by kind: clients awaiting their request, servers, relayed (clients whose request was forwarded), closed (closed, not yet freed, and the list head).
# TYPE quillmere_open_connections gauge
quillmere_open_connections{kind="clients"} 13
quillmere_open_connections{kind="servers"} 14
quillmere_open_connections{kind="relayed"} 15
quillmere_open_connections{kind="closed"} 16
# HELP quillmere_client_requests_per_connection Requests read on each client connection, observed when it closes.
# TYPE quillmere_client_requests_per_connection summary
quillmere_client_requests_per_connection_sum 121
quillmere_client_requests_per_connection_count 122
# HELP quillmere_load_average The system's one-minute load average as last sampled.
# TYPE quillmere_load_average gauge
quillmere_load_average 1.50
# HELP quillmere_start_time_seconds Start time of the process since the Unix epoch in seconds.
# TYPE quillmere_start_time_seconds gauge
quillmere_start_time_seconds 1798115400
# HELP quillmere_hosts_refused_total Requests refused by the allow_hosts and refuse_hosts rules.
# TYPE quillmere_hosts_refused_total counter
quillmere_hosts_refused_total 0
# HELP quillmere_auth_ok_total Requests whose proxy credentials were accepted, from the cache or a check.
# TYPE quillmere_auth_ok_total counter
quillmere_auth_ok_total 7
# HELP quillmere_auth_failed_total Requests whose proxy credentials were refused: malformed, unknown or wrong.
# TYPE quillmere_auth_failed_total counter
quillmere_auth_failed_total 3
# HELP quillmere_auth_throttled_total Unknown proxy credentials refused without a check, their client having sent too many wrong ones.
# TYPE quillmere_auth_throttled_total counter
quillmere_auth_throttled_total 2
# HELP quillmere_auth_checks_waiting Credential checks waiting for a worker.
# TYPE quillmere_auth_checks_waiting gauge
quillmere_auth_checks_waiting 1
# HELP quillmere_socks_tunnels_total SOCKS5 tunnels opened.
# TYPE quillmere_socks_tunnels_total counter
quillmere_socks_tunnels_total 30
# HELP quillmere_socks_refused_total SOCKS5 requests answered with a failure, by reply code.
# TYPE quillmere_socks_refused_total counter
quillmere_socks_refused_total{rep="0x01"} 31
quillmere_socks_refused_total{rep="0x02"} 32
quillmere_socks_refused_total{rep="0x03"} 33
quillmere_socks_refused_total{rep="0x04"} 34
quillmere_socks_refused_total{rep="0x05"} 35
quillmere_socks_refused_total{rep="0x06"} 36
quillmere_socks_refused_total{rep="0x07"} 37
quillmere_socks_refused_total{rep="0x08"} 38
)";

// Distinct values, so a value printed on the wrong line shows.
StatsRecord sample_stats()
{
    // Designated initializers have to follow the order in which StatsRecord declares its members,
    // so a new one goes in at its place there. ULONG_MAX for the bytes shows that the full
    // unsigned range is printed: a signed format would give -1. The first entry of
    // origin_failures, index 0, has no line on the page; index 1 is the 101 beside
    // cause="refused", index 16 the 116 beside cause="closed".
    return {.requests = 1,
            .connections = 2,
            .bad_connections = 3,
            .opens = 4,
            .listens = 5,
            .bytes = ULONG_MAX,
            .garbage_collects = 7,
            .idle_kills = 8,
            .refused = 9,
            .load_average = 1.5f,
            .denied = 10,
            .tunnels = 11,
            .lookups_failed = 12,
            .access_log_dropped = 17,
            .reloads = 18,
            .reload_failures = 19,
            .origin_failures = {0, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
                                114, 115, 116},
            .refused_framing = 120,
            .requests_per_connection_sum = 121,
            .requests_per_connection_count = 122,
            .origin_opened = 21,
            .origin_reused = 22,
            .origin_retried = 23,
            .origin_excess_bytes = 24,
            .origin_shed = 26,
            .kept_clients_shed = 27,
            .pipes_opened = 28,
            .loops_detected = 130};
}

// Connection counts by kind, then the start time and the idle origin connections. The member names
// differ from the page's labels: ignores, 15, is printed as kind="relayed" and holders, 16, as
// kind="closed".
const MetricsGauges SAMPLE_GAUGES = {
    {.servers = 14, .clients = 13, .ignores = 15, .holders = 16}, 1798115400, 25};

// Returns the whole page, head included, as a string. A page that does not fit into
// METRICS_BUFFER_SIZE gives -1, which fails the check here and returns an empty string.
std::string metrics_page(const StatsRecord& stats, const MetricsGauges& gauges)
{
    std::array<char, METRICS_BUFFER_SIZE> buf;
    int len = format_metrics_page(buf.data(), buf.size(), stats, gauges);
    EXPECT_GT(len, 0);
    // The length is tested before the cast: -1 turned into a size_t would be the largest size
    // there is. The array is not initialized, so only the len bytes written are read.
    return len > 0 ? std::string(buf.data(), static_cast<size_t>(len)) : "";
}

// The head expected before body. Content-Length counts the body alone, and since it is worked out
// from the same string, a change to EXPECTED_BODY needs no second edit here.
std::string head_for(const std::string& body)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n";
}

// What "promtool check metrics" says of body: "" when it finds nothing
// wrong, else its status and output.
std::string promtool_verdict(const std::string& promtool, const std::string& body)
{
    std::string path = make_temp_dir() + "/metrics.txt";
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before the shell opens it. Binary mode keeps the line feeds as they are.
    std::ofstream(path, std::ios::binary) << body;
    // promtool reads the metrics from its standard input, so a shell does the redirection. Both
    // paths go in as arguments, $0 and $1, and are quoted there, so blanks or quotes in them are
    // not read as shell syntax. With exec the status is promtool's own.
    ProgramRun run =
        run_program({"sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, path}, {}, 30);
    // Output counts as a finding even when the status is 0, so a mere warning fails the test too.
    if (run.status == 0 && run.out.empty() && run.err.empty())
        return "";
    return "status " + std::to_string(run.status) + ": " + run.out + run.err;
}

} // namespace

// The stats and gauges are passed in, but the credential and SOCKS counters come from the globals
// AuthStats and SocksStats, which have to be set before the page is formatted.
TEST(MetricsPage, ExactPageForKnownCounters)
{
    // The credential checks' counters follow the rest.
    AuthStats = {7, 3, 2, 1};
    // 30 tunnels, then the refusals indexed by reply code. Index 0 has no line on the page, so 31
    // at index 1 shows as rep="0x01" and 38 at index 8 as rep="0x08".
    SocksStats = {30, {0, 31, 32, 33, 34, 35, 36, 37, 38}};
    std::string page = metrics_page(sample_stats(), SAMPLE_GAUGES);
    // The page is already a copy, so both globals can go back to zero before the comparison, and
    // tests that run later in this process do not see these numbers.
    AuthStats = {};
    SocksStats = {};
    EXPECT_EQ(page, head_for(EXPECTED_BODY) + EXPECTED_BODY);
}

TEST(MetricsPage, PromtoolFindsNothingWrong)
{
    std::string promtool = find_on_path("promtool");
    REQUIRE_PROGRAM(promtool, "promtool", "prometheus");
    const StatsRecord zero = {};
    // Zero counts except holders, which is 1: the page's help text counts the list head among the
    // closed records, so that kind is 1 even without connections.
    const MetricsGauges fresh = {{.servers = 0, .clients = 0, .ignores = 0, .holders = 1}, 0};
    for (const auto& [stats, gauges] :
         {std::pair{sample_stats(), SAMPLE_GAUGES}, std::pair{zero, fresh}}) {
        std::string page = metrics_page(stats, gauges);
        std::string body = page.substr(page.find("\r\n\r\n") + 4);
        EXPECT_EQ(promtool_verdict(promtool, body), "") << body;
    }
}

TEST(MetricsPage, LargestValuesFitAndShortBuffersGetNothing)
{
    // Filled by position, so the order of the members matters: the tenth is load_average, a float,
    // which gets 1e30f. Printed with two decimals, as 1.50 is, that value has 31 digits before the
    // point, more than the 20 of a 64-bit ULONG_MAX.
    StatsRecord largest = {ULONG_MAX, ULONG_MAX, ULONG_MAX, ULONG_MAX, ULONG_MAX, ULONG_MAX,
                           ULONG_MAX, ULONG_MAX, ULONG_MAX, 1e30f,     ULONG_MAX, ULONG_MAX,
                           ULONG_MAX, ULONG_MAX, ULONG_MAX, ULONG_MAX};
    for (unsigned long& n : largest.origin_failures)
        n = ULONG_MAX;
    largest.origin_opened = largest.origin_reused = ULONG_MAX;
    largest.origin_retried = largest.origin_excess_bytes = ULONG_MAX;
    MetricsGauges gauges = {{INT_MAX, INT_MAX, INT_MAX, INT_MAX}, LLONG_MAX, SIZE_MAX};
    std::string page = metrics_page(largest, gauges);
    // Half the buffer is the bound, not the whole, so the page has room to grow before formatting
    // would start to fail.
    EXPECT_LT(page.size(), METRICS_BUFFER_SIZE / 2);

    // One byte short of the page and its NUL, and a buffer that holds only
    // part of the head: never a cut page, never a byte past the end (the
    // sanitizer sees one).
    std::string exact = metrics_page(sample_stats(), SAMPLE_GAUGES);
    // exact.size() holds the text but not its NUL. With 40, of which 39 can be text, the status
    // line takes 17 and the cut falls inside Content-Type. With 1 there is room for the NUL alone.
    for (size_t size : {exact.size(), size_t{40}, size_t{1}}) {
        SCOPED_TRACE(size);
        // The vector has exactly the size passed, and the X in each place shows that the '\0'
        // found at the front was put there by the call.
        std::vector<char> buf(size, 'X');
        EXPECT_EQ(format_metrics_page(buf.data(), buf.size(), sample_stats(), SAMPLE_GAUGES), -1);
        EXPECT_EQ(buf[0], '\0');
    }
    std::vector<char> fits(exact.size() + 1, 'X');
    EXPECT_EQ(format_metrics_page(fits.data(), fits.size(), sample_stats(), SAMPLE_GAUGES),
              static_cast<int>(exact.size()));
    // Built from the pointer alone, so the string ends at the first NUL: equality shows that the
    // terminator is in the last place and that none comes earlier.
    EXPECT_EQ(std::string(fits.data()), exact);
}

TEST(MetricsPage, WhichPathsAskForIt)
{
    struct Case {
        const char* after_slash;
        bool metrics;
    };
    // The word has to be metrics in lower case, followed by a blank or a "?". A query, even an
    // empty one, is let through, while a further letter, a slash or a leading directory makes it
    // another path.
    const std::vector<Case> cases = {
        {"metrics HTTP/1.0\r\n", true},
        {"metrics HTTP/1.1", true},
        {"metrics?name=x HTTP/1.0\r\n", true},
        {"metrics? HTTP/1.0", true},
        {" HTTP/1.0\r\n", false},
        {"metrics/ HTTP/1.0", false},
        {"metricsx HTTP/1.0", false},
        {"Metrics HTTP/1.0", false},
        {"x/metrics HTTP/1.0", false},
        {"metric HTTP/1.0", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after_slash);
        EXPECT_EQ(is_metrics_path(c.after_slash), c.metrics);
    }
}
