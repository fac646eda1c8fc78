// The timer heap: deadlines come out in order however they were armed,
// moved or cancelled, and the wait is the time to the earliest.
#include <gtest/gtest.h>

#include <vector>

#include "conn/timers.hpp"

namespace {

// Deadlines in the order their timers fired, shared by the tests and emptied by SetUp.
std::vector<long> fired;

void note_fire(Timer* timer)
{
    fired.push_back(timer->deadline_ms);
}

class Timers : public ::testing::Test {
protected:
    void SetUp() override
    {
        timers_clear();
        fired.clear();
    }
    void TearDown() override
    {
        // A test may end with a timer still armed, as the wait test does with a local one;
        // clearing keeps the heap from carrying it into the next test.
        timers_clear();
    }
};

} // namespace

TEST_F(Timers, FireInDeadlineOrderAfterMovesAndCancels)
{
    // A pseudo-random mix, so that both sift directions are exercised.
    std::vector<Timer> timers(200);
    // A fixed seed gives the same deadlines on every run, so a failure can be repeated. They fall
    // between 1000 and 5999.
    unsigned seed = 7;
    for (Timer& t : timers) {
        seed = seed * 1103515245u + 12345u;
        timer_arm(&t, 1000 + static_cast<long>(seed % 5000), note_fire, nullptr);
    }
    // Arming an armed timer moves it and does not add a second entry, which the count below relies
    // on.
    for (size_t i = 0; i < timers.size(); i += 3) {
        seed = seed * 1103515245u + 12345u;
        timer_arm(&timers[i], 1000 + static_cast<long>(seed % 5000), note_fire, nullptr);
    }
    for (size_t i = 1; i < timers.size(); i += 5)
        timer_cancel(&timers[i]);
    size_t armed = timers_armed();
    // Indices 1, 6, ... 196 were cancelled, 40 of 200, so 160 remain.
    EXPECT_EQ(armed, timers.size() - timers.size() / 5);

    EXPECT_EQ(timers_run(999), 0u);
    EXPECT_EQ(timers_run(10000), armed);
    ASSERT_EQ(fired.size(), armed);
    // Equal deadlines may occur, and their order among themselves is left open.
    for (size_t i = 1; i < fired.size(); i++)
        EXPECT_LE(fired[i - 1], fired[i]) << "out of order at " << i;
    for (const Timer& t : timers)
        EXPECT_FALSE(timer_armed(&t));
    EXPECT_EQ(timers_next_deadline(), -1);
}

TEST_F(Timers, WaitIsTheTimeToTheEarliestDeadline)
{
    EXPECT_EQ(timers_wait_ms(100, 1000), 1000) << "nothing armed: the cap";
    EXPECT_EQ(timers_wait_ms(100, -1), -1) << "nothing armed, no cap";
    Timer late = {};
    Timer early = {};
    timer_arm(&late, 5000, note_fire, nullptr);
    timer_arm(&early, 400, note_fire, nullptr);
    EXPECT_EQ(timers_next_deadline(), 400);
    // The earliest deadline is 400, so at time 100 the wait is 300; the cap matters only when it
    // is smaller, as with 200 below.
    EXPECT_EQ(timers_wait_ms(100, 1000), 300);
    EXPECT_EQ(timers_wait_ms(100, 200), 200);
    EXPECT_EQ(timers_wait_ms(100, -1), 300);
    EXPECT_EQ(timers_wait_ms(500, 1000), 0) << "a passed deadline does not wait";
    timer_arm(&early, 6000, note_fire, nullptr);
    EXPECT_EQ(timers_next_deadline(), 5000) << "a moved timer leaves its old place";
    timer_cancel(&late);
    EXPECT_EQ(timers_next_deadline(), 6000);
    // Cancelling a timer that is no longer armed does nothing: the other one stays counted.
    timer_cancel(&late);
    EXPECT_EQ(timers_armed(), 1u);
}

namespace {

Timer chained = {};
Timer other = {};
int chain_left = 0;

// Re-arms itself for the same moment, which has come.
void fire_again(Timer* timer)
{
    fired.push_back(timer->deadline_ms);
    // Starting from 3, the first two calls arm the timer again and the third does not.
    if (--chain_left > 0)
        timer_arm(timer, timer->deadline_ms, fire_again, nullptr);
}

// Arms the other timer for a moment already due, then cancels it: one run
// sets the timer aside, and the cancel must find it there.
void arm_then_cancel_other(Timer*)
{
    timer_arm(&other, 0, note_fire, nullptr);
    EXPECT_TRUE(timer_armed(&other));
    timer_cancel(&other);
}

void arm_other(Timer*)
{
    timer_arm(&other, 0, note_fire, nullptr);
}

} // namespace

// A timer armed by a run waits for the next one, whatever its deadline:
// the heap trim re-arms itself, and a run that kept firing what it armed
// could never end.
TEST_F(Timers, ATimerArmedDuringARunWaitsForTheNext)
{
    chain_left = 3;
    timer_arm(&chained, 50, fire_again, nullptr);
    EXPECT_EQ(timers_run(50), 1u);
    EXPECT_TRUE(timer_armed(&chained));
    EXPECT_EQ(timers_next_deadline(), 50);
    EXPECT_EQ(timers_run(50), 1u);
    EXPECT_EQ(timers_run(50), 1u);
    EXPECT_FALSE(timer_armed(&chained));
    EXPECT_EQ(fired, (std::vector<long>{50, 50, 50}));

    // Set aside and then cancelled within the same run: gone for good.
    Timer first = {};
    timer_arm(&first, 10, arm_then_cancel_other, nullptr);
    EXPECT_EQ(timers_run(100), 1u);
    EXPECT_FALSE(timer_armed(&other));
    EXPECT_EQ(timers_armed(), 0u);

    // Set aside while older due timers wait behind it: they still fire.
    Timer a = {};
    Timer b = {};
    timer_arm(&a, 10, arm_other, nullptr);
    timer_arm(&b, 20, note_fire, nullptr);
    fired.clear();
    EXPECT_EQ(timers_run(100), 2u);
    EXPECT_EQ(fired, (std::vector<long>{20}));
    EXPECT_TRUE(timer_armed(&other));
    EXPECT_EQ(timers_run(100), 1u);
    EXPECT_EQ(timers_armed(), 0u);
}
