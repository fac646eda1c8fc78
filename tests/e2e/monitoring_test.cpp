// What monitoring and log tools make of a running proxy: a Prometheus
// server scraping the metrics page through the proxy itself, and GoAccess
// reading the access log written with -L.
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/dump.hpp"
#include "support/guards.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

// Sends request (a whole request head) to port and returns the answer.
std::string ask(int port, const std::string& request)
{
    Fd fd(connect_loopback(port));
    // No connection gives "", which query_value in turn reports as no sample, so a caller can keep
    // polling while Prometheus is still starting.
    if (fd.get() < 0)
        return "";
    send_all(fd.get(), request);
    return recv_all(fd.get(), 5000);
}

// Percent-encodes every byte except letters, digits, '_', '-' and '.', so up{job="quillmere"}
// becomes up%7Bjob%3D%22quillmere%22%7D. A raw space in a query would end the URL early in the
// request line.
std::string url_encode(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        // isalnum is undefined for a negative char, and %02X would print one as eight digits, too
        // long for hex.
        unsigned char c = static_cast<unsigned char>(ch);
        if (isalnum(c) || c == '_' || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The value of the one sample an instant query returns, or "" when it
// returns none (yet).
std::string query_value(int prometheus_port, const std::string& query)
{
    std::string answer =
        ask(prometheus_port, "GET /api/v1/query?query=" + url_encode(query) + " HTTP/1.0\r\n\r\n");
    std::smatch m;
    // Matches an instant-query sample such as "value":[1700000000.5,"7"] and captures the 7. An
    // empty result list has no "value" and does not match.
    static const std::regex VALUE("\"value\":\\[[0-9.e+]+,\"([^\"]*)\"\\]");
    if (!std::regex_search(answer, m, VALUE))
        return "";
    return m[1].str();
}

} // namespace

TEST(Monitoring, PrometheusScrapesTheMetricsPageThroughTheProxy)
{
    std::string prometheus = find_on_path("prometheus");
    REQUIRE_PROGRAM(prometheus, "prometheus", "prometheus");
    // One limit for the whole start: the time the proxy and the traffic take is taken off what the
    // wait for the scrapes gets.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string body = "origin body\n";
    Origin origin(respond_with(body));
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};

    // The traffic, all before the first scrape.
    constexpr int REQUESTS = 7;
    for (int i = 0; i < REQUESTS; i++) {
        std::string answer =
            ask(proxy.port,
                "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.0\r\n\r\n");
        ASSERT_NE(answer.find(body), std::string::npos) << answer;
    }

    std::string dir = make_temp_dir();
    int web_port = free_port();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Prometheus starts. With proxy_url set, the name quillmere.stats is sent to the proxy and
    // need not resolve.
    std::ofstream(dir + "/prometheus.yml") << "global:\n"
                                              "  scrape_interval: 1s\n"
                                              "  scrape_timeout: 1s\n"
                                              "scrape_configs:\n"
                                              "  - job_name: quillmere\n"
                                              "    metrics_path: /metrics\n"
                                              "    proxy_url: http://127.0.0.1:"
                                           << proxy.port
                                           << "\n"
                                              "    static_configs:\n"
                                              "      - targets: ['quillmere.stats']\n";
    Background server =
        start_program({prometheus, "--config.file=" + dir + "/prometheus.yml",
                       "--storage.tsdb.path=" + dir + "/data",
                       "--web.listen-address=127.0.0.1:" + std::to_string(web_port)},
                      dir + "/prometheus.out");
    BackgroundStopper stop_server{server};
    ASSERT_GT(server.pid, 0);

    // Two scrapes, so the counting of the scrapes themselves shows.
    std::string scrapes;
    // The count is "" before the first scrape and "1" after it; any other value means at least two
    // samples are stored.
    ASSERT_TRUE(wait_until(
        [&] {
            scrapes = query_value(web_port, "count_over_time(quillmere_requests_total[1h])");
            return !scrapes.empty() && scrapes != "1";
        },
        ms_left(deadline)))
        << read_file(dir + "/prometheus.out").substr(0, 4000);

    // The first scrape saw the test's requests and nothing else; each
    // scrape is itself one request, counted once it has been answered.
    EXPECT_EQ(query_value(web_port, "min_over_time(quillmere_requests_total[1h])"),
              std::to_string(REQUESTS));
    // Holds however many scrapes have run: after n of them the newest sample is 7 + (n - 1), and
    // taking off n leaves 6. With two scrapes that is 8 - 2.
    EXPECT_EQ(
        query_value(web_port,
                    "quillmere_requests_total - count_over_time(quillmere_requests_total[1h])"),
        std::to_string(REQUESTS - 1));
    // Another scrape may land between two queries, so only a lower bound is sure here: 8, from the
    // second scrape.
    std::string latest = query_value(web_port, "quillmere_requests_total");
    EXPECT_GE(atol(latest.c_str()), REQUESTS + 1) << latest;
    EXPECT_EQ(query_value(web_port, "up{job=\"quillmere\"}"), "1");
    EXPECT_EQ(query_value(web_port, "min_over_time(quillmere_opens_total[1h])"),
              std::to_string(REQUESTS));
    // Prometheus goes first, so that it sends no scrapes to a proxy that is shutting down.
    EXPECT_EQ(stop_program(server), 0) << read_file(dir + "/prometheus.out").substr(0, 4000);
    EXPECT_EQ(stop_proxy(proxy), 0);
}

TEST(Monitoring, AccessLogHasALinePerRequestAndGoAccessReadsIt)
{
    RunResult usage = run_quillmere({"-h"});
    ASSERT_NE(usage.err.find("-L"), std::string::npos)
        << "this build has no -L option (the access log is not wired in yet); usage:\n"
        << usage.err;
    // Only looked up here; a missing goaccess matters at the end, after the log's own format has
    // been checked.
    std::string goaccess = find_on_path("goaccess");
    const std::string body = "origin body\n";
    Origin origin(respond_with(body));
    Proxy proxy = start_proxy({"-L", "access.log"});
    ProxyStopper stopper{proxy};
    const std::string access_path = proxy.dir + "/access.log";

    struct Case {
        std::string request; // the request line, as sent
        std::string status;
    };
    const std::vector<Case> cases = {
        {"GET http://127.0.0.1:" + std::to_string(origin.port()) + "/a?b=\"1\" HTTP/1.0", "200"},
        {"GET http://quillmere.stats/ HTTP/1.0", "200"},
        {"GET http://quillmere.stats/metrics HTTP/1.0", "200"},
        {"nonsense", "400"},
        {"GET http://127.0.0.1:" + std::to_string(free_port()) + "/ HTTP/1.0", "502"},
    };
    // Bytes of each whole answer, head included, at the index of its case. The requests go out one
    // after another, and the checks below pair log line i with case i.
    std::vector<size_t> received;
    for (const Case& c : cases)
        received.push_back(ask(proxy.port, c.request + "\r\n\r\n").size());
    // An answer can reach the client before its line is in the file, hence the wait. With >= a
    // surplus line also ends it, and is reported after the loop.
    ASSERT_TRUE(
        wait_until([&] { return count_of(read_file(access_path), "\n") >= cases.size(); }, 5000))
        << read_file(access_path);

    // Groups: request, status, bytes sent, then two whole numbers. The greedy (.*) runs past
    // escaped quotes up to the one before the status.
    static const std::regex LINE(
        "127\\.0\\.0\\.1 - - \\[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9]{2}:[0-9]{2}:"
        "[0-9]{2} [+-][0-9]{4}\\] \"(.*)\" ([0-9]{3}|-) ([0-9]+) \"-\" \"-\" "
        "([0-9]+) ([0-9]+)");
    std::istringstream lines(read_file(access_path));
    std::string line;
    // The index is tested before getline, so the loop stops without swallowing a sixth line, which
    // the check after it must find.
    for (size_t i = 0; i < cases.size() && std::getline(lines, line); i++) {
        SCOPED_TRACE(cases[i].request);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, LINE)) << line;
        // Quotes are logged with a backslash in front: /a?b="1" is expected as /a?b=\"1\".
        std::string escaped = std::regex_replace(cases[i].request, std::regex("\""), "\\\"");
        EXPECT_EQ(m[1].str(), escaped);
        EXPECT_EQ(m[2].str(), cases[i].status);
        EXPECT_EQ(m[3].str(), std::to_string(received[i]));
        EXPECT_GT(atol(m[4].str().c_str()), 0);
    }
    EXPECT_FALSE(std::getline(lines, line)) << "an extra line: " << line;
    EXPECT_EQ(read_file(proxy.log_path).find("GET "), std::string::npos)
        << "the log must stay as it was";

    if (goaccess.empty()) {
        REQUIRE_PROGRAM(goaccess, "goaccess", "goaccess");
        return;
    }
    // %^ skips a field: of the last two numbers the first is passed over and the second read as
    // milliseconds (%L). No global config is read, so the machine's own settings cannot change the
    // result.
    ProgramRun run = run_program({goaccess, access_path, "--no-global-config", "--no-strict-status",
                                  "--log-format=%h %^[%d:%t %^] \"%r\" %s %b \"%R\" \"%u\" %^ %L",
                                  "--date-format=%d/%b/%Y", "--time-format=%T", "-o", "json"},
                                 {}, 60);
    ASSERT_EQ(run.status, 0) << run.err;
    // The comma closes the number, so 5 cannot match the start of 50.
    EXPECT_NE(run.out.find("\"valid_requests\": " + std::to_string(cases.size()) + ","),
              std::string::npos)
        << run.out.substr(0, 600);
    EXPECT_NE(run.out.find("\"failed_requests\": 0,"), std::string::npos) << run.out.substr(0, 600);
    EXPECT_EQ(stop_proxy(proxy), 0);
}
