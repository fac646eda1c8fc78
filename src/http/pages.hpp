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

// The form of a page for a client connection that stays open after it:
// the page as formatted for a closing connection with "HTTP/1.1" for its
// version, a Content-Length unless it has one, "Connection: keep-alive"
// when say_keep_alive (the client spoke HTTP/1.0), and no body when
// head_only (the request was HEAD).  Written into out (size bytes);
// returns its length, or -1 when it does not fit or page is no page.
int kept_page_form(const char* page, size_t len, bool say_keep_alive, bool head_only, char* out,
                   size_t size);

// Whether a page of this status ends its client connection whatever the
// client asked: a request that could not be read (400, 431, 505) or an
// origin that could not be understood (502).
bool page_closes(int code);

// The reason phrase of the error page's status line: "Bad Gateway" for
// 502 and "Gateway Timeout" for 504, whose messages name a host and a
// cause; for every other code the message itself.
const char* reason_phrase(int code, const char* message);

// The 504 page's message: a bound ran out before the origin was reached,
// or before it sent anything of its answer.
inline constexpr char GATEWAY_TIMEOUT_MESSAGE[] = "Gateway Timeout";

// The 400 page's message for a TLS hello on the plain port: the client
// was set up for a TLS proxy.
inline constexpr char TLS_ON_PLAIN_PORT_MESSAGE[] = "This port speaks plain HTTP, not TLS!";

// Format a page into buf (size bytes); return its length.
int format_error_page(char* buf, size_t size, int code, const char* message);
int format_stats_page(char* buf, size_t size, const StatsRecord& stats);

// Write the page to fd in one write whose result is not examined; return
// its length.
int write_page(int fd, const char* page, int len);
int send_error(int fd, int code, const char* message);
int show_stats(int fd);
