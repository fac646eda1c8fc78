// The log writer: one timestamped line per message, flushed at once.
#pragma once

#include <cstdio>

inline constexpr const char PROXY_NAME[] = "quillmere 1.1";

// The open log stream; null until start-up opens the log file, and null
// means standard error.
extern FILE* log_file;

// Writes "<ctime text>: <message>\n" to stream (standard error when null)
// and flushes it.  The format is always a constant.
void log_message(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
