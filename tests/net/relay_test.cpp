// The relay between a client record (IGNORE) and its server record
// (SERVER): bytes pass unchanged both ways, heads or not (what changes in
// heads is the protocol layer's), and the pair ends together.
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
#include "net/input.hpp"
#include "net/listener.hpp"
#include "net/output.hpp"
#include "net/relay.hpp"
#include "support/records.hpp"
#include "support/sockets.hpp"

namespace {

// Each test gets two records linked through peer, and drives the relay by hand in place of the
// event loop: it writes into browser_ or origin_, calls relay_bytes on the record at the other
// end, then reads what came out on the opposite side. Stats, the dead flags and last_activity are
// shared state that the tests check, so core state is reset both before and after a test. The
// records belong to that core state, while the two test descriptors are closed here.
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
        // The cap matters because a call with nothing to read leaves the record alive, so waiting
        // for dead alone would spin forever on an open, idle connection.
        for (int i = 0; i < calls && !rec->dead; i++)
            relay_bytes(rec);
    }

    Conn* client_ = nullptr;
    Conn* server_ = nullptr;
    int browser_ = -1; // the test's end of the client connection
    int origin_ = -1;  // the test's end of the server connection
};

} // namespace

TEST_F(Relay, ServerResponseReachesTheClientUnchanged)
{
    const std::string response =
        "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-A: b\r\n\r\n" + std::string(3000, 'b');
    ASSERT_TRUE(send_all(origin_, response));
    // The end of stream is queued right behind the data, so the relay has to deliver the bytes
    // before it closes the pair.
    close(origin_);
    // Keeps TearDown from closing the same number again, which could by then belong to another
    // descriptor.
    origin_ = -1;
    pump(server_);
    EXPECT_TRUE(server_->dead);
    EXPECT_TRUE(client_->dead) << "end of stream from the server did not close the client";
    EXPECT_EQ(recv_all(browser_, 2000), response);
    // The expected count is twice the length: a 53-byte head plus 3000 bytes of body is 3053,
    // giving 6106.
    EXPECT_EQ(Stats.bytes, 2 * response.size());
    EXPECT_EQ(Stats.requests, 0u);
}

TEST_F(Relay, ResponseArrivingInPieces)
{
    const std::string response = "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n" + std::string(5000, 'q') +
                                 "\nline\r\n" + std::string(100, 'z');
    const std::string want = response;
    // Offsets into a 5137-byte response whose head ends at 30. 5 falls inside the status line, 17
    // just after its CRLF, 18 one byte into the next header, 40 inside the body, 5031 just after
    // the lone newline, and 5036 between the final CR and LF.
    const size_t cuts[] = {5, 17, 18, 40, 1500, 2999, 4000, 5031, 5036};
    size_t from = 0;
    std::string got;
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ASSERT_TRUE(send_all(origin_, response.substr(from, cut - from)));
        from = cut;
        pump(server_, 3);
        got += read_now(browser_);
        // Whatever has arrived goes on at once, inside a line or not.
        EXPECT_EQ(got, want.substr(0, cut));
    }
    ASSERT_TRUE(send_all(origin_, response.substr(from)));
    // Only the sending side is shut, so the relay sees end of stream while origin_ stays a valid
    // descriptor for TearDown.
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
    // 12 rounds of 256 values make 3072 bytes, NUL, CR and LF among them, so code that treats the
    // data as a C string or as lines would show up.
    for (int round = 0; round < 12; round++)
        for (int b = 0; b < 256; b++)
            body += static_cast<char>(b);
    ASSERT_TRUE(send_all(origin_, body));
    pump(server_, 5);
    EXPECT_FALSE(client_->dead);
    // The connection is still open, so the read is bounded by a byte count and not by end of
    // stream. Comparing inside EXPECT_TRUE keeps a failure from printing the binary data.
    EXPECT_TRUE(recv_at_least(browser_, body.size(), 2000) == body);
    EXPECT_EQ(Stats.bytes, 2 * body.size());

    // Upstream, past the head, too.
    ASSERT_TRUE(send_all(browser_, "\r\n" + body));
    pump(client_, 5);
    const std::string upstream = "\r\n" + body;
    EXPECT_TRUE(recv_at_least(origin_, upstream.size(), 2000) == upstream);
    // The counter carries on from the first direction: 2 * 3072 down plus 2 * 3074 up is 12292,
    // the 4 coming from the extra CRLF counted twice.
    EXPECT_EQ(Stats.bytes, 4 * body.size() + 4);
}

TEST_F(Relay, EveryChunkRefreshesBothRecords)
{
    for (bool upstream : {false, true}) {
        SCOPED_TRACE(upstream ? "client to server" : "server to client");
        // The two stamps start out different, so they can be equal afterwards only if the call
        // wrote to at least one of them; the bound below rules out copying an old stamp across.
        client_->last_activity = 1000;
        server_->last_activity = 2000;
        long before = monotonic_ms();
        ASSERT_TRUE(send_all(upstream ? browser_ : origin_, "abc\r\n"));
        relay_bytes(upstream ? client_ : server_);
        EXPECT_EQ(client_->last_activity, server_->last_activity);
        EXPECT_GE(server_->last_activity, before);
    }
}

TEST_F(Relay, NothingWaitingChangesNothing)
{
    client_->last_activity = 1000;
    server_->last_activity = 2000;
    // An empty socket must not be taken for end of stream, nor count as activity, or an idle pair
    // would never look idle.
    relay_bytes(server_);
    relay_bytes(client_);
    EXPECT_FALSE(server_->dead);
    EXPECT_FALSE(client_->dead);
    EXPECT_EQ(client_->last_activity, 1000);
    EXPECT_EQ(server_->last_activity, 2000);
    EXPECT_EQ(Stats.bytes, 0u);
}

TEST_F(Relay, ClientEndingFirstClosesBoth)
{
    // A half close is enough: the relay does not keep the other direction open for a client that
    // has finished sending.
    ASSERT_EQ(shutdown(browser_, SHUT_WR), 0);
    relay_bytes(client_);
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
    // The record's own descriptor is closed before it is overwritten, as nothing would refer to it
    // afterwards. origin_ is still the far end of that old connection and is left to TearDown.
    close(server_->fd);
    server_->fd = near;

    ASSERT_TRUE(send_all(far, "HTTP/1.0 200 OK\r\npartial"));
    reset_close(far);
    // Waits up to five seconds for the data or the reset to arrive, since poll reports errors and
    // hangups even when only POLLIN is asked for.
    pollfd p = {near, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0);
    pump(server_);
    EXPECT_TRUE(server_->dead);
    EXPECT_TRUE(client_->dead);
    std::string got = recv_all(browser_, 2000);
    // Only the 17 bytes of the status line are required; the test accepts losing the unfinished
    // line after it.
    EXPECT_EQ(got.substr(0, 17), "HTTP/1.0 200 OK\r\n");
}

TEST_F(Relay, ClosedPeerEndsTheSurvivor)
{
    // With the client gone the waiting bytes have nowhere to go, and a single call on the server
    // record must end it.
    close_conn(client_);
    ASSERT_TRUE(send_all(origin_, "late\r\n"));
    relay_bytes(server_);
    EXPECT_TRUE(server_->dead);
}

TEST_F(Relay, LargeUploadPassesWhole)
{
    // More than one call's budget, behind a head, with the origin reading.
    std::string body;
    // Running numbers make a lost, repeated or swapped chunk visible, and a CRLF after each
    // multiple of 7 mixes line ends with commas.
    for (int i = 0; body.size() < 200000; i++)
        body += std::to_string(i) + (i % 7 == 0 ? "\r\n" : ",");
    const std::string head =
        "Host: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string expected = head + body;
    // One thread plays browser, relay and origin, so a blocking send on full buffers would stop
    // the loop that has to drain them.
    set_nonblocking(browser_);
    const std::string all = head + body;
    size_t sent = 0;
    std::string got;
    // The round limit turns a stalled relay into a failed size check instead of a hang.
    for (int i = 0; i < 100000 && got.size() < expected.size(); i++) {
        if (sent < all.size()) {
            // A short write advances sent by what was taken; a full buffer returns -1 and the same
            // bytes are offered again next round.
            ssize_t w = send(browser_, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
            if (w > 0)
                sent += static_cast<size_t>(w);
        }
        // As the event loop does: the peer's pending output first.
        flush_out(server_);
        // The client is read only when the server record has no output left, so a slow origin
        // holds back the upload instead of letting the queue grow.
        if (!has_output(server_))
            relay_bytes(client_);
        got += read_now(origin_);
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(Stats.bytes, 2 * all.size());
}
