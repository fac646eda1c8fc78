// What a client is told when its origin could not be reached, or was
// reached and closed without sending any of its answer: a 502 page, or a
// 504 page when a bound ran out, whose message names the host, the port
// and the cause; a log line (rate-limited); and the counters by cause.
#pragma once

#include <cstddef>

#include "log/rate_limit.hpp"
#include "net/failure_cause.hpp"

// Where the origin failed.
enum FailureStage : unsigned char {
    FAILED_TO_CONNECT, // the lookup or every connect failed
    FAILED_TO_ANSWER,  // connected, but it ended before any byte of its answer
};

// The most bytes of a host name the page and the log show; longer names
// are cut (no name that long can be looked up).
inline constexpr size_t FAILURE_HOST_SHOWN = 255;

// The rate limit of the log lines written here.
extern RateLimit failure_lines;

// 504 for a bound that ran out, else 502.
int failure_status(FailureCause cause);

// Formats the page's message into buf (size > 0 bytes), cut to fit:
// "Unable to connect to HOST:PORT: CAUSE!" or "No answer from HOST:PORT:
// CAUSE!", with HOST HTML-escaped and an IPv6 literal in brackets.
// Returns its length.
size_t format_failure_message(char* buf, size_t size, FailureStage stage, const char* host,
                              int port, FailureCause cause);

// Formats "Unable to reach parent LABEL: CAUSE!" into buf (size > 0
// bytes), cut to fit, LABEL being the parent's "HOST:PORT" (never its
// credentials), HTML-escaped.  Returns its length.
size_t format_parent_failure_message(char* buf, size_t size, const char* label, const char* cause);

// Room for the longest message, with every byte of the host escaped.
inline constexpr size_t FAILURE_MESSAGE_MAX = FAILURE_HOST_SHOWN * 6 + 128;

// For a client whose origin host:port failed: counts the cause (and a bad
// connection when nothing was reached), logs one line, and formats the
// page's message into message (FAILURE_MESSAGE_MAX bytes); err is the
// errno behind cause, or 0.  Returns the page's status.  The caller sends
// the page.
int note_origin_failure(const char* host, int port, FailureStage stage, FailureCause cause, int err,
                        char* message);

// Logs (rate-limited) that no descriptor was left for an origin.
void log_no_descriptor_for_origin(const char* host, int port, int err);
