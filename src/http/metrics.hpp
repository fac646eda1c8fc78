// The metrics page: the counters, the census of open connections, the load
// average and the start time in the Prometheus text exposition format
// 0.0.4, as a complete HTTP/1.0 response that ends when the caller closes
// the connection.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

#include "conn/conn_list.hpp"
#include "log/stats.hpp"

// Room for the page with every counter at its largest, with a margin.
inline constexpr size_t METRICS_BUFFER_SIZE = 32768;

// What the page shows beside the counters (the load average comes with
// them).
struct MetricsGauges {
    Census open;       // open connection records by kind
    time_t start_time; // process start, Unix seconds
    size_t pooled = 0; // idle origin connections in the pool
};

// Whether the path of a stathost request asks for the metrics page:
// after_slash is every byte of the request line after the path's slash.
// The path must be exactly "/metrics"; a query ("/metrics?x") is ignored,
// since it only selects among pages that have no choices.
bool is_metrics_path(std::string_view after_slash);

// Formats the page into buf (size bytes) and returns its length without
// the NUL.  When it does not fit, returns -1 and leaves buf an empty
// string (size > 0): a cut page would be read as a complete one.
int format_metrics_page(char* buf, size_t size, const StatsRecord& stats,
                        const MetricsGauges& gauges);

// Writes the page for the present counters and census to fd in one write
// whose result is not examined.
int show_metrics(int fd);
