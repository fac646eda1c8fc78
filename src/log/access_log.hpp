// The access log: one line per finished request or tunnel, in the Common
// Log Format with two fields added at the end:
//
//   CLIENT - USER [dd/Mon/yyyy:HH:MM:SS +zzzz] "REQUEST LINE" STATUS BYTES_TO_CLIENT "-" "-" BYTES_FROM_CLIENT DURATION_MS
//
// USER is the name of a client that gave proxy credentials, "-" for any
// other; bytes that would end or confuse the field (blanks, quotes,
// brackets, backslashes, control and non-ASCII bytes) are written \xHH.
//
// The time is local time with its offset from UTC, as CLF readers expect
// (not the ctime stamp of the main log).  GoAccess reads it with
//   --log-format='%h %^[%d:%t %^] "%r" %s %b "%R" "%u" %^ %L'
//   --date-format=%d/%b/%Y --time-format=%T --no-strict-status
// (--no-strict-status lets the "-" of a request without a response head
// through).
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/socket.h>

// The longest request-line text of a line, after escaping.
inline constexpr size_t ACCESS_REQUEST_MAX = 512;

// The longest user name text of a line, after escaping; a longer name is
// cut, never an escape.
inline constexpr size_t ACCESS_USER_MAX = 128;

// Room for a whole line: the request text and everything around it.
inline constexpr size_t ACCESS_LINE_MAX = 1024;

struct AccessEntry {
    time_t when;              // when the request ended
    const sockaddr* client;   // AF_INET or AF_INET6; anything else shows as "-"
    const char* request_line; // as received; may hold any bytes, and its CR LF
    size_t request_len;
    int status; // the origin's final status, the page's; -1 for none
    unsigned long bytes_to_client;
    unsigned long bytes_from_client;
    long duration_ms;
    const char* user = nullptr; // the authenticated user; null: "-"
};

// Opens name for appending; 0, or -1 when it cannot be opened.  The
// caller reports the failure and exits, as for the log file.  *created,
// when given, says whether the file was made by this call.
int open_access_log(const char* name, bool* created = nullptr);

// The open access log's descriptor, or -1.
int access_log_fd();

// Whether an access log is open: without one nothing need be noted for it.
bool access_log_open();

// Closes the access log if one is open.
void close_access_log();

// Formats the line for entry, its LF included, into buf (size bytes) and
// returns its length without the NUL.  Returns 0, with buf an empty string
// when size > 0, when the whole line does not fit; ACCESS_LINE_MAX always
// suffices.
size_t format_access_line(char* buf, size_t size, const AccessEntry& entry);

// Appends the line for entry to the access log in one write; does nothing
// when no access log is open.  A record the write does not take whole is
// dropped (the part written is taken back off the file where it can be)
// and counted in Stats.access_log_dropped; no part of it is written later.
void write_access_line(const AccessEntry& entry);
