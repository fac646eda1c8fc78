// The load sampler: the system's one-minute load, as getloadavg gives it.
#include <cstdlib>
#include <gtest/gtest.h>

#include "log/calcload.hpp"
#include "log/stats.hpp"

TEST(Calcload, StoresTheSystemLoad)
{
    double system_load = -1.0;
    ASSERT_EQ(getloadavg(&system_load, 1), 1);
    Stats.load_average = -1.0f;
    calcload();
    EXPECT_GE(Stats.load_average, 0.0f);
    // The figure moves slowly: a sample taken just after agrees with it.
    EXPECT_NEAR(Stats.load_average, system_load, 0.5);
    Stats.load_average = 0.0f;
}
