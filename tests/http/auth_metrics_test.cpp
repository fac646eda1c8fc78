// The credential checks' lines of the metrics page: names, types and
// values, the largest values in the room promised, and no partial line
// when there is no room.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "http/auth_metrics.hpp"

TEST(AuthMetrics, Lines)
{
    char buf[AUTH_METRICS_MAX];
    size_t len = 0;
    ASSERT_TRUE(append_auth_metrics(buf, sizeof buf, &len, {7, 3, 2, 5}));
    std::string text(buf, len);
    for (const char* line :
         {"# TYPE quillmere_auth_ok_total counter\nquillmere_auth_ok_total 7\n",
          "# TYPE quillmere_auth_failed_total counter\nquillmere_auth_failed_total 3\n",
          "# TYPE quillmere_auth_throttled_total counter\n"
          "quillmere_auth_throttled_total 2\n",
          "# TYPE quillmere_auth_checks_waiting gauge\n"
          "quillmere_auth_checks_waiting 5\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.back(), '\n');
}

TEST(AuthMetrics, LargestValuesFitAndNoRoomLeavesNothing)
{
    char buf[AUTH_METRICS_MAX];
    size_t len = 0;
    ASSERT_TRUE(
        append_auth_metrics(buf, sizeof buf, &len, {ULONG_MAX, ULONG_MAX, ULONG_MAX, ULONG_MAX}));

    std::string before = "quillmere_x 1\n";
    char small[200];
    before.copy(small, before.size());
    size_t small_len = before.size();
    small[small_len] = '\0';
    EXPECT_FALSE(append_auth_metrics(small, sizeof small, &small_len, {1, 2, 3, 4}));
    EXPECT_EQ(small_len, before.size());
    EXPECT_EQ(std::string(small), before);
}
