// The log writer: one timestamped line per message, flushed at once.
#pragma once

#include <cstdio>

inline constexpr const char PROXY_NAME[] = "quillmere 1.1";

// The open log stream; null until start-up opens the log file, and null
// means standard error.
extern FILE* log_file;

// Opens name for appending, close-on-exec, creating it when it is missing
// (mode 0666 less the umask).  *created says whether this call made the
// file: then it is a new regular file, never a link someone left there.
// Returns the descriptor, or -1 with errno set.
int open_appending(const char* name, bool* created);

// Writes "<ctime text>: <message>\n" to stream (standard error when null)
// and flushes it.  The format is always a constant.
void log_message(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
