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
#include "log/log.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"
#include "support/records.hpp"

namespace {

bool fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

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
    for (Conn* rec = conn_list.next; rec != nullptr && out.size() < 10000; rec = rec->next) {
        EXPECT_EQ(rec->prev, prev) << "broken back link at record " << out.size();
        out.push_back(rec);
        prev = rec;
    }
    return out;
}

// Waits (at most two seconds) for the clock to turn to a new second, so
// that what follows most likely runs within one second.
time_t fresh_second()
{
    time_t start = time(nullptr);
    for (int i = 0; i < 400 && time(nullptr) == start; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return time(nullptr);
}

class ConnListTest : public CoreStateTest {
protected:
    void SetUp() override
    {
        CoreStateTest::SetUp();
        log_file = nullptr;
    }
    void TearDown() override
    {
        CoreStateTest::TearDown();
        if (log_file != nullptr)
            fclose(log_file);
        log_file = nullptr;
    }

    // A client and a server record linked as a forwarded pair.
    void add_pair(Conn*& client, Conn*& server)
    {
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
    time_t before = time(nullptr);
    Conn* client = add(CLIENT);
    Conn* server = add(SERVER);
    time_t after = time(nullptr);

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
    exchanges_ended.push_back(rec);
    rec->exchange = nullptr;
}

} // namespace

TEST_F(ConnListTest, CloseConnEndsTheProtocolStateThroughItsHookOnly)
{
    // The record does not know what the state is: any non-null pointer.
    static int state = 0;
    auto* opaque = reinterpret_cast<Exchange*>(&state);
    void (*saved)(Conn*) = end_exchange;
    end_exchange = note_exchange_end;
    for (bool with_state : {true, false}) {
        SCOPED_TRACE(with_state ? "record with protocol state" : "record without");
        exchanges_ended.clear();
        Stats = {};
        Conn* other = add(SERVER);
        Conn* rec = add(IGNORE);
        rec->exchange = with_state ? opaque : nullptr;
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
    end_exchange = saved;
}

TEST_F(ConnListTest, CloseConnReleasesPendingConnectAndBuffers)
{
    Conn* rec = add(CLIENT);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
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

TEST_F(ConnListTest, CollectGarbageFreesOnlyClosedRecordsInOrder)
{
    std::vector<Conn*> recs;
    for (int i = 0; i < 5; i++)
        recs.push_back(add(i % 2 == 0 ? CLIENT : SERVER));
    // Closed: the second, the fourth and the tail.
    for (int i : {1, 3, 4})
        close_conn(recs[static_cast<size_t>(i)]);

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

    Conn* c = add(CLIENT);
    EXPECT_EQ(records(), std::vector<Conn*>{c});
}

TEST_F(ConnListTest, DelConnOfNullLogsAndChangesNothing)
{
    Conn* a = add(CLIENT);
    log_file = tmpfile();
    ASSERT_NE(log_file, nullptr);

    del_conn(nullptr);

    fflush(log_file);
    rewind(log_file);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, log_file), nullptr);
    EXPECT_TRUE(std::regex_match(
        std::string(line),
        std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}: "
                   "internal error: del_conn a null ptr!\n")))
        << line;
    EXPECT_EQ(fgets(line, sizeof line, log_file), nullptr) << "one line only";
    EXPECT_EQ(records(), std::vector<Conn*>{a});
}

TEST_F(ConnListTest, KillIdleClosesAfterSixtySeconds)
{
    struct Case {
        const char* name;
        time_t offset; // last_activity relative to now
        bool closed;
    };
    const Case cases[] = {
        {"just active", 0, false},
        {"60 s idle", -60, false},
        {"61 s idle", -61, true},
        {"an hour idle", -3600, true},
        {"activity in the future", 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // At exactly 60 s a tick of the clock during the call would close
        // the record: run it again in that case (three tries at most).
        for (int attempt = 0; attempt < 3; attempt++) {
            Stats = {};
            time_t now = c.offset == -60 ? fresh_second() : time(nullptr);
            Conn* keep = add(SERVER);
            Conn* rec = add(CLIENT);
            int fd = rec->fd;
            rec->last_activity = now + c.offset;
            keep->last_activity = now;
            kill_idle();
            if (time(nullptr) != now && c.offset == -60) {
                empty_conn_list();
                continue;
            }
            EXPECT_EQ(rec->dead != 0, c.closed);
            EXPECT_EQ(fd_closed(fd), c.closed);
            EXPECT_EQ(Stats.idle_kills, c.closed ? 1u : 0u);
            EXPECT_FALSE(keep->dead) << "an active record was closed";
            EXPECT_TRUE(fd_open(keep->fd));
            EXPECT_EQ(records(), (std::vector<Conn*>{keep, rec}));
            empty_conn_list();
            break;
        }
    }
}

TEST_F(ConnListTest, KillIdleSkipsTheHeadAndClosedRecords)
{
    Conn* closed = add(CLIENT);
    close_conn(closed);
    closed->last_activity = 0;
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
    time_t past = time(nullptr) - 100;
    client->last_activity = past;
    server->last_activity = past;
    int client_fd = client->fd, server_fd = server->fd;

    kill_idle();

    EXPECT_TRUE(client->dead);
    EXPECT_TRUE(server->dead);
    EXPECT_TRUE(fd_closed(client_fd));
    EXPECT_TRUE(fd_closed(server_fd));
    EXPECT_EQ(Stats.idle_kills, 2u);
    collect_garbage();
    EXPECT_EQ(conn_list.next, nullptr);
}

TEST_F(ConnListTest, KillIdleClosesTheOpenPartnerOfAnIdleEnd)
{
    for (bool client_idle : {true, false}) {
        SCOPED_TRACE(client_idle ? "client idle" : "server idle");
        Stats = {};
        Conn* bystander = add(CLIENT);
        Conn *client = nullptr, *server = nullptr;
        add_pair(client, server);
        time_t now = time(nullptr);
        (client_idle ? client : server)->last_activity = now - 61;
        int client_fd = client->fd, server_fd = server->fd;

        kill_idle();

        EXPECT_EQ(Stats.idle_kills, 1u) << "only the idle end counts";
        EXPECT_TRUE(client->dead);
        EXPECT_TRUE(server->dead);
        EXPECT_TRUE(fd_closed(client_fd));
        EXPECT_TRUE(fd_closed(server_fd));
        EXPECT_FALSE(bystander->dead);
        EXPECT_TRUE(fd_open(bystander->fd));
        expect_no_dead_peers();

        collect_garbage();
        EXPECT_EQ(records(), std::vector<Conn*>{bystander});
        empty_conn_list();
    }
}
