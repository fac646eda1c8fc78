// Rate-limited log lines, for events an outside party can cause as often
// as it likes (failed origins, failed accepts): a token bucket per kind of
// line lets a burst through and then a few lines a second.  The lines it
// holds back are counted, and the next line written says how many.
#pragma once

// A burst of this many lines, then one line per RATE_LIMIT_PERIOD_MS.
inline constexpr int RATE_LIMIT_BURST = 5;
inline constexpr long RATE_LIMIT_PERIOD_MS = 200;

// One bucket; zero-initialised it is full.
struct RateLimit {
    int used;                 // tokens taken and not yet given back
    long refilled_ms;         // when the last token came back
    unsigned long suppressed; // lines held back since the last one written
};

// Whether a line may be written at now_ms (monotonic).  On true,
// *suppressed gets the number of lines held back since the last line
// written, and that count starts again; on false the line is counted.
bool rate_limit_admit(RateLimit& limit, long now_ms, unsigned long* suppressed);

// Logs the message (a constant format) unless limit holds it back; a line
// written after lines were held back says how many.
void log_limited(RateLimit& limit, const char* format, ...) __attribute__((format(printf, 2, 3)));
