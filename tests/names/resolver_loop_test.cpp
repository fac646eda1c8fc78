// The resolver driven by a little epoll loop of the test's own, against
// the test's own name server.  Runs under in_private_names: loopback only,
// with tests/names/hosts and tests/names/resolv.conf in place, so no query
// can leave the namespace; skips where that cannot be set up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

#include "conn/timeouts.hpp"
#include "conn/timers.hpp"
#include "log/clock.hpp"
#include "net/resolver.hpp"
#include "support/name_server.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Shown = std::vector<std::string>;

// Shared by watch, loop_pass and the fixture. It sits at file scope because watch is handed to
// resolver_open as a bare function, with no argument that could carry the set. It is -1 while no
// test has a set open.
int epoll_fd = -1;

// The resolver calls this to say which events it wants on a socket. The mask replaces the earlier
// one, and 0 takes the socket out of the set.
void watch(int fd, uint32_t events)
{
    if (events == 0) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    epoll_event ev = {};
    ev.events = events;
    ev.data.fd = fd;
    // The call does not say whether fd is already in the set, so modifying is tried first and
    // ENOENT turns it into an add. This also covers a descriptor number that was closed and used
    // again, since closing dropped the old entry.
    if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

// One loop pass as the proxy's loop makes it: wait no longer than the
// resolver allows, hand it the ready sockets, then its tick.
void loop_pass(int cap_ms)
{
    epoll_event events[64];
    // The cap only shortens the sleep: a nearer timer deadline ends it sooner, and a completion
    // already waiting makes it 0.
    int n =
        epoll_wait(epoll_fd, events, 64, static_cast<int>(timers_wait_ms(monotonic_ms(), cap_ms)));
    // If epoll_wait fails, for instance on a signal, n is -1: no socket is handled and the timers
    // still run.
    for (int i = 0; i < n; i++)
        resolver_process(events[i].data.fd, events[i].events);
    // Timers come after the sockets, so an answer that is ready in the same pass is taken in
    // before a deadline is judged.
    timers_run(monotonic_ms());
}

// Runs passes until pred holds or timeout_ms have passed.
template <typename Pred>
bool run_until(Pred pred, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // pred is tested before the clock, so a result delivered by the very last pass still counts as
    // success.
    while (!pred()) {
        int left = ms_left(deadline);
        if (left == 0)
            return false;
        // Passing the time left as the cap keeps the last pass from sleeping beyond the deadline:
        // with 30 ms left it waits at most 30 ms.
        loop_pass(left < 100 ? left : 100);
    }
    return true;
}

// Runs passes for ms, whatever completes meanwhile.
void run_for(int ms)
{
    // The predicate never holds, so only the clock ends the run and the false result means
    // nothing.
    run_until([] { return false; }, ms);
}

std::string show(const Address& a)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (a.addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in->sin6_port));
}

// What a lookup's done delivered, and when.
struct Outcome {
    // A count rather than a flag, so that a second completion of the same lookup shows.
    int calls = 0;
    bool failed = false;
    // Starts at a value other than the CAUSE_NONE expected of a success, so an outcome that was
    // never filled in does not look like one.
    FailureCause cause = CAUSE_COUNT;
    Shown addresses;
    Clock::time_point at;
};

// The done callback of the lookups here. owner is the Outcome given to resolver_start, which must
// stay at its address while the lookup can still complete. A null list means failure; otherwise
// the list belongs to this function, which copies the addresses out as text and frees it.
void record(void* owner, AddrList* list, FailureCause cause)
{
    auto* o = static_cast<Outcome*>(owner);
    o->calls++;
    o->at = Clock::now();
    o->failed = list == nullptr;
    o->cause = cause;
    if (list != nullptr) {
        for (size_t i = 0; i < list->count; i++)
            o->addresses.push_back(show(list->items[i]));
        addr_list_free(list);
    }
}

long ms_between(Clock::time_point from, Clock::time_point to)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Gives each test a fresh epoll set and an open resolver. The name server is left unstarted, so a
// test picks its own rows or runs without one.
class Names : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string problem = name_server_problem();
        if (!problem.empty())
            GTEST_SKIP() << problem;
        // The set must exist before resolver_open, because watch works on it from then on.
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(epoll_fd, 0);
        ASSERT_EQ(resolver_open(watch), 0);
        opened_ = true;
    }
    void TearDown() override
    {
        // TearDown also runs after a skip or a failed SetUp, so only a resolver that did open is
        // closed. It goes before the epoll set, so that any watch call made while closing still
        // finds a valid descriptor.
        if (opened_)
            resolver_close();
        if (epoll_fd >= 0)
            close(epoll_fd);
        epoll_fd = -1;
    }
    NameServer server_;

private:
    bool opened_ = false;
};

} // namespace

TEST_F(Names, HostsNameWithNoNameServer)
{
    // Nothing listens on port 53: only the hosts file can answer.
    Outcome hosts;
    auto start = Clock::now();
    resolver_start("hosts-only.test", 80, record, &hosts);
    // c-ares answers a hosts-file name before ares_getaddrinfo returns;
    // the completion still waits for the loop.
    EXPECT_EQ(hosts.calls, 0) << "done was called inside resolver_start";
    // A completion is pending, so the loop must not sleep at all, although up to 1000 ms is
    // offered.
    EXPECT_EQ(static_cast<int>(timers_wait_ms(monotonic_ms(), 1000)), 0);
    ASSERT_TRUE(run_until([&] { return hosts.calls > 0; }, 2000));
    EXPECT_EQ(hosts.addresses, Shown{"127.0.0.9:80"});
    EXPECT_LT(ms_between(start, hosts.at), 100);
}

TEST_F(Names, SlowAnswerHoldsUpNoOtherLookup)
{
    // The last field of the slow row delays its answer by 3 seconds, while the quick row is
    // answered at once.
    ASSERT_TRUE(server_.start({"slow.test/A/127.0.0.3/3", "quick.test/A/127.0.0.4"}));
    Outcome slow, hosts, quick;
    auto start = Clock::now();
    resolver_start("slow.test", 8080, record, &slow);
    resolver_start("hosts-only.test", 8080, record, &hosts);
    resolver_start("quick.test", 8080, record, &quick);
    // This wait ends well before the 3 seconds are up, so slow must still be open when it is
    // checked below.
    ASSERT_TRUE(run_until([&] { return hosts.calls > 0 && quick.calls > 0; }, 1000));
    EXPECT_LT(ms_between(start, hosts.at), 100);
    EXPECT_LT(ms_between(start, quick.at), 100);
    EXPECT_EQ(hosts.addresses, Shown{"127.0.0.9:8080"});
    EXPECT_EQ(quick.addresses, Shown{"127.0.0.4:8080"});
    EXPECT_EQ(slow.calls, 0);

    ASSERT_TRUE(run_until([&] { return slow.calls > 0; }, static_cast<int>(timeouts.lookup_ms)));
    EXPECT_EQ(slow.addresses, Shown{"127.0.0.3:8080"});
    EXPECT_GE(ms_between(start, slow.at), 2900);
}

TEST_F(Names, SilentServerFailsTheLookupAtTheBound)
{
    // c-ares's own retries outlast the bound, so the resolver's bound
    // decides.
    ASSERT_TRUE(server_.start({"never.test/DROP"}));
    Outcome never;
    auto start = Clock::now();
    resolver_start("never.test", 80, record, &never);
    ASSERT_TRUE(run_until([&] { return never.calls > 0; }, 6000)) << "no completion within 6 s";
    EXPECT_TRUE(never.failed);
    EXPECT_EQ(never.cause, CAUSE_NAME_SERVER_SILENT);
    // The 50 ms are slack for timer rounding; the point is that the lookup does not fail early.
    EXPECT_GE(ms_between(start, never.at), timeouts.lookup_ms - 50);
    // The abandoned query's late end calls nothing again.
    run_for(1500);
    EXPECT_EQ(never.calls, 1);
}

TEST_F(Names, TheWaitEndsAtTheLookupBound)
{
    // A bound shorter than c-ares's first retry is the next deadline.
    timeouts.lookup_ms = 400;
    ASSERT_TRUE(server_.start({"never.test/DROP"}));
    Outcome never;
    // The two clock readings bracket the moment the resolver set its deadline. With before at 1000
    // and after at 1002, the 400 ms bound must give a deadline from 1400 to 1402.
    long before = monotonic_ms();
    resolver_start("never.test", 80, record, &never);
    long after = monotonic_ms();
    long deadline = timers_next_deadline();
    EXPECT_GE(deadline, before + timeouts.lookup_ms);
    EXPECT_LE(deadline, after + timeouts.lookup_ms);
    // The cap of 60000 is far too large to decide, so the wait must come from the deadline. The
    // clock has reached at least after by now, so no more than deadline - after can remain.
    EXPECT_LE(timers_wait_ms(monotonic_ms(), 60000), deadline - after);

    auto start = Clock::now();
    bool done = run_until([&] { return never.calls > 0; }, 2000);
    // timeouts is global, so it is put back before the ASSERT, which would leave the test on
    // failure and let the short bound leak into later tests.
    timeouts = Timeouts{};
    ASSERT_TRUE(done);
    EXPECT_TRUE(never.failed);
    EXPECT_GE(ms_between(start, never.at), 400 - 50);
    EXPECT_LT(ms_between(start, never.at), 400 + 200);
}

// c-ares's retries follow the bound: with a bound of 6.5 s a silent
// server fails the lookup at the bound, not when c-ares's default tries
// (6 s for the two servers here) run out.  A changed bound makes a new
// channel; a lookup awaited meanwhile is asked again there and still ends
// at its own bound.
TEST_F(Names, RetriesFollowTheLookupBoundAndItsChanges)
{
    ASSERT_TRUE(server_.start({"never.test/DROP", "later.test/DROP"}));
    timeouts.lookup_ms = 400;
    // SetUp opened the resolver under the default bound. Opening it again makes it start out with
    // 400 ms, so the later step to 6500 is a real increase.
    resolver_close();
    ASSERT_EQ(resolver_open(watch), 0);
    Outcome early, late;
    auto start = Clock::now();
    resolver_start("never.test", 80, record, &early);
    timeouts.lookup_ms = 6500;
    // early is still pending when this lookup starts under the new bound, which is the case where
    // an awaited lookup has to change channels.
    resolver_start("later.test", 80, record, &late);
    bool done = run_until([&] { return early.calls > 0 && late.calls > 0; }, 8000);
    timeouts = Timeouts{};
    ASSERT_TRUE(done) << early.calls << " " << late.calls;
    EXPECT_EQ(early.cause, CAUSE_NAME_SERVER_SILENT);
    EXPECT_GE(ms_between(start, early.at), 400 - 50);
    // The upper limit shows that early kept the 400 ms it started with instead of taking on the
    // 6500.
    EXPECT_LT(ms_between(start, early.at), 400 + 300);
    EXPECT_TRUE(late.failed);
    EXPECT_EQ(late.cause, CAUSE_NAME_SERVER_SILENT);
    EXPECT_GE(ms_between(start, late.at), 6500 - 50);
    EXPECT_EQ(early.calls, 1);
    EXPECT_EQ(late.calls, 1);
}

TEST_F(Names, AnswersBecomeAddressLists)
{
    ASSERT_TRUE(
        server_.start({"two.test/A/127.0.0.2", "two.test/A/127.0.0.1", "v6only.test/AAAA/::1",
                       "both.test/A/127.0.0.1", "both.test/AAAA/::1", "twice.test/A/127.0.0.5",
                       "twice.test/A/127.0.0.5"}));
    struct Case {
        const char* name;
        Shown expected; // empty: fails
        FailureCause cause = CAUSE_NONE;
    };
    // Expected lists pin the order and the merging: two.test keeps the order of its rows,
    // both.test puts IPv6 first although its A row comes first, and the repeated address of
    // twice.test appears once. nxdomain.test has no row, so it fails.
    const Case cases[] = {
        {"two.test", {"127.0.0.2:81", "127.0.0.1:81"}}, {"v6only.test", {"[::1]:81"}},
        {"both.test", {"[::1]:81", "127.0.0.1:81"}},    {"twice.test", {"127.0.0.5:81"}},
        {"hosts-only.test", {"127.0.0.9:81"}},          {"nxdomain.test", {}, CAUSE_NO_SUCH_NAME},
    };
    // Sized once up front, because pointers to the elements are handed out as owners and growing
    // the vector would move them.
    std::vector<Outcome> outcomes(std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++)
        resolver_start(cases[i].name, 81, record, &outcomes[i]);
    auto all_done = [&] {
        for (const Outcome& o : outcomes)
            if (o.calls == 0)
                return false;
        return true;
    };
    ASSERT_TRUE(run_until(all_done, 2000));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outcomes[i].calls, 1);
        EXPECT_EQ(outcomes[i].failed, cases[i].expected.empty());
        EXPECT_EQ(outcomes[i].cause, cases[i].cause);
        EXPECT_EQ(outcomes[i].addresses, cases[i].expected);
    }
}

TEST_F(Names, ThousandConcurrentLookupsOfHundredNames)
{
    constexpr int NAMES = 100;
    constexpr int EACH = 10;
    std::vector<std::string> rows;
    for (int i = 0; i < NAMES; i++)
        rows.push_back("name" + std::to_string(i) + ".test/A/127.0.1." + std::to_string(i + 1));
    ASSERT_TRUE(server_.start(rows));

    std::vector<Outcome> outcomes(NAMES * EACH);
    // No loop pass runs between the starts, so all 1000 lookups are open together. Each round asks
    // for every name once, and lookup i of round k lands at k * NAMES + i: round 3, name 7 is
    // outcome 307, and 307 % 100 gives the name back below.
    for (int k = 0; k < EACH; k++)
        for (int i = 0; i < NAMES; i++) {
            std::string name = "name" + std::to_string(i) + ".test";
            resolver_start(name.c_str(), 80, record, &outcomes[static_cast<size_t>(k * NAMES + i)]);
        }
    // Kept outside the lambda so the failure message can tell how many lookups had completed.
    size_t done = 0;
    auto all_done = [&] {
        done = 0;
        for (const Outcome& o : outcomes)
            done += o.calls > 0 ? 1 : 0;
        return done == outcomes.size();
    };
    EXPECT_TRUE(run_until(all_done, static_cast<int>(timeouts.lookup_ms)))
        << done << " of " << outcomes.size() << " completed";
    for (size_t j = 0; j < outcomes.size(); j++) {
        int i = static_cast<int>(j % NAMES);
        SCOPED_TRACE("name" + std::to_string(i) + ".test");
        EXPECT_EQ(outcomes[j].calls, 1);
        EXPECT_EQ(outcomes[j].addresses, Shown{"127.0.1." + std::to_string(i + 1) + ":80"});
        // Stops at the first failure, so that one fault does not print up to a thousand reports.
        if (testing::Test::HasFailure())
            break;
    }
}

TEST_F(Names, CancelledLookupIsNeverCompleted)
{
    ASSERT_TRUE(server_.start({"slow.test/A/127.0.0.3/1"}));
    Outcome cancelled, kept;
    Lookup* lookup = resolver_start("slow.test", 80, record, &cancelled);
    // A second lookup of the same name stays open as the control: once it completes, the answer
    // has arrived and the cancelled one had its chance to be called.
    resolver_start("slow.test", 80, record, &kept);
    run_for(200);
    // After 200 ms the answer, delayed by 1 second, is still out, so the cancel hits a lookup in
    // flight.
    resolver_cancel(lookup);
    ASSERT_TRUE(run_until([&] { return kept.calls > 0; }, 3000));
    EXPECT_EQ(kept.addresses, Shown{"127.0.0.3:80"});
    run_for(300);
    EXPECT_EQ(cancelled.calls, 0);
}
