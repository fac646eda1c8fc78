// loop_iteration driven directly over a loopback listener and socket
// pairs: the housekeeping period, the load gate, and the order in which
// ready records are served.
#include <gtest/gtest.h>

#include <array>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "app/config.hpp"
#include "app/event_loop.hpp"
#include "app/readiness.hpp"
#include "conn/conn_list.hpp"
#include "conn/timeouts.hpp"
#include "conn/timers.hpp"
#include "http/pages.hpp"
#include "log/clock.hpp"
#include "log/stats.hpp"
#include "net/failure_cause.hpp"
#include "net/input.hpp"
#include "net/listener.hpp"
#include "net/relay.hpp"
#include "net/resolver.hpp"
#include "support/handshake_hole.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/records.hpp"
#include "support/sockets.hpp"

namespace {

class EventLoop : public CoreStateTest {
protected:
    void SetUp() override
    {
        CoreStateTest::SetUp();
        // The saved copy shares its lists with Config. Config.clients is therefore replaced by an
        // empty list before it is filled, which leaves the saved one untouched.
        saved_config_ = Config;
        Config.clients = NetworkList{};
        default_client_networks(Config.clients);
        quit_requested = 0;
        port_ = free_port();
        ASSERT_EQ(open_listener(port_), 0);
        ASSERT_EQ(open_loop(-1, -1), LOOP_READY);
        // Cleared last, so that nothing counted while the listener and loop were opened shows up
        // in a test's totals.
        Stats = StatsRecord{};
    }
    void TearDown() override
    {
        // The test's own client list has to be freed before the saved record overwrites the only
        // pointer to it.
        network_list_free(Config.clients);
        Config = saved_config_;
        resolver_close();
        for (int fd : ends_)
            close(fd);
        CoreStateTest::TearDown();
    }

    // A forwarded client whose origin record writes into out: the test
    // writes the client's bytes into *end.
    Conn* add_forwarded(int out, int* end)
    {
        Conn* client = add_socket_record(IGNORE, end);
        ends_.push_back(*end);
        Conn* server = add_conn(SERVER, dup(out));
        set_role(client, &RELAYING_CLIENT);
        set_role(server, &RELAYING_ORIGIN);
        client->peer = server;
        server->peer = client;
        EXPECT_EQ(watch_record(client), 0);
        return client;
    }

    int port_ = -1;
    std::vector<int> ends_;
    ConfigRecord saved_config_ = {};
};

} // namespace

// A closed record stays in the list until housekeeping collects it, so both the counter and the
// list show on which pass it ran. The second round of a hundred passes shows that the period
// repeats.
TEST_F(EventLoop, HousekeepingRunsOnEveryHundredthPass)
{
    Conn* closed = add(CLIENT);
    close_conn(closed);
    // Runs passes 1 to 99 with a zero timeout, so none of them waits.
    for (int pass = 1; pass < 100; pass++)
        loop_iteration(0);
    EXPECT_EQ(Stats.garbage_collects, 0u) << "housekeeping before the 100th pass";
    EXPECT_EQ(conn_list.next, closed) << "a closed record was freed early";

    loop_iteration(0);
    EXPECT_EQ(Stats.garbage_collects, 1u);
    EXPECT_EQ(conn_list.next, nullptr) << "the closed record is still in the list";

    for (int pass = 1; pass <= 100; pass++)
        loop_iteration(0);
    EXPECT_EQ(Stats.garbage_collects, 2u);
}

// Checks the rule twice for each case: first in load_gate_admits alone, then through a real
// connection that the loop accepts.
TEST_F(EventLoop, LoadGateRefusesAtAndAboveTheThreshold)
{
    struct Case {
        const char* name;
        float max_load;
        float load;
        bool admitted;
    };
    // A maximum of 0 switches the gate off, so even a load of 50 is admitted. Otherwise the load
    // must be below the maximum: 0.99 against 1.0 passes, and 1.0 against 1.0 is refused.
    const Case cases[] = {
        {"gate off", 0.0f, 50.0f, true},
        {"just below", 1.0f, 0.99f, true},
        {"at the threshold", 1.0f, 1.0f, false},
        {"just above", 1.0f, 1.01f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_gate_admits(c.max_load, c.load), c.admitted);

        // The loop below stops on Stats.listens and the checks look at the first record, so both
        // must start empty for each case.
        empty_conn_list();
        Stats = StatsRecord{};
        Config.max_load = c.max_load;
        Stats.load_average = c.load;
        int client = connect_loopback(port_);
        ASSERT_GE(client, 0);
        // Stops at the first accepted connection and gives up after 50 passes of at most 100 ms,
        // about five seconds.
        for (int i = 0; i < 50 && Stats.listens == 0; i++)
            loop_iteration(100);
        // A refused client counts as accepted too, because the refusal is sent over the accepted
        // connection.
        EXPECT_EQ(Stats.listens, 1u);
        if (c.admitted) {
            EXPECT_EQ(Stats.refused, 0u);
            ASSERT_NE(conn_list.next, nullptr) << "no record for the admitted client";
            EXPECT_EQ(conn_list.next->type, CLIENT);
            // The client has sent no request yet, so an admitted one must have received nothing.
            EXPECT_EQ(read_now(client), "");
        } else {
            EXPECT_EQ(Stats.refused, 1u);
            EXPECT_EQ(conn_list.next, nullptr) << "a refused client got a record";
            EXPECT_EQ(recv_all(client, 2000), error_page(503, OVERLOAD_MESSAGE));
        }
        close(client);
    }
}

TEST_F(EventLoop, ReadyRecordsAreServedInListOrder)
{
    // Every origin record writes into the same socket, so what arrives
    // there shows the order of service.
    int sink[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sink), 0);
    ends_.push_back(sink[0]);
    ends_.push_back(sink[1]);
    int ends[3];
    // The clients are added in the order 0, 1, 2, which is the order expected at the sink in each
    // round.
    for (int& end : ends)
        add_forwarded(sink[0], &end);

    // The order in which the bytes arrive (and the readiness set reports
    // them) must not matter.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
    for (const auto& order : orders) {
        for (int i : order)
            ASSERT_TRUE(send_all(ends[i], std::to_string(i) + "\n"));
        // All three lines are already waiting in their sockets, so a single pass has to serve the
        // three records.
        loop_iteration(100);
        // Three digits, each with a newline, make six bytes.
        EXPECT_EQ(recv_at_least(sink[1], 6, 2000), "0\n1\n2\n");
    }
}

namespace {

// Sets the bounds for one test and puts the defaults back after it.
class TimedLoop : public EventLoop {
protected:
    void TearDown() override
    {
        // Restored here and not at the end of each test, so that a test cut short by a failed
        // ASSERT does not pass its bounds on to the next.
        timeouts = Timeouts{};
        EventLoop::TearDown();
    }

    // A client of the proxy that has sent a request for port on loopback.
    int request(int port)
    {
        int client = connect_loopback(port_);
        // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
        // function that returns one.
        EXPECT_GE(client, 0);
        ends_.push_back(client);
        std::string line = "GET http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.0\r\n\r\n";
        EXPECT_TRUE(send_all(client, line));
        return client;
    }

    // Runs passes of at most 10 ms until pred holds or timeout_ms passed.
    template <typename Pred>
    bool run_until(Pred pred, long timeout_ms)
    {
        long end = monotonic_ms() + timeout_ms;
        // The condition is tested before the clock, so one that becomes true in the last pass
        // still counts. It is called before each pass, which lets callers pass a predicate that
        // reads from a socket and gathers what came.
        while (!pred()) {
            if (monotonic_ms() >= end)
                return false;
            loop_iteration(10);
        }
        return true;
    }

    // The admitted client's record.
    Conn* client_record()
    {
        // A client changes from CLIENT to IGNORE once it is paired with its origin, so both types
        // are accepted. The first match is returned, which is enough for tests with a single
        // client.
        for (Conn* rec = conn_list.next; rec != nullptr; rec = rec->next)
            if (rec->type == CLIENT || rec->type == IGNORE)
                return rec;
        return nullptr;
    }
};

} // namespace

TEST_F(TimedLoop, TheWaitEndsAtTheConnectBound)
{
    timeouts.connect_ms = 3000;
    HandshakeHole hole(INADDR_LOOPBACK);
    ASSERT_TRUE(hole.ready());
    request(hole.port());
    // The pass that starts the connect arms its bound.
    long before = 0;
    long after = 0;
    for (int i = 0; i < 200; i++) {
        // The clock is read on both sides of each pass, so when the loop stops the two values
        // enclose the moment the connect began. With 1000 before and 1004 after, the deadline must
        // lie between 4000 and 4004.
        before = monotonic_ms();
        loop_iteration(10);
        after = monotonic_ms();
        Conn* rec = client_record();
        if (rec != nullptr && rec->pending_fd >= 0)
            break;
    }
    Conn* rec = client_record();
    ASSERT_NE(rec, nullptr);
    ASSERT_GE(rec->pending_fd, 0) << "no connect under way";
    long deadline = timers_next_deadline();
    EXPECT_GE(deadline, before + timeouts.connect_ms);
    EXPECT_LE(deadline, after + timeouts.connect_ms);
    long now = monotonic_ms();
    // The limit of 60000 lies far beyond the 3000 ms bound, so the deadline decides the wait. The
    // clock reading before the call gives the longest wait allowed, and a reading after it the
    // shortest.
    long wait = next_wait_ms(60000);
    EXPECT_LE(wait, deadline - now);
    EXPECT_GE(wait, deadline - monotonic_ms());
}

TEST_F(TimedLoop, TheWaitEndsAtTheDrainCheck)
{
    int browser = -1;
    int origin = -1;
    Conn* client = add_socket_record(IGNORE, &browser);
    Conn* server = add_socket_record(SERVER, &origin);
    set_role(client, &RELAYING_CLIENT);
    set_role(server, &RELAYING_ORIGIN);
    ends_.push_back(browser);
    ends_.push_back(origin);
    client->peer = server;
    server->peer = client;
    // The client still has output when its origin fails: it waits for it
    // to leave before its reset.
    buf_append(client->io.out, "left", 4);
    server->io.error = 1;
    long before = monotonic_ms();
    relay_finish(server);
    long after = monotonic_ms();
    ASSERT_TRUE(server->dead);
    ASSERT_FALSE(client->dead);
    long deadline = timers_next_deadline();
    EXPECT_GE(deadline, before + DRAIN_CHECK_MS);
    EXPECT_LE(deadline, after + DRAIN_CHECK_MS);
    EXPECT_LE(next_wait_ms(1000), DRAIN_CHECK_MS);

    // Once the output has gone, the next check closes it with a reset.
    ASSERT_TRUE(run_until([&] { return client->dead != 0; }, 1000));
    EXPECT_EQ(read_now(browser), "left");
}

TEST_F(TimedLoop, TheAttemptBoundAnswers504)
{
    timeouts.attempt_ms = 300;
    HandshakeHole hole(INADDR_LOOPBACK);
    ASSERT_TRUE(hole.ready());
    long start = monotonic_ms();
    int client = request(hole.port());
    std::string page;
    // The predicate appends what it reads to page and ends the wait at the first bytes, so the
    // whole page has to be there in that one read.
    ASSERT_TRUE(run_until([&] { return !(page += read_now(client)).empty(); }, 3000));
    long took = monotonic_ms() - start;
    const std::string authority = "127.0.0.1:" + std::to_string(hole.port());
    EXPECT_EQ(page, error_page(504, "Unable to connect to " + authority + ": timed out!"));
    // The clock started before the client connected, so the time may run over by the set-up and
    // the last pass. With a bound of 300 ms, 290 to 799 is accepted.
    EXPECT_GE(took, timeouts.attempt_ms - 10);
    EXPECT_LT(took, timeouts.attempt_ms + 500);
    EXPECT_EQ(Stats.bad_connections, 1u);
    EXPECT_EQ(Stats.origin_failures[CAUSE_TIMED_OUT], 1u);
}

TEST_F(TimedLoop, AQuietOriginEndsInA504AtTheIdleLimit)
{
    // The origin takes the connection and the request and says nothing.
    int port = 0;
    // Nobody accepts on this socket: the kernel completes the handshake from the backlog and holds
    // the request in its buffer.
    int quiet = listen_on(INADDR_LOOPBACK, 16, &port);
    ASSERT_GE(quiet, 0);
    ends_.push_back(quiet);
    timeouts.idle_ms = 400;
    int client = request(port);
    // The idle time is measured from the moment the record turns IGNORE, when client and origin
    // are paired. That is noticed up to one pass late, hence the 20 ms of slack below.
    ASSERT_TRUE(run_until(
        [&] {
            Conn* rec = client_record();
            return rec != nullptr && rec->type == IGNORE;
        },
        2000));
    long paired = monotonic_ms();
    std::string page;
    ASSERT_TRUE(run_until([&] { return !(page += read_now(client)).empty(); }, 3000));
    long took = monotonic_ms() - paired;
    EXPECT_EQ(page, error_page(504, GATEWAY_TIMEOUT_MESSAGE));
    EXPECT_GE(took, timeouts.idle_ms - 20);
    EXPECT_LT(took, timeouts.idle_ms + 300);
    // Both records of the pair are counted, the client's and the origin's.
    EXPECT_EQ(Stats.idle_kills, 2u);
}

TEST_F(TimedLoop, ASlowReaderIsNotCut)
{
    // The client reads 4 KiB every 20 ms through a small socket buffer,
    // far slower than the origin sends: the origin's end waits on the
    // client's output for many idle limits while bytes keep moving.
    timeouts.idle_ms = 300;
    int browser = -1;
    int origin = -1;
    Conn* client = add_socket_record(IGNORE, &browser);
    Conn* server = add_socket_record(SERVER, &origin);
    set_role(client, &RELAYING_CLIENT);
    set_role(server, &RELAYING_ORIGIN);
    ends_.push_back(browser);
    ends_.push_back(origin);
    int small = 8192;
    setsockopt(client->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(browser, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    set_nonblocking(origin);
    client->peer = server;
    server->peer = client;
    ASSERT_EQ(watch_record(client), 0);
    ASSERT_EQ(watch_record(server), 0);

    const std::string body(1 << 20, 'x');
    size_t sent = 0;
    size_t got = 0;
    std::array<char, 4096> chunk;
    long end = monotonic_ms() + 2000;
    while (monotonic_ms() < end && !client->dead) {
        while (sent < body.size()) {
            ssize_t n = write(origin, body.data() + sent, body.size() - sent);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        ssize_t n = recv(browser, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0)
            got += static_cast<size_t>(n);
        long next_read = monotonic_ms() + 20;
        while (monotonic_ms() < next_read)
            loop_iteration(5);
    }
    EXPECT_FALSE(client->dead) << "cut after " << got << " bytes";
    EXPECT_FALSE(server->dead);
    EXPECT_EQ(Stats.idle_kills, 0u);
    EXPECT_GT(got, 200000u) << "the reader was starved";
    EXPECT_LT(got, sent) << "the reader kept up: nothing waited on it";
}

// The two limits are set so that only the right one gives the expected end. In the first case the
// ordinary limit is 60 seconds and the tunnel's 300 ms, so a close within a second comes from the
// tunnel's.
TEST_F(TimedLoop, TunnelsTakeTheTunnelIdleLimit)
{
    struct Case {
        const char* name;
        long tunnel_idle_ms;
        bool closed;
    };
    const Case cases[] = {{"a limit of their own", 300, true}, {"never", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        empty_conn_list();
        Stats = StatsRecord{};
        int port = 0;
        int quiet = listen_on(INADDR_LOOPBACK, 16, &port);
        ASSERT_GE(quiet, 0);
        ends_.push_back(quiet);
        ASSERT_EQ(parse_port_list(std::to_string(port), &Config.tunnel_ports), 0);
        // In the second case a tunnel limit of 0 means no limit. The ordinary 200 ms would strike
        // several times in the second the test waits, so a tunnel that took it would be closed.
        timeouts.idle_ms = c.closed ? 60000 : 200;
        timeouts.tunnel_idle_ms = c.tunnel_idle_ms;
        int client = connect_loopback(port_);
        ASSERT_GE(client, 0);
        ends_.push_back(client);
        std::string authority = "127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(send_all(client, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                         "\r\n\r\n"));
        std::string got;
        ASSERT_TRUE(run_until([&] { return !(got += read_now(client)).empty(); }, 2000));
        EXPECT_EQ(got, "HTTP/1.1 200 Connection established\r\n\r\n");
        long opened = monotonic_ms();
        bool ended = run_until([&] { return Stats.idle_kills > 0; }, 1000);
        EXPECT_EQ(ended, c.closed);
        if (c.closed) {
            EXPECT_GE(monotonic_ms() - opened, c.tunnel_idle_ms - 20);
            EXPECT_EQ(read_now(client), "") << "a tunnel's client has had its answer: no page";
        }
        // Each case parses its own list for a new port, so the list is released before the next
        // one.
        port_list_free(Config.tunnel_ports);
    }
}
