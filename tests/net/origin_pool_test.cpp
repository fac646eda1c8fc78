// The pool of idle origin connections: the key, the bounds and their
// eviction order, expiry on the timer heap, the judgement of the address
// on every take, and an idle connection that turns readable or is closed
// by its origin.  Each pooled record holds the connecting end of a real
// loopback TCP connection; the test keeps the origin's end.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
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
        // As the loop sets it: a record closed anywhere leaves the pool.
        end_pooled = pool_forget;
        ASSERT_GT(listener_.port(), 0);
    }
    void TearDown() override
    {
        pool_close_all();
        end_pooled = nullptr;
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
    Conn* first = pooled();
    Conn* second = pooled();
    EXPECT_EQ(pool_take("origin.test", 8080, nullptr, nullptr), second);
    EXPECT_EQ(pool_take("origin.test", 8080, nullptr, nullptr), first);
    close_conn(first);
    close_conn(second);
}

// Past the bound of its key, the longest idle connection is closed once
// its short grace is over, not at once.
TEST_F(OriginPool, ThirtyThreeToOneOriginLeaveThirtyTwoTheLongestIdleClosedAfterItsGrace)
{
    std::vector<Conn*> recs;
    for (int i = 0; i < 40; i++)
        recs.push_back(pooled());
    EXPECT_EQ(pool_idle_count(), 40u);
    long now = monotonic_ms();
    timers_run(now + pool_limits.surplus_ms / 2);
    EXPECT_EQ(pool_idle_count(), 40u);
    timers_run(now + pool_limits.surplus_ms + 1);
    EXPECT_EQ(pool_idle_count(), 32u);
    for (size_t i = 0; i < 8; i++)
        EXPECT_TRUE(recs[i]->dead) << i;
    for (size_t i = 8; i < 40; i++)
        EXPECT_TRUE(pool_holds(recs[i])) << i;
    // Another origin has room of its own.
    Conn* other = pooled("other.test", 8080);
    EXPECT_TRUE(pool_holds(other));
    EXPECT_EQ(pool_idle_count(), 33u);
    // The 32 left keep their full idle time.
    timers_run(now + pool_limits.idle_ms / 2);
    EXPECT_EQ(pool_idle_count(), 33u);
}

// Within its grace, a connection over the bound serves a request like any
// other: a burst of answers followed by a burst of requests opens nothing.
TEST_F(OriginPool, OneOverTheBoundIsTakenWithinItsGrace)
{
    std::vector<Conn*> recs;
    for (int i = 0; i < 33; i++)
        recs.push_back(pooled());
    for (size_t i = 33; i-- > 0;)
        EXPECT_EQ(pool_take("origin.test", 8080, nullptr, nullptr), recs[i]) << i;
    EXPECT_EQ(pool_idle_count(), 0u);
    EXPECT_EQ(timers_armed(), 0u);
    // Filed again, it starts afresh within the bound.
    ASSERT_TRUE(pool_give(recs[0], "origin.test", 8080));
    timers_run(monotonic_ms() + pool_limits.surplus_ms + 1);
    EXPECT_TRUE(pool_holds(recs[0]));
    for (Conn* rec : recs)
        close_conn(rec);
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
    int noisy_end = -1, closed_end = -1;
    Conn* quiet = pooled();
    Conn* closed = pooled("origin.test", 8080, &closed_end);
    Conn* noisy = pooled("origin.test", 8080, &noisy_end);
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
