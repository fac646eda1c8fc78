// Origin failures put into words.  Writes the origin_failures and
// bad_connections counters, and failure_lines.
#include "http/origin_failure.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include "http/pages.hpp"
#include "log/rate_limit.hpp"
#include "log/stats.hpp"

// Turns one failed origin into a status, a page message, counters and a log line.
// note_origin_failure drives it: the status comes from the cause, the message is built piece by
// piece through put, then the counters move and the line is logged. The host takes two separate
// paths, HTML-escaped for the page and with odd bytes masked for the log. Both logging functions
// share failure_lines, so they draw on one limit.
RateLimit failure_lines;

namespace {

const char* lead_of(FailureStage stage)
{
    return stage == FAILED_TO_ANSWER ? "No answer from" : "Unable to connect to";
}

// Appends text at *len while it fits, leaving room for the NUL.
void put(char* buf, size_t size, size_t* len, const char* text, size_t n)
{
    // A full buffer turns every later put into a no-op, so callers append without checking. With
    // size 10 and *len 9, only the NUL has room.
    if (*len + 1 >= size)
        return;
    size_t room = size - 1 - *len;
    if (n > room)
        n = room;
    memcpy(buf + *len, text, n);
    *len += n;
    buf[*len] = '\0';
}

void put_escaped(char* buf, size_t size, size_t* len, const char* host,
                 size_t shown = FAILURE_HOST_SHOWN)
{
    size_t n = strnlen(host, shown);
    for (size_t i = 0; i < n; i++) {
        const char* entity = nullptr;
        switch (host[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: break;
        }
        if (entity != nullptr)
            put(buf, size, len, entity, strlen(entity));
        else
            put(buf, size, len, host + i, 1);
    }
}

bool is_ipv6_literal(const char* host)
{
    // Neither a host name nor an IPv4 address holds a colon. The brackets keep the address's own
    // colons apart from the one before the port.
    return strchr(host, ':') != nullptr;
}

// "HOST:PORT" as the log shows it: the host cut, and every byte of it that
// is not printable ASCII (a CR would forge a line) shown as '?'.
struct Authority {
    // The 16 spare bytes cover two brackets, the colon, the NUL and even an 11-character negative
    // int.
    std::array<char, FAILURE_HOST_SHOWN + 16> text;
};

Authority loggable_authority(const char* host, int port)
{
    std::array<char, FAILURE_HOST_SHOWN + 1> shown;
    size_t n = strnlen(host, FAILURE_HOST_SHOWN);
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(host[i]);
        // A space (0x20) is masked too, so the host stays one word in the log line.
        shown[i] = c > 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    shown[n] = '\0';
    Authority a;
    if (is_ipv6_literal(host))
        snprintf(a.text.data(), a.text.size(), "[%s]:%d", shown.data(), port);
    else
        snprintf(a.text.data(), a.text.size(), "%s:%d", shown.data(), port);
    return a;
}

} // namespace

int failure_status(FailureCause cause)
{
    return cause_is_timeout(cause) ? 504 : 502;
}

size_t format_failure_message(char* buf, size_t size, FailureStage stage, const char* host,
                              int port, FailureCause cause)
{
    size_t len = 0;
    buf[0] = '\0';
    // A null host is shown as empty, giving "Unable to connect to :80: ...".
    if (host == nullptr)
        host = "";
    const char* lead = lead_of(stage);
    put(buf, size, &len, lead, strlen(lead));
    put(buf, size, &len, " ", 1);
    bool brackets = is_ipv6_literal(host);
    if (brackets)
        put(buf, size, &len, "[", 1);
    put_escaped(buf, size, &len, host);
    if (brackets)
        put(buf, size, &len, "]", 1);
    std::array<char, 128> tail;
    int n = snprintf(tail.data(), tail.size(), ":%d: %s!", port, cause_words(cause));
    // snprintf returns the length it wanted, which may exceed the array, so the length is taken
    // from what was really stored.
    if (n > 0)
        put(buf, size, &len, tail.data(), strnlen(tail.data(), tail.size()));
    return len;
}

size_t format_parent_failure_message(char* buf, size_t size, const char* label, const char* cause)
{
    size_t len = 0;
    buf[0] = '\0';
    const char lead[] = "Unable to reach parent ";
    put(buf, size, &len, lead, sizeof lead - 1);
    put_escaped(buf, size, &len, label != nullptr ? label : "", size);
    put(buf, size, &len, ": ", 2);
    put(buf, size, &len, cause, strlen(cause));
    put(buf, size, &len, "!", 1);
    return len;
}

int note_origin_failure(const char* host, int port, FailureStage stage, FailureCause cause, int err,
                        char* message)
{
    if (host == nullptr)
        host = "";
    int status = failure_status(cause);
    format_failure_message(message, FAILURE_MESSAGE_MAX, stage, host, port, cause);

    // A cause at or past CAUSE_COUNT is counted under CAUSE_NONE rather than used as an index.
    Stats.origin_failures[cause < CAUSE_COUNT ? cause : CAUSE_NONE]++;
    if (stage == FAILED_TO_CONNECT)
        Stats.bad_connections++;

    Authority at = loggable_authority(host, port);
    const char* what = stage == FAILED_TO_ANSWER ? "no answer from" : "cannot connect to";
    // A cause without a name of its own shows the system's words for it.
    if (cause == CAUSE_CONNECT_FAILED && err != 0)
        log_limited(failure_lines, "%s %s: %s (%s)", what, at.text.data(), cause_words(cause),
                    strerror(err));
    else
        log_limited(failure_lines, "%s %s: %s", what, at.text.data(), cause_words(cause));
    return status;
}

// Only logs: unlike note_origin_failure it moves no counter and formats no message, and it accepts
// a null host.
void log_no_descriptor_for_origin(const char* host, int port, int err)
{
    Authority at = loggable_authority(host != nullptr ? host : "", port);
    log_limited(failure_lines, "cannot connect to %s: no descriptor left (%s)", at.text.data(),
                strerror(err));
}
