// The parent counters by label and their metrics lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "http/parent_metrics.hpp"

namespace {

// Empties the global ParentStats table so a test neither sees entries left by an earlier one nor
// leaves its own behind. Labels and the item array are released with free, so this fits only a
// table that parent_counters filled, not a record built from local arrays as in the Lines test.
void forget_parents()
{
    for (size_t i = 0; i < ParentStats.count; i++)
        free(ParentStats.items[i].label);
    free(ParentStats.items);
    // Zeroes the pointer and the count along with the rest; otherwise the next lookup would walk
    // items already freed.
    ParentStats = {};
}

} // namespace

TEST(ParentMetrics, CountersByLabelOutliveAReload)
{
    forget_parents();
    // Used within the statement and not kept, so nothing here depends on an entry staying in place
    // while the table grows.
    parent_counters("p1.test:3128")->requests += 2;
    parent_counters("[::1]:8080")->failures++;
    for (int i = 0; i < 10; i++)
        parent_counters("other" + std::to_string(i) + ":1");
    // The same label, looked up again after the table grew, is the same
    // counters.
    ParentCounters* again = parent_counters("p1.test:3128");
    EXPECT_EQ(again->requests, 2u);
    again->failures += 3;
    // Two named labels and ten from the loop make 12; looking up p1.test:3128 again added no
    // entry.
    EXPECT_EQ(ParentStats.count, 12u);
    EXPECT_EQ(parent_counters("[::1]:8080")->failures, 1u);
    forget_parents();
}

TEST(ParentMetrics, Lines)
{
    // With no parents in the record, the request and failure families are left out whole, HELP and
    // TYPE lines included.
    ParentStatsRecord none = {};
    none.hosts_refused = 4;
    char buf[2048];
    size_t len = 0;
    ASSERT_TRUE(append_parent_metrics(buf, sizeof buf, &len, none));
    EXPECT_EQ(std::string(buf, len),
              "# HELP quillmere_hosts_refused_total Requests refused by the allow_hosts and "
              "refuse_hosts rules.\n"
              "# TYPE quillmere_hosts_refused_total counter\n"
              "quillmere_hosts_refused_total 4\n");

    char a[] = "p.test:3128";
    char b[] = "[::1]:8080";
    // Each item is label, requests, failures: the first gives 7 in the requests family and 1 in
    // the failures family.
    ParentCounters items[] = {{a, 7, 1}, {b, 0, 2}};
    ParentStatsRecord two = {items, 2, 2, 0};
    // Copies the x and its NUL, while len counts only the x; the new text must start at len and
    // overwrite the NUL.
    memcpy(buf, "x", 2);
    len = 1;
    ASSERT_TRUE(append_parent_metrics(buf, sizeof buf, &len, two));
    const std::string expected =
        "x# HELP quillmere_hosts_refused_total Requests refused by the allow_hosts and "
        "refuse_hosts rules.\n"
        "# TYPE quillmere_hosts_refused_total counter\n"
        "quillmere_hosts_refused_total 0\n"
        "# HELP quillmere_parent_requests_total Requests and tunnels sent through each parent "
        "proxy.\n"
        "# TYPE quillmere_parent_requests_total counter\n"
        "quillmere_parent_requests_total{parent=\"p.test:3128\"} 7\n"
        "quillmere_parent_requests_total{parent=\"[::1]:8080\"} 0\n"
        "# HELP quillmere_parent_failures_total Attempts that did not reach each parent proxy: "
        "its lookup, its connect or the connect bound failed.\n"
        "# TYPE quillmere_parent_failures_total counter\n"
        "quillmere_parent_failures_total{parent=\"p.test:3128\"} 1\n"
        "quillmere_parent_failures_total{parent=\"[::1]:8080\"} 2\n";
    EXPECT_EQ(std::string(buf, len), expected);
    // The closing NUL is written but not counted in len.
    EXPECT_EQ(buf[len], '\0');

    // One byte short: nothing is added, the text before stays whole.
    std::string small(expected.size(), '?');
    // The buffer has exactly expected.size() bytes: enough for the text, not for the NUL after it.
    memcpy(small.data(), "x", 2);
    len = 1;
    EXPECT_FALSE(append_parent_metrics(small.data(), small.size(), &len, two));
    EXPECT_EQ(len, 1u);
    // A NUL must stand right after the x, so a caller reading the buffer as a string sees no part
    // of the failed append.
    EXPECT_STREQ(small.c_str(), "x");
}
