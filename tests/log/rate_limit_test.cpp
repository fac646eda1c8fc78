// The log's rate limit: the token bucket as a pure function of time, and
// the lines it lets through, with the count of those it held back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "log/log.hpp"
#include "log/rate_limit.hpp"
#include "support/capture.hpp"

TEST(RateLimit, BurstThenAFewLinesASecond)
{
    struct Step {
        long at_ms;
        bool admitted;
        unsigned long suppressed; // reported with an admitted line
    };
    // A burst of five at 1000 ms, then one line per 200 ms.
    const Step steps[] = {
        {1000, true, 0},
        {1000, true, 0},
        {1000, true, 0},
        {1000, true, 0},
        {1000, true, 0},
        {1000, false, 0},
        {1100, false, 0},
        {1199, false, 0},
        {1200, true, 3}, // one token back; the three held back are reported
        {1200, false, 0},
        {1350, false, 0},
        {1400, true, 2},
        {1401, false, 0},
        // Quiet for long enough that the bucket is full again: a whole
        // burst, and the count of what was held back before it.
        {5000, true, 1},
        {5000, true, 0},
        {5000, true, 0},
        {5000, true, 0},
        {5000, true, 0},
        {5000, false, 0},
    };
    RateLimit limit = {};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at_ms);
        unsigned long suppressed = 999;
        EXPECT_EQ(rate_limit_admit(limit, s.at_ms, &suppressed), s.admitted);
        if (s.admitted)
            EXPECT_EQ(suppressed, s.suppressed);
        else
            EXPECT_EQ(suppressed, 999u) << "a held-back line reported a count";
    }
}

TEST(RateLimit, SteadyFloodGetsFiveLinesASecond)
{
    RateLimit limit = {};
    int admitted = 0;
    unsigned long reported = 0;
    // One attempt a millisecond for ten seconds.
    for (long t = 0; t < 10000; t++) {
        unsigned long suppressed = 0;
        if (rate_limit_admit(limit, t, &suppressed)) {
            admitted++;
            reported += suppressed;
        }
    }
    EXPECT_EQ(admitted, RATE_LIMIT_BURST + 49);
    // Every attempt is either written or counted, and every count reported
    // but the last run's.
    EXPECT_EQ(reported + static_cast<unsigned long>(admitted) + limit.suppressed, 10000u);
}

TEST(RateLimit, LinesSayHowManyWereHeldBack)
{
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    FILE* saved = log_file;
    log_file = f;
    RateLimit limit = {};
    for (int i = 0; i < RATE_LIMIT_BURST + 3; i++)
        log_limited(limit, "line %d", i);
    std::this_thread::sleep_for(std::chrono::milliseconds(RATE_LIMIT_PERIOD_MS + 50));
    log_limited(limit, "after %s", "the pause");
    log_file = saved;
    std::string text = read_stream(f);
    fclose(f);

    for (int i = 0; i < RATE_LIMIT_BURST; i++)
        EXPECT_NE(text.find(": line " + std::to_string(i) + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("line " + std::to_string(RATE_LIMIT_BURST)), std::string::npos) << text;
    EXPECT_NE(text.find(": after the pause (3 similar lines suppressed)\n"), std::string::npos)
        << text;
}
