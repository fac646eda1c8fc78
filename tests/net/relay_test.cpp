// The relay between a client record (IGNORE) and its server record
// (SERVER): bytes pass unchanged but for the head rule, the pair ends
// together, and each end is told "Connection: close" just before the end
// of the head it receives.
#include <gtest/gtest.h>

#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "conn/conn_list.hpp"
#include "log/clock.hpp"
#include "log/stats.hpp"
#include "net/listener.hpp"
#include "net/output.hpp"
#include "http/forward.hpp"
#include "net/relay.hpp"
#include "support/records.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"

namespace {

class Relay : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_core_state();
        client_ = add_socket_record(IGNORE, &browser_);
        ASSERT_NE(client_, nullptr);
        server_ = add_socket_record(SERVER, &origin_);
        ASSERT_NE(server_, nullptr);
        client_->peer = server_;
        server_->peer = client_;
        client_->type = IGNORE;
        start_http_pair(client_, server_, true);
    }
    void TearDown() override
    {
        reset_core_state();
        close(browser_);
        close(origin_);
    }

    // Serves rec until it has nothing more to move or is closed.
    static void pump(Conn* rec, int calls = 20)
    {
        for (int i = 0; i < calls && !rec->dead; i++)
            relay_chunk(rec);
    }

    Conn* client_ = nullptr;
    Conn* server_ = nullptr;
    int browser_ = -1; // the test's end of the client connection
    int origin_ = -1;  // the test's end of the server connection
};

} // namespace

TEST_F(Relay, ServerResponseReachesTheClientWithOnlyTheCloseLineAdded)
{
    const std::string response = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-A: b\r\n\r\n" +
                                 std::string(3000, 'b');
    ASSERT_TRUE(send_all(origin_, response));
    close(origin_);
    origin_ = -1;
    pump(server_);
    EXPECT_TRUE(server_->dead);
    EXPECT_TRUE(client_->dead) << "end of stream from the server did not close the client";
    EXPECT_EQ(recv_all(browser_, 2000), relayed(response));
    EXPECT_EQ(Stats.bytes, 2 * response.size()) << "the added line is not relayed traffic";
    EXPECT_EQ(Stats.requests, 0u);
}

TEST_F(Relay, ResponseArrivingInPieces)
{
    const std::string response = "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n" + std::string(5000, 'q') +
                                 "\nline\r\n" + std::string(100, 'z');
    const std::string want = relayed(response);
    const size_t head_end = response.find("\r\n\r\n") + 4;
    const size_t cuts[] = {5, 17, 18, 40, 1500, 2999, 4000, 5031, 5036};
    size_t from = 0;
    std::string got;
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ASSERT_TRUE(send_all(origin_, response.substr(from, cut - from)));
        from = cut;
        pump(server_, 3);
        got += read_now(browser_);
        // Inside the head a line waits for its LF; past it, whatever has
        // arrived goes on at once.
        size_t passed = cut < head_end ? response.rfind('\n', cut - 1) + 1 : cut + CLOSE_LINE.size();
        EXPECT_EQ(got, want.substr(0, passed));
    }
    ASSERT_TRUE(send_all(origin_, response.substr(from)));
    ASSERT_EQ(shutdown(origin_, SHUT_WR), 0);
    pump(server_);
    EXPECT_TRUE(client_->dead);
    got += recv_all(browser_, 2000);
    EXPECT_EQ(got, want);
    EXPECT_EQ(Stats.bytes, 2 * response.size());
}

TEST_F(Relay, EveryByteValuePasses)
{
    std::string body;
    for (int round = 0; round < 12; round++)
        for (int b = 0; b < 256; b++)
            body += static_cast<char>(b);
    ASSERT_TRUE(send_all(origin_, body));
    pump(server_, 5);
    EXPECT_FALSE(client_->dead);
    EXPECT_TRUE(recv_at_least(browser_, body.size(), 2000) == body);
    EXPECT_EQ(Stats.bytes, 2 * body.size());

    // Upstream, past the head, too.
    ASSERT_TRUE(send_all(browser_, "\r\n" + body));
    pump(client_, 5);
    const std::string upstream = std::string(CONNECTION_CLOSE) + "\r\n" + body;
    EXPECT_TRUE(recv_at_least(origin_, upstream.size(), 2000) == upstream);
    EXPECT_EQ(Stats.bytes, 4 * body.size() + 4);
}

TEST_F(Relay, EveryChunkRefreshesBothRecords)
{
    for (bool upstream : {false, true}) {
        SCOPED_TRACE(upstream ? "client to server" : "server to client");
        client_->last_activity = 1000;
        server_->last_activity = 2000;
        long before = monotonic_ms();
        ASSERT_TRUE(send_all(upstream ? browser_ : origin_, "abc\r\n"));
        relay_chunk(upstream ? client_ : server_);
        EXPECT_EQ(client_->last_activity, server_->last_activity);
        EXPECT_GE(server_->last_activity, before);
    }
}

TEST_F(Relay, NothingWaitingChangesNothing)
{
    client_->last_activity = 1000;
    server_->last_activity = 2000;
    relay_chunk(server_);
    relay_chunk(client_);
    EXPECT_FALSE(server_->dead);
    EXPECT_FALSE(client_->dead);
    EXPECT_EQ(client_->last_activity, 1000);
    EXPECT_EQ(server_->last_activity, 2000);
    EXPECT_EQ(Stats.bytes, 0u);
}

TEST_F(Relay, ClientEndingFirstClosesBoth)
{
    ASSERT_EQ(shutdown(browser_, SHUT_WR), 0);
    relay_chunk(client_);
    EXPECT_TRUE(client_->dead);
    EXPECT_TRUE(server_->dead) << "the server connection stays open";
    EXPECT_EQ(recv_all(origin_, 2000), "");
    EXPECT_EQ(Stats.bytes, 0u);
}

TEST_F(Relay, ReadErrorClosesBoth)
{
    // Replace the server connection with a TCP pair that the origin resets.
    int ends[2];
    ASSERT_TRUE(tcp_pair(ends));
    int far = ends[0];
    int near = ends[1];
    set_nonblocking(near);
    close(server_->fd);
    server_->fd = near;

    ASSERT_TRUE(send_all(far, "HTTP/1.0 200 OK\r\npartial"));
    reset_close(far);
    pollfd p = {near, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0);
    pump(server_);
    EXPECT_TRUE(server_->dead);
    EXPECT_TRUE(client_->dead);
    std::string got = recv_all(browser_, 2000);
    EXPECT_EQ(got.substr(0, 17), "HTTP/1.0 200 OK\r\n");
}

TEST_F(Relay, ClosedPeerEndsTheSurvivor)
{
    close_conn(client_);
    ASSERT_TRUE(send_all(origin_, "late\r\n"));
    relay_chunk(server_);
    EXPECT_TRUE(server_->dead);
}

namespace {

struct HeadCase {
    const char* name;
    bool line_start; // the request line ended in LF
    std::vector<std::string> pieces; // sent one after another, relayed between
    bool end_stream;                 // the client closes after the last piece
    std::string expected;            // what the origin receives
};

} // namespace

TEST_F(Relay, ConnectionCloseBeforeTheEndOfTheHead)
{
    const std::string cl = "Connection: close\r\n";
    const std::string long_value(1459 - 3, 'v'); // "X: " + value is one full chunk
    const std::vector<HeadCase> cases = {
        {"plain head", true, {"Host: a\r\nAccept: */*\r\n\r\n"}, false,
         "Host: a\r\nAccept: */*\r\n" + cl + "\r\n"},
        {"keep-alive line dropped, close in its stead", true,
         {"Host: a\r\nConnection: keep-alive\r\n\r\n"}, false, "Host: a\r\n" + cl + "\r\n"},
        {"bare LF lines", true, {"Host: a\n\n"}, false, "Host: a\n" + cl + "\n"},
        {"empty line right after the request line", true, {"\r\n"}, false, cl + "\r\n"},
        {"POST body untouched", true,
         {"Host: a\r\nContent-Length: 16\r\n\r\nab\r\n\r\ncd\n\nef\r\n\r\n"}, false,
         "Host: a\r\nContent-Length: 16\r\n" + cl + "\r\nab\r\n\r\ncd\n\nef\r\n\r\n"},
        {"body in later pieces", true,
         {"Host: a\r\n\r\n", "\r\n", "x\r\n\r\n", "\n"}, false,
         "Host: a\r\n" + cl + "\r\n\r\nx\r\n\r\n\n"},
        {"empty line split across arrivals", true,
         {"Host: a\r\n", "\r", "\nbody"}, false, "Host: a\r\n" + cl + "\r\nbody"},
        {"header line split across arrivals", true,
         {"Ho", "st: a\r", "\n", "\r\n"}, false, "Host: a\r\n" + cl + "\r\n"},
        {"CR LF just past a full chunk", true,
         {"X: " + long_value + "\r\n\r\n"}, false, "X: " + long_value + "\r\n" + cl + "\r\n"},
        {"LF just past a full chunk", true,
         {"X: " + long_value.substr(1) + "\r\n\r\n"}, false,
         "X: " + long_value.substr(1) + "\r\n" + cl + "\r\n"},
        {"full chunk then CR LF in a later arrival", true,
         {"X: " + long_value, "\r\n", "\r\n"}, false, "X: " + long_value + "\r\n" + cl + "\r\n"},
        {"request line cut before its end", false, {"rest HTTP/1.0\r\n\r\n"}, false,
         "rest HTTP/1.0\r\n" + cl + "\r\n"},
        {"request line cut just before its CR LF", false, {"\r\n\r\n"}, false,
         "\r\n" + cl + "\r\n"},
        {"head that never ends", true, {"Host: a\r\nX: b\r\n"}, false,
         "Host: a\r\nX: b\r\n"},
        {"head cut off by the end of stream", true, {"Host: a\r\nX: par"}, true,
         "Host: a\r\nX: par"},
        {"head already done", true, {"\r\n", "a\r\n\r\n"}, false, cl + "\r\n" + "a\r\n\r\n"},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        start_http_pair(client_, server_, c.line_start);
        size_t total = 0;
        for (const std::string& piece : c.pieces) {
            ASSERT_TRUE(send_all(browser_, piece));
            total += piece.size();
            pump(client_, 3);
        }
        if (c.end_stream) {
            ASSERT_EQ(shutdown(browser_, SHUT_WR), 0);
            pump(client_);
            EXPECT_TRUE(client_->dead);
            EXPECT_TRUE(server_->dead);
            EXPECT_EQ(recv_all(origin_, 2000), c.expected);
        } else {
            EXPECT_FALSE(client_->dead);
            std::string got = recv_at_least(origin_, c.expected.size(), 2000);
            got += read_now(origin_);
            EXPECT_EQ(got, c.expected);
        }
        // The inserted line is the proxy's own, not relayed traffic.
        EXPECT_EQ(Stats.bytes, 2 * total);
    }
}

TEST_F(Relay, EachDirectionGetsTheCloseLineOnce)
{
    // Only the head's empty line gets it, not the empty lines of the body.
    const std::string response = "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody\r\n\r\n";
    ASSERT_TRUE(send_all(origin_, response));
    pump(server_, 3);
    std::string got = recv_at_least(browser_, relayed(response).size(), 2000);
    got += read_now(browser_);
    EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nA: b\r\nConnection: close\r\n\r\nbody\r\n\r\n");

    // The client's head, which comes after the answer, still gets its own.
    ASSERT_TRUE(send_all(browser_, "Host: a\r\n\r\n"));
    pump(client_, 3);
    got = recv_at_least(origin_, 30, 2000);
    got += read_now(origin_);
    EXPECT_EQ(got, "Host: a\r\nConnection: close\r\n\r\n");
}

TEST_F(Relay, LargeUploadPassesWhole)
{
    // More than one call's budget, behind a head, with the origin reading.
    std::string body;
    for (int i = 0; body.size() < 200000; i++)
        body += std::to_string(i) + (i % 7 == 0 ? "\r\n" : ",");
    const std::string head = "Host: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string expected = "Host: a\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
    set_nonblocking(browser_);
    const std::string all = head + body;
    size_t sent = 0;
    std::string got;
    for (int i = 0; i < 100000 && got.size() < expected.size(); i++) {
        if (sent < all.size()) {
            ssize_t w = send(browser_, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
            if (w > 0)
                sent += static_cast<size_t>(w);
        }
        // As the event loop does: the peer's pending output first.
        flush_out(server_);
        if (!has_output(server_))
            relay_chunk(client_);
        got += read_now(origin_);
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(Stats.bytes, 2 * all.size());
}
