// The log writer.  Every message of the process goes through log_message,
// which stamps it with the local time as ctime renders it (24 characters,
// its newline removed) and flushes the stream so that each line reaches the
// file at once.  Write errors are ignored: logging never stops the server.
// Both logs are opened for appending the same way (open_appending).
#include "log/log.hpp"

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <fcntl.h>

FILE* log_file = nullptr;

void log_message(FILE* stream, const char* format, ...)
{
    time_t now = time(nullptr);
    char stamp[32];
    // ctime_r gives the same text as ctime without its static buffer; the
    // 24 characters before the newline are the stamp.
    if (ctime_r(&now, stamp) == nullptr)
        stamp[0] = '\0';
    else
        stamp[24] = '\0';

    if (stream == nullptr)
        stream = stderr;
    fprintf(stream, "%s: ", stamp);
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vfprintf(stream, format, args);
#pragma GCC diagnostic pop
    va_end(args);
    fputs("\n", stream);
    fflush(stream);
}

int open_appending(const char* name, bool* created)
{
    // Close-on-exec, as every descriptor the proxy opens.
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
    int fd = open(name, flags | O_CREAT | O_EXCL, 0666);
    *created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = open(name, flags | O_CREAT, 0666);
    return fd;
}
