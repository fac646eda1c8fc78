// Writes what the program knows of itself for tests/man_page_check, one
// item a line, fields separated by "|":
//   setting|NAME|OPTION|BUILT_IN   (OPTION and BUILT_IN empty for none)
//   metric|NAME|TYPE               (every metric the metrics page exports)
// The settings come from the parser's table, the metrics from the page
// itself, so the check never keeps a list of its own.
#include <array>
#include <cstdio>
#include <cstring>

#include "app/config_file.hpp"
#include "http/metrics.hpp"
#include "log/parent_stats.hpp"
#include "log/stats.hpp"
#include "log/tls_stats.hpp"

int main()
{
    SettingInfo info;
    for (size_t i = 0; setting_info(i, &info); i++) {
        char option[2] = {info.option, '\0'};
        printf("setting|%s|%s|%s\n", info.name, option,
               info.built_in != nullptr ? info.built_in : "");
    }

    // The per-parent metrics appear once a parent has been used.
    (void)parent_counters("parent.test:3128");
    // The TLS lines appear with a TLS port.
    TlsStats.on = true;
    static std::array<char, METRICS_BUFFER_SIZE> page;
    MetricsGauges gauges = {};
    if (format_metrics_page(page.data(), page.size(), Stats, gauges) < 0) {
        fprintf(stderr, "the metrics page does not fit its buffer\n");
        return 1;
    }
    for (const char* line = page.data(); line != nullptr && *line != '\0';) {
        const char* end = strchr(line, '\n');
        char name[128];
        char type[32];
        if (sscanf(line, "# TYPE %127s %31s", name, type) == 2)
            printf("metric|%s|%s\n", name, type);
        line = end != nullptr ? end + 1 : nullptr;
    }
    return 0;
}
