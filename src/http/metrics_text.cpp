// Appending to a metrics page.
#include "http/metrics_text.hpp"

#include <cstdarg>
#include <cstdio>

// Each call formats straight into the free tail of the buffer, and a failed one undoes its partial
// text, so callers can chain appends and stop at the first false.
bool append_text(char* buf, size_t size, size_t* len, const char* format, ...)
{
    if (*len >= size)
        return false;
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(buf + *len, size - *len, format, args);
#pragma GCC diagnostic pop
    va_end(args);
    // vsnprintf returns the length it wanted without the NUL: with 10 bytes left, 9 characters fit
    // and 10 do not.
    if (n < 0 || static_cast<size_t>(n) >= size - *len) {
        buf[*len] = '\0';
        return false;
    }
    *len += static_cast<size_t>(n);
    return true;
}
