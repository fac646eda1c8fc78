// The connection list: records, closing, garbage collection and idle kills,
// with their counters.  Records hold one end of a real socket pair, since
// close_conn closes it.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "conn/conn_list.hpp"
#include "conn/timeouts.hpp"
#include "conn/timers.hpp"
#include "log/clock.hpp"
#include "log/log.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"
#include "support/records.hpp"

namespace {

// F_GETFD only reads the descriptor's flags, so asking leaves the socket as it was. Tests copy
// rec->fd into a local before a close and ask about the copy, since the record may no longer hold
// the number afterwards.
bool fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Clearing errno first makes sure that EBADF comes from this call; any other failure does not
// count as closed. The kernel hands out the lowest free number, so ask before the test opens
// another descriptor, or a reused number reads as open.
bool fd_closed(int fd)
{
    errno = 0;
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// The records behind the head, in list order; checks the back links on
// the way.
std::vector<Conn*> records()
{
    std::vector<Conn*> out;
    const Conn* prev = &conn_list;
    // The cap of 10000 ends the walk if a broken link makes the list circular, so the test fails
    // instead of hanging. The head itself is not part of the result.
    for (Conn* rec = conn_list.next; rec != nullptr && out.size() < 10000; rec = rec->next) {
        EXPECT_EQ(rec->prev, prev) << "broken back link at record " << out.size();
        out.push_back(rec);
        prev = rec;
    }
    return out;
}

// Fixture for tests that share the global list, Stats and log_file. log_file is null at the start
// of each test; a test that wants to read the log assigns its own stream and leaves the closing to
// TearDown.
class ConnListTest : public CoreStateTest {
protected:
    void SetUp() override
    {
        CoreStateTest::SetUp();
        log_file = nullptr;
    }
    void TearDown() override
    {
        // The base teardown runs while the log stream is still open, so nothing it does can meet a
        // closed log_file. The pointer is then nulled so that the next test does not inherit it.
        CoreStateTest::TearDown();
        if (log_file != nullptr)
            fclose(log_file);
        log_file = nullptr;
    }

    // A client and a server record linked as a forwarded pair.
    void add_pair(Conn*& client, Conn*& server)
    {
        // The client is added first and so stands before the server in the list; the idle timer
        // test expects its answers in that order.
        client = add(CLIENT);
        server = add(SERVER);
        client->peer = server;
        server->peer = client;
        client->type = IGNORE;
    }

    // No open record may point to a closed one.
    static void expect_no_dead_peers()
    {
        for (Conn* rec : records()) {
            if (!rec->dead && rec->peer != nullptr) {
                EXPECT_FALSE(rec->peer->dead) << "open record linked to a closed one";
            }
        }
    }
};

} // namespace

TEST_F(ConnListTest, AddConnFillsTheRecordAndAppends)
{
    // The two clock readings bracket both adds, so each record's creation time must lie between
    // them without the test having to know it exactly.
    long before = monotonic_ms();
    Conn* client = add(CLIENT);
    Conn* server = add(SERVER);
    long after = monotonic_ms();

    EXPECT_EQ(records(), (std::vector<Conn*>{client, server}));
    EXPECT_EQ(client->prev, &conn_list);
    EXPECT_EQ(server->next, nullptr);
    EXPECT_EQ(Stats.connections, 2u);
    for (Conn* rec : {client, server}) {
        SCOPED_TRACE(rec == client ? "client" : "server");
        EXPECT_TRUE(fd_open(rec->fd));
        EXPECT_EQ(rec->exchange, nullptr);
        EXPECT_EQ(rec->peer, nullptr);
        EXPECT_EQ(rec->dead, 0);
        EXPECT_EQ(rec->created, rec->last_activity);
        EXPECT_GE(rec->created, before);
        EXPECT_LE(rec->created, after);
        EXPECT_EQ(rec->loop.idle_limit_ms, timeouts.idle_ms);
        EXPECT_EQ(rec->loop.idle.deadline_ms, rec->created + timeouts.idle_ms) << "no idle timer";
    }
    EXPECT_EQ(client->type, CLIENT);
    EXPECT_EQ(server->type, SERVER);

    // The head stays what it was.
    EXPECT_EQ(conn_list.type, HOLDER);
    EXPECT_EQ(conn_list.dead, 0);
    EXPECT_EQ(conn_list.prev, nullptr);
}

namespace {

std::vector<Conn*> exchanges_ended;

void note_exchange_end(Conn* rec)
{
    EXPECT_FALSE(rec->dead) << "the role ends its state before the close";
    exchanges_ended.push_back(rec);
    rec->exchange = nullptr;
}

const Role ENDING_ROLE = {IGNORE, nullptr, nullptr, nullptr, nullptr, nullptr, note_exchange_end};

} // namespace

TEST_F(ConnListTest, CloseConnEndsTheProtocolStateThroughItsRoleOnly)
{
    // The record does not know what the state is: any non-null pointer.
    static int state = 0;
    auto* opaque = reinterpret_cast<Exchange*>(&state);
    for (bool with_state : {true, false}) {
        SCOPED_TRACE(with_state ? "record with a role" : "record without");
        exchanges_ended.clear();
        Stats = {};
        Conn* other = add(SERVER);
        Conn* rec = add(IGNORE);
        if (with_state) {
            rec->exchange = opaque;
            set_role(rec, &ENDING_ROLE);
        }
        rec->peer = other;
        int fd = rec->fd;

        close_conn(rec);
        close_conn(rec);

        EXPECT_EQ(exchanges_ended, with_state ? std::vector<Conn*>{rec} : std::vector<Conn*>{});
        EXPECT_EQ(Stats.requests, 0u) << "requests are counted by the protocol layer";
        EXPECT_TRUE(fd_closed(fd));
        EXPECT_EQ(rec->dead, 1);
        EXPECT_EQ(rec->type, HOLDER);
        EXPECT_EQ(rec->peer, other) << "the peer link stays until the record is freed";
        EXPECT_EQ(records().back(), rec) << "a closed record stays in the list";
        EXPECT_FALSE(other->dead) << "the peer is not touched";
        EXPECT_TRUE(fd_open(other->fd));
        empty_conn_list();
    }
}

TEST_F(ConnListTest, CloseConnReleasesPendingConnectAndBuffers)
{
    Conn* rec = add(CLIENT);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The pipe's read end plays the connect still under way: a real descriptor, so its closing can
    // be observed. The write end never belongs to the record, and the test closes it itself.
    rec->pending_fd = pipe_fds[0];
    buf_append(rec->io.in, "partial line", 12);
    buf_append(rec->io.out, "HTTP/1.0 200 OK\r\n", 17);
    int fd = rec->fd;

    close_conn(rec);

    EXPECT_TRUE(fd_closed(fd));
    EXPECT_TRUE(fd_closed(pipe_fds[0]));
    EXPECT_EQ(rec->pending_fd, -1);
    EXPECT_EQ(rec->io.in.data, nullptr);
    EXPECT_EQ(rec->io.out.data, nullptr);
    close(pipe_fds[1]);
}

// Held closes leave the socket open, out of the record, until the hold
// ends or close_held; a reset is never held.
TEST_F(ConnListTest, HeldClosesWaitForTheHoldToEnd)
{
    Conn* calm = add(CLIENT);
    Conn* reset = add(CLIENT);
    // The numbers are saved now because close_conn sets rec->fd to -1 when it holds the close;
    // after that only these copies can tell whether the socket is open.
    int calm_fd = calm->fd;
    int reset_fd = reset->fd;
    reset->io.reset = 1;

    hold_closes(true);
    close_conn(calm);
    close_conn(reset);
    EXPECT_EQ(calm->fd, -1);
    EXPECT_TRUE(calm->dead);
    EXPECT_TRUE(fd_open(calm_fd)) << "the close waits for the hold";
    EXPECT_TRUE(fd_closed(reset_fd)) << "a reset goes at once";

    // The result says whether anything was held: true here for the calm socket, false on the next
    // call. The hold itself stays in force, which the later record shows.
    EXPECT_TRUE(close_held());
    EXPECT_TRUE(fd_closed(calm_fd));
    EXPECT_FALSE(close_held()) << "nothing is left held";

    Conn* later = add(SERVER);
    int later_fd = later->fd;
    close_conn(later);
    EXPECT_TRUE(fd_open(later_fd)) << "the hold goes on after close_held";
    hold_closes(false);
    EXPECT_TRUE(fd_closed(later_fd)) << "ending the hold closes what it holds";

    Conn* after = add(SERVER);
    int after_fd = after->fd;
    close_conn(after);
    EXPECT_TRUE(fd_closed(after_fd)) << "outside a hold a close is immediate";
}

TEST_F(ConnListTest, CollectGarbageFreesOnlyClosedRecordsInOrder)
{
    std::vector<Conn*> recs;
    for (int i = 0; i < 5; i++)
        recs.push_back(add(i % 2 == 0 ? CLIENT : SERVER));
    // Closed: the second, the fourth and the tail.
    for (int i : {1, 3, 4})
        close_conn(recs[static_cast<size_t>(i)]);

    // The fourth and fifth records are neighbours, so this covers two frees in a row as well as
    // the loss of the tail. Of five records the first and third remain, and the third becomes the
    // new tail.
    collect_garbage();

    EXPECT_EQ(records(), (std::vector<Conn*>{recs[0], recs[2]}));
    EXPECT_EQ(Stats.garbage_collects, 1u);
    EXPECT_TRUE(fd_open(recs[0]->fd));
    EXPECT_TRUE(fd_open(recs[2]->fd));
    EXPECT_FALSE(recs[0]->dead);
    EXPECT_FALSE(recs[2]->dead);

    // The freed tail must not be where the next record is appended.
    Conn* late = add(CLIENT);
    EXPECT_EQ(records(), (std::vector<Conn*>{recs[0], recs[2], late}));

    // Nothing to free: still counted.
    collect_garbage();
    EXPECT_EQ(records(), (std::vector<Conn*>{recs[0], recs[2], late}));
    // The counter goes up by one per call, not per record freed: three records went in the first
    // call and none in the second, which makes 2.
    EXPECT_EQ(Stats.garbage_collects, 2u);
}

TEST_F(ConnListTest, CollectGarbageNeverFreesTheHead)
{
    collect_garbage();
    EXPECT_EQ(conn_list.next, nullptr);
    EXPECT_EQ(Stats.garbage_collects, 1u);

    Conn* a = add(CLIENT);
    Conn* b = add(SERVER);
    close_conn(a);
    close_conn(b);
    collect_garbage();
    EXPECT_EQ(conn_list.next, nullptr);
    EXPECT_EQ(conn_list.type, HOLDER);
    EXPECT_EQ(conn_list.dead, 0);
    EXPECT_EQ(Stats.garbage_collects, 2u);

    // With every record freed, the next one must hang directly on the head; records() also checks
    // that its back link points there.
    Conn* c = add(CLIENT);
    EXPECT_EQ(records(), std::vector<Conn*>{c});
}

TEST_F(ConnListTest, DelConnOfNullLogsAndChangesNothing)
{
    Conn* a = add(CLIENT);
    // Opened only after the add, so that del_conn is the one call whose output can land in the
    // file.
    log_file = tmpfile();
    ASSERT_NE(log_file, nullptr);

    del_conn(nullptr);

    // The stream was written to last, so it must be flushed and repositioned before it may be
    // read.
    fflush(log_file);
    rewind(log_file);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, log_file), nullptr);
    // The stamp has the layout of ctime, with the day padded by a space or a digit. regex_match
    // needs the whole line to fit, the newline included.
    EXPECT_TRUE(std::regex_match(
        std::string(line),
        std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}: "
                   "internal error: del_conn a null ptr!\n")))
        << line;
    EXPECT_EQ(fgets(line, sizeof line, log_file), nullptr) << "one line only";
    EXPECT_EQ(records(), std::vector<Conn*>{a});
}

TEST_F(ConnListTest, KillIdleClosesAtTheIdleLimit)
{
    struct Case {
        const char* name;
        long offset; // last_activity relative to now, ms
        bool closed;
    };
    const long limit = timeouts.idle_ms;
    // kill_idle reads the clock a little after the test does, so the case below the limit keeps a
    // second of slack, while the one at the limit can only grow older. The table expects an idle
    // limit above one second and at most an hour.
    const Case cases[] = {
        {"just active", 0, false},
        {"a second short of the limit", -(limit - 1000), false},
        {"at the limit", -limit, true},
        {"an hour idle", -3600 * 1000L, true},
        // Only the monotonic clock is read, so this cannot come from the
        // wall clock being set back; a record is never judged on it.
        {"activity after now", 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stats = {};
        long now = monotonic_ms();
        Conn* keep = add(SERVER);
        Conn* rec = add(CLIENT);
        int fd = rec->fd;
        // Only last_activity is changed; the idle timer keeps the deadline it got from the add. A
        // close here therefore comes from kill_idle comparing times, not from a timer that ran
        // out.
        rec->last_activity = now + c.offset;
        kill_idle();
        EXPECT_EQ(rec->dead != 0, c.closed);
        EXPECT_EQ(fd_closed(fd), c.closed);
        EXPECT_EQ(Stats.idle_kills, c.closed ? 1u : 0u);
        EXPECT_FALSE(keep->dead) << "an active record was closed";
        EXPECT_TRUE(fd_open(keep->fd));
        EXPECT_EQ(records(), (std::vector<Conn*>{keep, rec}));
        empty_conn_list();
    }
}

TEST_F(ConnListTest, KillIdleSkipsTheHeadAndClosedRecords)
{
    Conn* closed = add(CLIENT);
    close_conn(closed);
    closed->last_activity = 0;
    // Zero makes the head and the closed record look idle for as long as the clock has run, so
    // only their state can keep them from being counted or closed again.
    conn_list.last_activity = 0;

    kill_idle();

    EXPECT_EQ(Stats.idle_kills, 0u);
    EXPECT_EQ(conn_list.type, HOLDER);
    EXPECT_EQ(conn_list.dead, 0);
    EXPECT_EQ(records(), std::vector<Conn*>{closed});
}

TEST_F(ConnListTest, KillIdleClosesBothIdleEndsOfAPair)
{
    Conn *client = nullptr, *server = nullptr;
    add_pair(client, server);
    // One millisecond past the limit. Both ends need the old time, because one recent end would
    // keep the pair open.
    long past = monotonic_ms() - timeouts.idle_ms - 1;
    client->last_activity = past;
    server->last_activity = past;
    int client_fd = client->fd, server_fd = server->fd;

    kill_idle();

    EXPECT_TRUE(client->dead);
    EXPECT_TRUE(server->dead);
    EXPECT_TRUE(fd_closed(client_fd));
    EXPECT_TRUE(fd_closed(server_fd));
    // Each end counts as a kill of its own, so one idle pair adds 2.
    EXPECT_EQ(Stats.idle_kills, 2u);
    collect_garbage();
    EXPECT_EQ(conn_list.next, nullptr);
}

TEST_F(ConnListTest, APairIsActiveWhileEitherEndMoves)
{
    // The end waiting on its partner's backpressure moves nothing itself,
    // but its bytes are moving: neither end is idle.
    for (bool client_idle : {true, false}) {
        SCOPED_TRACE(client_idle ? "client quiet" : "server quiet");
        Stats = {};
        Conn *client = nullptr, *server = nullptr;
        add_pair(client, server);
        (client_idle ? client : server)->last_activity = monotonic_ms() - 2 * timeouts.idle_ms;

        // The other end still has the activity time from its add, and the more recent of the two
        // decides for both.
        kill_idle();

        EXPECT_EQ(Stats.idle_kills, 0u);
        EXPECT_FALSE(client->dead);
        EXPECT_FALSE(server->dead);
        empty_conn_list();
    }
}

namespace {

std::vector<Conn*> answered;

void note_answer(Conn* rec)
{
    EXPECT_FALSE(rec->dead) << "the answer comes before the close";
    answered.push_back(rec);
}

const Role ANSWERING_CLIENT = {IGNORE, nullptr, nullptr, nullptr, nullptr, note_answer, nullptr};
const Role ANSWERING_ORIGIN = {SERVER, nullptr, nullptr, nullptr, nullptr, note_answer, nullptr};

} // namespace

TEST_F(ConnListTest, IdleTimerClosesThePairExactlyAtTheLimit)
{
    answered.clear();
    Conn *client = nullptr, *server = nullptr;
    add_pair(client, server);
    set_role(client, &ANSWERING_CLIENT);
    set_role(server, &ANSWERING_ORIGIN);
    const long start = client->last_activity;
    const long limit = timeouts.idle_ms;
    EXPECT_EQ(client->loop.idle.deadline_ms, start + limit);
    EXPECT_EQ(server->loop.idle.deadline_ms, server->created + limit);

    // Activity on either end moves the deadline on, not the timer itself:
    // at the old deadline it looks again.
    server->last_activity = start + 300;
    timers_run(start + limit);
    EXPECT_FALSE(client->dead);
    EXPECT_FALSE(server->dead);
    EXPECT_EQ(Stats.idle_kills, 0u);
    EXPECT_EQ(client->loop.idle.deadline_ms, start + 300 + limit);

    timers_run(start + 300 + limit - 1);
    EXPECT_FALSE(client->dead) << "closed before the limit";
    timers_run(start + 300 + limit);
    EXPECT_TRUE(client->dead);
    EXPECT_TRUE(server->dead);
    EXPECT_EQ(Stats.idle_kills, 2u);
    EXPECT_EQ(answered, (std::vector<Conn*>{client, server}));
    EXPECT_FALSE(timer_armed(&client->loop.idle));
    EXPECT_FALSE(timer_armed(&server->loop.idle));
}

TEST_F(ConnListTest, AZeroIdleLimitNeverCloses)
{
    Conn *client = nullptr, *server = nullptr;
    add_pair(client, server);
    // A limit of 0 also disarms the timer that the add had already armed.
    set_idle_limit(client, 0);
    set_idle_limit(server, 0);
    EXPECT_FALSE(timer_armed(&client->loop.idle));
    // An hour of silence is tried both ways a record can be closed for idleness: by the kill_idle
    // sweep, and by running the timers an hour ahead.
    client->last_activity = server->last_activity = monotonic_ms() - 3600 * 1000L;
    kill_idle();
    timers_run(monotonic_ms() + 3600 * 1000L);
    EXPECT_FALSE(client->dead);
    EXPECT_FALSE(server->dead);
    EXPECT_EQ(Stats.idle_kills, 0u);
}
