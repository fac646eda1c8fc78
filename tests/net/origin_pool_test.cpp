// The pool of idle origin connections: the key, the bounds and their
// eviction order, expiry on the timer heap, the judgement of the address
// on every take, and an idle connection that turns readable or is closed
// by its origin.  Each pooled record holds the connecting end of a real
// loopback TCP connection; the test keeps the origin's end.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "conn/conn_list.hpp"
#include "conn/timers.hpp"
#include "log/clock.hpp"
#include "log/log.hpp"
#include "log/stats.hpp"
#include "net/origin_pool.hpp"
#include "support/records.hpp"
#include "support/sockets.hpp"

namespace {

bool fd_closed(int fd)
{
    errno = 0;
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

class OriginPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_core_state();
        log_file = nullptr;
        saved_ = pool_limits;
        ASSERT_GT(listener_.port(), 0);
    }
    void TearDown() override
    {
        pool_close_all();
        pool_limits = saved_;
        timers_clear();
        for (int fd : origin_ends_)
            close(fd);
        reset_core_state();
    }

    // An origin record connected to the test's listener; *origin_end gets
    // the accepted end.
    Conn* connected(int* origin_end = nullptr)
    {
        int fd = connect_loopback(listener_.port());
        EXPECT_GE(fd, 0);
        set_nonblocking(fd);
        int accepted = listener_.accept_one();
        EXPECT_GE(accepted, 0);
        origin_ends_.push_back(accepted);
        if (origin_end != nullptr)
            *origin_end = accepted;
        return add_conn(SERVER, fd);
    }

    Conn* pooled(const char* host = "origin.test", int port = 8080, int* origin_end = nullptr)
    {
        Conn* rec = connected(origin_end);
        EXPECT_TRUE(pool_give(rec, host, port));
        return rec;
    }

    // n connections busy at once under one key, then all filed.
    std::vector<Conn*> burst(int n, const char* host = "origin.test", int port = 8080,
                             std::vector<int>* origin_ends = nullptr)
    {
        std::vector<Conn*> recs;
        for (int i = 0; i < n; i++) {
            int end = -1;
            recs.push_back(connected(&end));
            pool_note_busy(recs.back(), host, port);
            if (origin_ends != nullptr)
                origin_ends->push_back(end);
        }
        for (Conn* rec : recs)
            EXPECT_TRUE(pool_give(rec, host, port));
        return recs;
    }

    int listen_port() const
    {
        return listener_.port();
    }

private:
    LoopbackListener listener_;
    PoolLimits saved_;
    std::vector<int> origin_ends_;
};

TEST_F(OriginPool, TakenByHostInAnyCaseAndPortOnly)
{
    Conn* rec = pooled("Origin.Test", 8080);
    EXPECT_TRUE(pool_holds(rec));
    EXPECT_EQ(pool_idle_count(), 1u);
    EXPECT_EQ(pool_take("origin.test", 8081, nullptr, nullptr), nullptr);
    EXPECT_EQ(pool_take("other.test", 8080, nullptr, nullptr), nullptr);
    EXPECT_EQ(pool_take("ORIGIN.TEST", 8080, nullptr, nullptr), rec);
    EXPECT_FALSE(pool_holds(rec));
    EXPECT_FALSE(rec->dead);
    EXPECT_EQ(pool_idle_count(), 0u);
    EXPECT_EQ(Stats.origin_reused, 1u);
    // Taken means gone from the pool: a second request gets nothing.
    EXPECT_EQ(pool_take("origin.test", 8080, nullptr, nullptr), nullptr);
    close_conn(rec);
}

TEST_F(OriginPool, AParentsConnectionsAndAnOriginsNeverMixForTheSameHostAndPort)
{
    Conn* direct = pooled("proxy.test", 3128);
    Conn* parent = connected();
    ASSERT_TRUE(pool_give(parent, "proxy.test", 3128, POOL_PARENT));
    EXPECT_EQ(pool_idle_count(), 2u);
    EXPECT_EQ(pool_take("proxy.test", 3128, nullptr, nullptr, POOL_PARENT), parent);
    EXPECT_EQ(pool_take("proxy.test", 3128, nullptr, nullptr, POOL_PARENT), nullptr)
        << "a direct connection is never given to a parent request";
    EXPECT_EQ(pool_take("PROXY.test", 3128, nullptr, nullptr, POOL_DIRECT), direct);
    ASSERT_TRUE(pool_give(parent, "proxy.test", 3128, POOL_PARENT));
    EXPECT_EQ(pool_take("proxy.test", 3128, nullptr, nullptr, POOL_DIRECT), nullptr)
        << "a parent connection is never given to a direct request";
    EXPECT_TRUE(pool_holds(parent));
    // Each kind has its own per-key bound.
    pool_limits.per_key = 1;
    ASSERT_TRUE(pool_give(direct, "proxy.test", 3128));
    EXPECT_TRUE(pool_holds(parent) && pool_holds(direct));
}

TEST_F(OriginPool, MostRecentlyFiledIsTakenFirst)
{
    std::vector<Conn*> recs = burst(2);
    Conn* first = recs[0];
    Conn* second = recs[1];
    EXPECT_EQ(pool_take("origin.test", 8080, nullptr, nullptr), second);
    EXPECT_EQ(pool_take("origin.test", 8080, nullptr, nullptr), first);
    close_conn(first);
    close_conn(second);
}

// A burst of busy connections to one origin leaves as many idle, which go
// once they have been idle for the expiry; another origin's count is its
// own.
TEST_F(OriginPool, ABurstOfBusyConnectionsLeavesAsManyIdleUntilTheyExpire)
{
    pool_limits.idle_ms = 500;
    std::vector<Conn*> recs = burst(200);
    EXPECT_EQ(pool_idle_count(), 200u);
    Conn* other = pooled("other.test", 8080);
    EXPECT_TRUE(pool_holds(other));
    EXPECT_EQ(pool_idle_count(), 201u);
    long now = monotonic_ms();
    timers_run(now + pool_limits.idle_ms / 2);
    EXPECT_EQ(pool_idle_count(), 201u);
    timers_run(now + pool_limits.idle_ms + 1);
    EXPECT_EQ(pool_idle_count(), 0u);
    for (Conn* rec : recs)
        EXPECT_TRUE(rec->dead);
}

// One connection used by one request after another never needs a second
// idle one: the peak of the busy ones is one, and the longest idle goes.
TEST_F(OriginPool, RequestsOneAfterAnotherKeepOneIdle)
{
    Conn* first = pooled();
    Conn* second = connected();
    pool_note_busy(second, "origin.test", 8080);
    EXPECT_TRUE(pool_holds(first)) << "busy alone is no reason to shed";
    ASSERT_TRUE(pool_give(second, "origin.test", 8080));
    EXPECT_TRUE(first->dead);
    EXPECT_TRUE(pool_holds(second));
    // Two busy at once raise the peak: both may stay.
    ASSERT_EQ(pool_take("origin.test", 8080, nullptr, nullptr), second);
    Conn* third = connected();
    pool_note_busy(third, "origin.test", 8080);
    ASSERT_TRUE(pool_give(second, "origin.test", 8080));
    ASSERT_TRUE(pool_give(third, "origin.test", 8080));
    EXPECT_EQ(pool_idle_count(), 2u);
}

// A fixed bound per origin holds as the number says, the longest idle
// going first.
TEST_F(OriginPool, AFixedBoundPerOriginClosesTheLongestIdle)
{
    pool_limits.per_key = 32;
    std::vector<Conn*> recs = burst(40);
    EXPECT_EQ(pool_idle_count(), 32u);
    for (size_t i = 0; i < 8; i++)
        EXPECT_TRUE(recs[i]->dead) << i;
    for (size_t i = 8; i < 40; i++)
        EXPECT_TRUE(pool_holds(recs[i])) << i;
}

// Every idle connection the pool lets go is reset, so the origin reads an
// error and no TIME_WAIT stays on the proxy's side; one the origin ended
// is closed as usual.
TEST_F(OriginPool, ConnectionsThePoolLetsGoAreReset)
{
    struct Case {
        const char* what;
        std::function<void()> shed;
    };
    const Case cases[] = {
        {"expired", [] { timers_run(monotonic_ms() + pool_limits.idle_ms + 1); }},
        {"given up for a descriptor", [] { EXPECT_TRUE(pool_give_up_one()); }},
        {"over the total",
         [this] {
             pool_limits.total = 1;
             pooled("other.test", 8080);
         }},
        {"at the end", [] { pool_close_all(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int origin_end = -1;
        Conn* rec = pooled("origin.test", 8080, &origin_end);
        c.shed();
        EXPECT_TRUE(rec->dead);
        char byte;
        pollfd p = {origin_end, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        EXPECT_EQ(recv(origin_end, &byte, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, ECONNRESET);
        pool_limits.total = POOL_AUTO;
    }
}

TEST_F(OriginPool, TheAutomaticTotalIsAQuarterOfTheDescriptorLimitAndAtLeastTheFloor)
{
    struct Row {
        size_t open_max;
        size_t total;
    };
    for (Row row : {Row{64, 1024}, Row{4096, 1024}, Row{8192, 2048}, Row{1048576, 262144}}) {
        EXPECT_EQ(pool_auto_total(row.open_max), row.total) << row.open_max;
    }
    pool_limits.total = 7;
    EXPECT_EQ(pool_total_bound(), 7u);
    pool_limits.total = POOL_AUTO;
    rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(pool_total_bound(), pool_auto_total(limit.rlim_cur));
}

// A connection that has carried its last request, or lived its time, is
// closed after its answer instead of filed; an idle one's expiry never
// falls past its age.
TEST_F(OriginPool, RequestAndAgeLimitsEndAConnectionAfterItsAnswer)
{
    pool_limits.max_requests = 3;
    Conn* rec = pooled();
    for (int i = 2; i <= 3; i++) {
        ASSERT_EQ(pool_take("origin.test", 8080, nullptr, nullptr), rec) << i;
        if (i < 3) {
            ASSERT_TRUE(pool_give(rec, "origin.test", 8080)) << i;
        }
    }
    EXPECT_FALSE(pool_give(rec, "origin.test", 8080));
    EXPECT_TRUE(rec->dead);

    pool_limits.max_requests = 0;
    pool_limits.max_age_ms = 1000;
    Conn* old = connected();
    old->created = monotonic_ms() - 1000;
    EXPECT_FALSE(pool_give(old, "origin.test", 8080));
    EXPECT_TRUE(old->dead);
    Conn* young = connected();
    young->created = monotonic_ms() - 900;
    ASSERT_TRUE(pool_give(young, "origin.test", 8080));
    timers_run(monotonic_ms() + 150);
    EXPECT_TRUE(young->dead) << "an idle connection's expiry is bounded by its age";
    EXPECT_EQ(pool_idle_count(), 0u);
}

TEST_F(OriginPool, TheWholePoolIsBoundedTheLongestIdleClosedFirst)
{
    pool_limits.total = 3;
    Conn* a = pooled("a.test");
    Conn* b = pooled("b.test");
    Conn* c = pooled("c.test");
    Conn* d = pooled("d.test");
    EXPECT_EQ(pool_idle_count(), 3u);
    EXPECT_TRUE(a->dead);
    EXPECT_TRUE(pool_holds(b) && pool_holds(c) && pool_holds(d));
    // Taking one out and filing it again makes it the most recent.
    ASSERT_EQ(pool_take("b.test", 8080, nullptr, nullptr), b);
    ASSERT_TRUE(pool_give(b, "b.test", 8080));
    Conn* e = pooled("e.test");
    EXPECT_TRUE(c->dead);
    EXPECT_TRUE(pool_holds(b) && pool_holds(d) && pool_holds(e));
    // Out of descriptors, the longest idle goes first.
    EXPECT_TRUE(pool_give_up_one());
    EXPECT_TRUE(d->dead);
    EXPECT_TRUE(pool_give_up_one());
    EXPECT_TRUE(b->dead);
    EXPECT_TRUE(pool_give_up_one());
    EXPECT_FALSE(pool_give_up_one());
    EXPECT_EQ(pool_idle_count(), 0u);
}

TEST_F(OriginPool, AnIdleConnectionExpiresOnTheTimerHeap)
{
    pool_limits.idle_ms = 200;
    int fd = -1;
    Conn* rec = pooled("origin.test", 8080);
    fd = rec->fd;
    EXPECT_EQ(timers_armed(), 1u);
    long now = monotonic_ms();
    timers_run(now + 100);
    EXPECT_TRUE(pool_holds(rec));
    timers_run(now + 250);
    EXPECT_TRUE(rec->dead);
    EXPECT_TRUE(fd_closed(fd));
    EXPECT_EQ(pool_idle_count(), 0u);
    EXPECT_EQ(timers_armed(), 0u);
}

TEST_F(OriginPool, BytesWhileIdleCloseItAndAreCountedAsExcess)
{
    int origin_end = -1;
    Conn* rec = pooled("origin.test", 8080, &origin_end);
    ASSERT_TRUE(send_all(origin_end, "0123456789"));
    ASSERT_TRUE(wait_readable(rec->fd));
    pool_idle_turn(rec);
    EXPECT_TRUE(rec->dead);
    EXPECT_EQ(Stats.origin_excess_bytes, 10u);
    EXPECT_EQ(pool_idle_count(), 0u);
    EXPECT_EQ(timers_armed(), 0u);
}

TEST_F(OriginPool, ATakeNeverHandsOutAConnectionThatHoldsBytesOrHasEnded)
{
    std::vector<int> ends;
    std::vector<Conn*> recs = burst(3, "origin.test", 8080, &ends);
    Conn* quiet = recs[0];
    Conn* closed = recs[1];
    Conn* noisy = recs[2];
    int closed_end = ends[1], noisy_end = ends[2];
    // Not yet seen by the loop: the take itself finds out.
    ASSERT_TRUE(send_all(noisy_end, "HTTP/1.1 200 OK\r\n"));
    shutdown(closed_end, SHUT_WR);
    ASSERT_TRUE(wait_readable(noisy->fd));
    ASSERT_TRUE(wait_readable(closed->fd));
    EXPECT_EQ(pool_take("origin.test", 8080, nullptr, nullptr), quiet);
    EXPECT_TRUE(noisy->dead);
    EXPECT_TRUE(closed->dead);
    EXPECT_EQ(Stats.origin_excess_bytes, 17u);
    EXPECT_EQ(Stats.origin_reused, 1u);
    close_conn(quiet);
}

TEST_F(OriginPool, TheJudgeSeesTheConnectedAddressAndARefusalLeavesItPooled)
{
    Conn* rec = pooled();
    static int judged_port;
    judged_port = -1;
    auto refuse = [](const Conn*, const sockaddr* addr) {
        judged_port = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
        return false;
    };
    EXPECT_EQ(pool_take("origin.test", 8080, nullptr, refuse), nullptr);
    EXPECT_EQ(judged_port, listen_port());
    EXPECT_TRUE(pool_holds(rec));
    auto allow = [](const Conn*, const sockaddr*) { return true; };
    EXPECT_EQ(pool_take("origin.test", 8080, nullptr, allow), rec);
    close_conn(rec);
}

TEST_F(OriginPool, OnlyACleanRecordIsFiled)
{
    Conn* ended = connected();
    ended->io.eof = 1;
    EXPECT_FALSE(pool_give(ended, "origin.test", 8080));
    EXPECT_TRUE(ended->dead);
    Conn* holding = connected();
    buf_append(holding->io.in, "x", 1);
    EXPECT_FALSE(pool_give(holding, "origin.test", 8080));
    EXPECT_TRUE(holding->dead);
    // Bytes the record has not read yet count as excess, and the origin's
    // end makes it unfit too.
    int noisy_end = -1, closed_end = -1;
    Conn* noisy = connected(&noisy_end);
    Conn* closed = connected(&closed_end);
    ASSERT_TRUE(send_all(noisy_end, "extra"));
    shutdown(closed_end, SHUT_WR);
    ASSERT_TRUE(wait_readable(noisy->fd));
    ASSERT_TRUE(wait_readable(closed->fd));
    EXPECT_FALSE(pool_give(noisy, "origin.test", 8080));
    EXPECT_FALSE(pool_give(closed, "origin.test", 8080));
    EXPECT_TRUE(noisy->dead && closed->dead);
    EXPECT_EQ(Stats.origin_excess_bytes, 5u);
    pool_limits.per_key = 0;
    Conn* unbounded = connected();
    EXPECT_FALSE(pool_give(unbounded, "origin.test", 8080));
    EXPECT_EQ(pool_idle_count(), 0u);
}

TEST_F(OriginPool, ARecordClosedElsewhereIsForgotten)
{
    Conn* rec = pooled();
    pool_forget(rec);
    close_conn(rec);
    EXPECT_EQ(pool_idle_count(), 0u);
    EXPECT_EQ(timers_armed(), 0u);
    EXPECT_EQ(pool_take("origin.test", 8080, nullptr, nullptr), nullptr);
}

} // namespace

// A record taken out and filed again goes under the key it is filed with
// now, and one closed while out of the pool leaves nothing behind for the
// next record that gets its descriptor.
TEST_F(OriginPool, ATakenRecordIsFiledAgainUnderItsNewKeyAndForgottenWhenClosed)
{
    Conn* rec = pooled("origin.test", 8080);
    ASSERT_EQ(pool_take("origin.test", 8080, nullptr, nullptr), rec);
    EXPECT_FALSE(pool_holds(rec));
    ASSERT_TRUE(pool_give(rec, "Other.Test", 8081, POOL_PARENT));
    EXPECT_EQ(pool_take("origin.test", 8080, nullptr, nullptr), nullptr);
    EXPECT_EQ(pool_take("other.test", 8081, nullptr, nullptr), nullptr);
    ASSERT_EQ(pool_take("other.test", 8081, nullptr, nullptr, POOL_PARENT), rec);

    int fd = rec->fd;
    close_conn(rec);
    Conn* next = connected();
    ASSERT_EQ(next->fd, fd) << "the next record was meant to get the same descriptor";
    EXPECT_FALSE(pool_holds(next));
    ASSERT_TRUE(pool_give(next, "origin.test", 8080));
    EXPECT_EQ(pool_idle_count(), 1u);
    EXPECT_EQ(pool_take("other.test", 8081, nullptr, nullptr, POOL_PARENT), nullptr);
    EXPECT_EQ(pool_take("origin.test", 8080, nullptr, nullptr), next);
    close_conn(next);
}
