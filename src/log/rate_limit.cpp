// The token bucket and the rate-limited log writer.  Each bucket belongs
// to the file that logs its kind of line; this file keeps none.
#include "log/rate_limit.hpp"

#include <array>
#include <cstdarg>
#include <cstdio>

#include "log/clock.hpp"
#include "log/log.hpp"

bool rate_limit_admit(RateLimit& limit, long now_ms, unsigned long* suppressed)
{
    if (limit.used > 0) {
        long gained = (now_ms - limit.refilled_ms) / RATE_LIMIT_PERIOD_MS;
        if (gained >= limit.used) {
            limit.used = 0;
        } else if (gained > 0) {
            limit.used -= static_cast<int>(gained);
            limit.refilled_ms += gained * RATE_LIMIT_PERIOD_MS;
        }
    }
    if (limit.used >= RATE_LIMIT_BURST) {
        limit.suppressed++;
        return false;
    }
    // A full bucket starts its period with the first token it gives.
    if (limit.used == 0)
        limit.refilled_ms = now_ms;
    limit.used++;
    *suppressed = limit.suppressed;
    limit.suppressed = 0;
    return true;
}

void log_limited(RateLimit& limit, const char* format, ...)
{
    unsigned long suppressed = 0;
    if (!rate_limit_admit(limit, monotonic_ms(), &suppressed))
        return;
    std::array<char, 1024> line;
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(line.data(), line.size(), format, args);
#pragma GCC diagnostic pop
    va_end(args);
    if (suppressed > 0)
        log_message(log_file, "%s (%lu similar lines suppressed)", line.data(), suppressed);
    else
        log_message(log_file, "%s", line.data());
}
