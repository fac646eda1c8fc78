// The debug dump: twelve log lines, the census of conn_list by type and the
// nine counters in the dump's own order; it changes nothing.
#include <climits>
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "app/debug_dump.hpp"
#include "conn/conn_list.hpp"
#include "log/log.hpp"
#include "log/stats.hpp"
#include "net/origin_pool.hpp"
#include "support/records.hpp"
#include "support/sockets.hpp"

namespace {

// Accepts a whole line without its newline and captures the message after the stamp as group 1. A
// one-digit day may be padded with a space, which is why its first place allows a blank.
const std::regex STAMPED("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
                         "[0-9]{4}: ([^\n]*)");

// The counters are compared one by one, so a field added to StatsRecord takes part only once it is
// named here. Comparing load_average with == is exact enough, because one side is a plain copy of
// the other.
bool same_stats(const StatsRecord& a, const StatsRecord& b)
{
    return a.requests == b.requests && a.connections == b.connections &&
           a.bad_connections == b.bad_connections && a.opens == b.opens && a.listens == b.listens &&
           a.bytes == b.bytes && a.garbage_collects == b.garbage_collects &&
           a.idle_kills == b.idle_kills && a.refused == b.refused &&
           a.load_average == b.load_average && a.denied == b.denied && a.tunnels == b.tunnels &&
           a.lookups_failed == b.lookups_failed;
}

// Points the global log_file at a temporary file, so a test can run the dump and read its lines
// back through logged().
class DebugDumpTest : public CoreStateTest {
protected:
    void SetUp() override
    {
        CoreStateTest::SetUp();
        log_file = tmpfile();
        // A failure here ends SetUp and skips the test body, but TearDown still runs; that is why
        // TearDown checks for null before closing.
        ASSERT_NE(log_file, nullptr);
    }
    void TearDown() override
    {
        // The base class cleans up while log_file is still open, so a message logged during that
        // step still has a stream to go to.
        CoreStateTest::TearDown();
        if (log_file != nullptr)
            fclose(log_file);
        log_file = nullptr;
    }

    // The messages of the log so far, each line checked for its stamp.
    static std::vector<std::string> logged()
    {
        // The same stream is written by the log and read here. C requires a flush or a
        // repositioning between the two, and rewinding also makes each call return the log from
        // its first line.
        fflush(log_file);
        rewind(log_file);
        std::vector<std::string> out;
        char line[512];
        while (fgets(line, sizeof line, log_file) != nullptr) {
            std::string text(line);
            // A line longer than 511 characters would arrive in pieces, and the first piece would
            // fail here for want of its newline.
            EXPECT_EQ(text.back(), '\n');
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            std::smatch m;
            EXPECT_TRUE(std::regex_match(text, m, STAMPED)) << text;
            // An unmatched line leaves m empty; keeping the whole text then shows the odd line in
            // the comparison as well.
            out.push_back(m.size() > 1 ? m[1].str() : text);
        }
        return out;
    }

    // The numbers come from Stats at the moment of this call, not of the dump, so no counter shown
    // here may change between the two.
    static std::vector<std::string> expected_dump(const std::string& census)
    {
        return {
            "SIGUSR1 received, debug dump follows.",
            census,
            "total requests handled: " + std::to_string(Stats.requests),
            "total connections handled: " + std::to_string(Stats.connections),
            "total sockets listened: " + std::to_string(Stats.listens),
            "total sockets opened: " + std::to_string(Stats.opens),
            "total bad opens: " + std::to_string(Stats.bad_connections),
            "total bytes tx+rx: " + std::to_string(Stats.bytes),
            "connections refused due to load: " + std::to_string(Stats.refused),
            "garbage collections: " + std::to_string(Stats.garbage_collects),
            "idle connections killed: " + std::to_string(Stats.idle_kills),
            "end debug dump.",
        };
    }
};

} // namespace

// With no record added the census still reports one holder, which is the list's own head.
TEST_F(DebugDumpTest, EmptyListAndEveryCounterInItsLine)
{
    // Distinct values show a counter printed in the wrong line; the three
    // counters the dump does not show stay out of it.
    Stats = {.requests = 1,
             .connections = 2,
             .bad_connections = 3,
             .opens = 4,
             .listens = 5,
             .bytes = ULONG_MAX,
             .garbage_collects = 7,
             .idle_kills = 8,
             .refused = 9,
             .load_average = 1.5f,
             .denied = 10,
             .tunnels = 11,
             .lookups_failed = 12,
             .access_log_dropped = 0,
             .reloads = 0,
             .reload_failures = 0,
             .origin_failures = {},
             .refused_framing = 13,
             .requests_per_connection_sum = 14,
             .requests_per_connection_count = 15};
    StatsRecord before = Stats;

    debug_dump();

    std::vector<std::string> lines = logged();
    EXPECT_EQ(lines, expected_dump("servers: 0, clients: 0, ignores: 0, holders: 1"));
    // Written out as a literal so that the check does not rest on std::to_string. The largest
    // 64-bit value would come out as -1 if it were printed as signed.
    EXPECT_EQ(lines.at(7), "total bytes tx+rx: 18446744073709551615");
    EXPECT_TRUE(same_stats(Stats, before)) << "the dump changed a counter";
    EXPECT_EQ(conn_list.next, nullptr);
}

// Three servers, two clients and three ignores go in. Closing one client and one server leaves 2,
// 1 and 3, and the two closed records join the head to make three holders.
TEST_F(DebugDumpTest, CensusCountsEveryTypeAndClosedRecordsAsHolders)
{
    std::vector<Conn*> recs = {add(SERVER), add(CLIENT), add(IGNORE), add(SERVER),
                               add(IGNORE), add(IGNORE), add(CLIENT), add(SERVER)};
    // A closed client and a closed server wait for the next collection.
    close_conn(recs[6]);
    close_conn(recs[7]);
    // The types in list order serve as a picture of the list: a record removed, moved or retyped
    // by the dump would change the sequence.
    std::vector<ConnType> types;
    for (Conn* rec = conn_list.next; rec != nullptr; rec = rec->next)
        types.push_back(rec->type);
    StatsRecord before = Stats;

    Census census = take_census();
    debug_dump();

    std::vector<std::string> lines = logged();
    EXPECT_EQ(lines, expected_dump("servers: 2, clients: 1, ignores: 3, holders: 3"));
    // The metrics page reads the same census.
    EXPECT_EQ(census.servers, 2);
    EXPECT_EQ(census.clients, 1);
    EXPECT_EQ(census.ignores, 3);
    EXPECT_EQ(census.holders, 3);
    // The total counts each connection ever added, so the two closed ones are still in it.
    EXPECT_EQ(lines.at(3), "total connections handled: 8");
    EXPECT_TRUE(same_stats(Stats, before)) << "the dump changed a counter";
    std::vector<ConnType> after;
    for (Conn* rec = conn_list.next; rec != nullptr; rec = rec->next)
        after.push_back(rec->type);
    EXPECT_EQ(after, types) << "the dump changed the list";
}

TEST_F(DebugDumpTest, IdlePooledConnectionsAreListedLongestIdleFirst)
{
    LoopbackListener origin;
    ASSERT_GT(origin.port(), 0);
    std::vector<int> accepted;
    std::vector<Conn*> pooled;
    // The capital in B.test is deliberate, since the dump is expected to show the host in lower
    // case. The host starting with p goes in as a parent proxy, which the dump marks with the word
    // parent.
    for (const char* host : {"a.test", "B.test", "p.test"}) {
        int fd = connect_loopback(origin.port());
        ASSERT_GE(fd, 0);
        // The accepted ends stay open until after the dump, so that no pooled connection sees its
        // peer hang up.
        accepted.push_back(origin.accept_one());
        Conn* rec = add_conn(SERVER, fd);
        bool parent = host[0] == 'p';
        ASSERT_TRUE(pool_give(rec, host, parent ? 3128 : 8080, parent ? POOL_PARENT : POOL_DIRECT));
        pooled.push_back(rec);
    }

    // Saved now because the records are closed by pool_close_all before the expected line is
    // built.
    const int first_fd = pooled[0]->fd;
    debug_dump();
    pool_close_all();
    for (int fd : accepted)
        close(fd);

    std::vector<std::string> lines = logged();
    std::vector<std::string> expected =
        expected_dump("servers: 3, clients: 0, ignores: 0, holders: 1");
    // One heading and three pooled lines come before the closing line, so index 11 holds the
    // heading, 12 to 14 the connections and 15 the end.
    ASSERT_EQ(lines.size(), expected.size() + 4);
    EXPECT_EQ(lines.at(11), "idle pooled connections: 3");
    const std::string port = std::to_string(origin.port());
    // The port after the host is the one given to the pool, while the one after the address is the
    // listener's real port. The idle time varies from run to run, so only its form is checked.
    const std::regex a("pooled: fd " + std::to_string(first_fd) +
                       " for a\\.test:8080 at 127\\.0\\.0\\.1 port " + port + ", idle [0-9]+ ms");
    EXPECT_TRUE(std::regex_match(lines.at(12), a)) << lines.at(12);
    EXPECT_NE(lines.at(13).find(" for b.test:8080 at 127.0.0.1 port " + port), std::string::npos)
        << lines.at(13);
    EXPECT_NE(lines.at(14).find(" for parent p.test:3128 at 127.0.0.1 port " + port),
              std::string::npos)
        << lines.at(14);
    EXPECT_EQ(lines.back(), "end debug dump.");
}
