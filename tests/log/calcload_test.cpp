// The load sampler: the number two bytes after the last ":" of uptime's
// first line, ended by the next ",".
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "log/calcload.hpp"
#include "log/stats.hpp"

// Two table-driven tests feed parse_uptime_line fixed text and check both its result and the float
// it writes through the pointer. The last test runs calcload against the machine's real uptime and
// reads the outcome from the global Stats.
TEST(ParseUptimeLine, FindsTheOneMinuteLoad)
{
    struct Case {
        const char* name;
        std::string line;
        float load;
    };
    // In "load:12.5, 1.0" the byte two past the colon is the 2, so the 1 is skipped and 2.5 is
    // read.
    const Case cases[] = {
        {"typical", "10:14:32 up 3 days,  2:05,  2 users,  load average: 0.15, 0.10, 0.05\n",
         0.15f},
        {"colons in clock and uptime",
         " 15:10:47 up 1:02,  0 user,  load average: 2.49, 1.04, 0.40\n", 2.49f},
        {"nearest float", "load average: 1.05, 1.00, 0.99", 1.05f},
        {"no newline at the end", "up 2 min, load average: 12.50, 3.00, 1.00", 12.5f},
        {"extra blanks before the number", "load average:    0.25, 0.10, 0.05\n", 0.25f},
        {"integer", "load average: 3, 2, 1\n", 3.0f},
        // The number is taken two bytes after the colon, whatever is there.
        {"no blank after the colon", "load:12.5, 1.0\n", 2.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects -7, so a call that returns true without storing a load still fails.
        float load = -7.0f;
        EXPECT_TRUE(parse_uptime_line(c.line.c_str(), &load));
        EXPECT_FLOAT_EQ(load, c.load);
    }
}

TEST(ParseUptimeLine, LeavesLoadAloneWithoutANumber)
{
    struct Case {
        const char* name;
        // A std::string, since the 8000-blank row is built at run time.
        std::string line;
    };
    // In the "at 10:14" row the last colon is the clock's, leaving "4" and a newline with no comma
    // after it.
    const Case cases[] = {
        {"empty line", ""},
        {"no colon at all", "up 3 days, load average 0.15, 0.10\n"},
        {"colon is the last byte", "load average:"},
        {"one byte after the last colon", "load average: "},
        {"no comma after the number", "load average: 0.15 0.10 0.05\n"},
        {"not a number", "load average: abc, 0.10, 0.05\n"},
        {"empty text before the comma", "load average: , 0.10\n"},
        {"last colon after the numbers", "load average: 0.15, 0.10, 0.05 at 10:14\n"},
        {"long line without a comma", "load average: " + std::string(8000, ' ') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float load = -7.0f;
        EXPECT_FALSE(parse_uptime_line(c.line.c_str(), &load));
        EXPECT_FLOAT_EQ(load, -7.0f);
    }
}

TEST(Calcload, StoresTheSystemLoad)
{
    if (system("command -v uptime >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no uptime command on this machine";
    // A load is never negative, so -1 surviving the call shows that nothing was stored.
    Stats.load_average = -1.0f;
    calcload();
    EXPECT_GE(Stats.load_average, 0.0f);
    // Stats is global and outlives this test, so the sampled load is cleared for whatever runs
    // next in the process.
    Stats.load_average = 0.0f;
}
