// loop_iteration driven directly over a loopback listener and socket
// pairs: the housekeeping period, the load gate, and the order in which
// ready records are served.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "app/config.hpp"
#include "app/event_loop.hpp"
#include "app/readiness.hpp"
#include "conn/conn_list.hpp"
#include "http/forward.hpp"
#include "http/pages.hpp"
#include "log/stats.hpp"
#include "net/listener.hpp"
#include "net/resolver.hpp"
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
        saved_config_ = Config;
        Config.clients = NetworkList{};
        default_client_networks(Config.clients);
        quit_requested = 0;
        port_ = free_port();
        ASSERT_EQ(open_listener(port_), 0);
        ASSERT_EQ(open_loop(-1, -1), LOOP_READY);
        Stats = StatsRecord{};
    }
    void TearDown() override
    {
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
        client->peer = server;
        server->peer = client;
        start_http_pair(client, server, true);
        EXPECT_EQ(watch_record(client), 0);
        return client;
    }

    int port_ = -1;
    std::vector<int> ends_;
    ConfigRecord saved_config_ = {};
};

} // namespace

TEST_F(EventLoop, HousekeepingRunsOnEveryHundredthPass)
{
    Conn* closed = add(CLIENT);
    close_conn(closed);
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

TEST_F(EventLoop, LoadGateRefusesAtAndAboveTheThreshold)
{
    struct Case {
        const char* name;
        float max_load;
        float load;
        bool admitted;
    };
    const Case cases[] = {
        {"gate off", 0.0f, 50.0f, true},
        {"just below", 1.0f, 0.99f, true},
        {"at the threshold", 1.0f, 1.0f, false},
        {"just above", 1.0f, 1.01f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_gate_admits(c.max_load, c.load), c.admitted);

        empty_conn_list();
        Stats = StatsRecord{};
        Config.max_load = c.max_load;
        Stats.load_average = c.load;
        int client = connect_loopback(port_);
        ASSERT_GE(client, 0);
        for (int i = 0; i < 50 && Stats.listens == 0; i++)
            loop_iteration(100);
        EXPECT_EQ(Stats.listens, 1u);
        if (c.admitted) {
            EXPECT_EQ(Stats.refused, 0u);
            ASSERT_NE(conn_list.next, nullptr) << "no record for the admitted client";
            EXPECT_EQ(conn_list.next->type, CLIENT);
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
    for (int& end : ends)
        add_forwarded(sink[0], &end);

    // The order in which the bytes arrive (and the readiness set reports
    // them) must not matter.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
    for (const auto& order : orders) {
        for (int i : order)
            ASSERT_TRUE(send_all(ends[i], std::to_string(i) + "\n"));
        loop_iteration(100);
        EXPECT_EQ(recv_at_least(sink[1], 6, 2000), "0\n1\n2\n");
    }
}
