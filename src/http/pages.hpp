// The two pages the proxy writes itself: the error page and the
// statistics page, complete HTTP/1.0 responses that end when the caller
// closes the connection.
#pragma once

#include <cstddef>

#include "log/calcload.hpp"
#include "log/stats.hpp"

inline constexpr size_t PAGE_BUFFER_SIZE = 8192;

// The 503 page's message: a client refused at high load or when no
// descriptor is left for its origin.
inline constexpr char OVERLOAD_MESSAGE[] =
    "quillmere is not accepting connections due to high system load";

// The reason phrase of the error page's status line: "Bad Gateway" for
// 502 and "Gateway Timeout" for 504, whose messages name a host and a
// cause; for every other code the message itself.
const char* reason_phrase(int code, const char* message);
// The 504 page's message: a bound ran out before the origin was reached,
// or before it sent anything of its answer.
inline constexpr char GATEWAY_TIMEOUT_MESSAGE[] = "Gateway Timeout";

// Format a page into buf (size bytes); return its length.
int format_error_page(char* buf, size_t size, int code, const char* message);
int format_stats_page(char* buf, size_t size, const StatsRecord& stats);

// Write the page to fd in one write whose result is not examined; return
// its length.
int write_page(int fd, const char* page, int len);
int send_error(int fd, int code, const char* message);
int show_stats(int fd);
