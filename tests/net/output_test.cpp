// Output that never blocks: what the socket does not take waits in the
// record's out buffer, in order, and a vanished peer costs only the bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "conn/conn_list.hpp"
#include "log/stats.hpp"
#include "net/listener.hpp"
#include "net/output.hpp"
#include "support/records.hpp"
#include "support/sockets.hpp"

namespace {

std::string pattern(size_t n, unsigned int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 24);
    }
    return s;
}

class Output : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_core_state();
        rec_ = add_socket_record(SERVER, &peer_);
        ASSERT_NE(rec_, nullptr);
        int small = 4096;
        setsockopt(rec_->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    void TearDown() override
    {
        reset_core_state();
        if (peer_ >= 0)
            close(peer_);
    }

    // Reads from the peer, flushing the record whenever it can, until
    // want bytes have come or the deadline passes.
    std::string drain(size_t want)
    {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {peer_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[65536];
                ssize_t n = read(peer_, buf, sizeof buf);
                if (n <= 0)
                    break;
                got.append(buf, static_cast<size_t>(n));
            }
            flush_out(rec_);
        }
        return got;
    }

    Conn* rec_ = nullptr;
    int peer_ = -1;
};

} // namespace

TEST_F(Output, WhatTheSocketTakesGoesAtOnce)
{
    send_out(rec_, "hello\r\n", 7);
    EXPECT_FALSE(has_output(rec_));
    EXPECT_EQ(recv_at_least(peer_, 7, 2000), "hello\r\n");
    flush_out(rec_); // nothing pending: no effect
    EXPECT_FALSE(has_output(rec_));
}

TEST_F(Output, RestWaitsInOrderUntilFlushed)
{
    const std::string first = pattern(1 << 20, 1);
    const std::string second = pattern(100000, 2);
    send_out(rec_, first.data(), first.size());
    ASSERT_TRUE(has_output(rec_)) << "the socket took a whole megabyte at once";
    EXPECT_GT(buf_size(rec_->io.out), 0u);
    EXPECT_LT(buf_size(rec_->io.out), first.size());

    // Later bytes queue behind the pending ones, even if the socket has
    // room again by now.
    char probe[4096];
    ssize_t some = read(peer_, probe, sizeof probe);
    ASSERT_GT(some, 0);
    size_t pending = buf_size(rec_->io.out);
    send_out(rec_, second.data(), second.size());
    EXPECT_EQ(buf_size(rec_->io.out), pending + second.size());

    std::string got(probe, static_cast<size_t>(some));
    got += drain(first.size() + second.size() - got.size());
    ASSERT_EQ(got.size(), first.size() + second.size());
    EXPECT_TRUE(got == first + second) << "pending output came out of order or changed";
    EXPECT_FALSE(has_output(rec_));
}

// Within a hold a small send waits in the record's buffer, and so holds
// its partner back, until the hold ends; what ends its connection or is
// large goes at once.
TEST_F(Output, HeldSendsLeaveTogetherWhenTheHoldEnds)
{
    int client_end = -1;
    Conn* client = add_socket_record(CLIENT, &client_end);
    ASSERT_NE(client, nullptr);
    rec_->peer = client;
    client->peer = rec_;
    int last_end = -1;
    Conn* last = add_socket_record(CLIENT, &last_end);
    ASSERT_NE(last, nullptr);

    hold_sends(true);
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    send_out(rec_, request.data(), request.size());
    EXPECT_TRUE(has_output(rec_));
    OutPart page = {"HTTP/1.1 404 Not Found\r\n\r\n", 26};
    send_parts(last, &page, 1, SEND_THEN_CLOSE);
    EXPECT_FALSE(has_output(last)) << "a send that ends its connection is not held";
    std::string big = pattern(HELD_SEND_MAX + 1, 7);
    send_out(client, big.data(), big.size());
    EXPECT_GT(recv_at_least(client_end, 1, 2000).size(), 0u) << "a large send is not held";
    pollfd p = {peer_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0) << "a held send has not reached the socket";
    EXPECT_EQ(first_queued(), nullptr);

    hold_sends(false);
    EXPECT_FALSE(has_output(rec_));
    EXPECT_EQ(recv_at_least(peer_, request.size(), 2000), request);
    EXPECT_EQ(first_queued(), client) << "the partner held back by the output goes on";
    close(client_end);
    close(last_end);
}

// A record closed inside the hold writes what it held before its end of
// stream, which waits for the closes' hold.
TEST_F(Output, ARecordClosedInTheHoldStillSendsWhatItHeld)
{
    hold_sends(true);
    hold_closes(true);
    send_out(rec_, "last words", 10);
    close_conn(rec_);
    hold_sends(false);
    EXPECT_EQ(recv_at_least(peer_, 10, 2000), "last words");
    pollfd p = {peer_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0) << "the end of stream waits for the hold";
    hold_closes(false);
    char byte;
    EXPECT_EQ(read(peer_, &byte, 1), 0);
}

TEST_F(Output, DeadRecordTakesNothing)
{
    close_conn(rec_);
    send_out(rec_, "abc", 3);
    EXPECT_FALSE(has_output(rec_));
}

namespace {

// Run in a child with SIGPIPE at its default action; returns the number of
// the first failed check, 0 when all held.
int write_to_vanished_peers()
{
    signal(SIGPIPE, SIG_DFL);

    // A socketpair whose other end is closed: the send fails at once.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 10;
    set_nonblocking(sv[0]);
    Conn* rec = add_conn(SERVER, sv[0]);
    close(sv[1]);
    send_out(rec, "abc", 3);
    if (has_output(rec))
        return 1;

    // Pending output whose reader goes away: flush_out drops it.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 11;
    set_nonblocking(sv[0]);
    Conn* full = add_conn(SERVER, sv[0]);
    std::string big(1 << 20, 'x');
    send_out(full, big.data(), big.size());
    if (!has_output(full))
        return 2;
    close(sv[1]);
    flush_out(full);
    if (has_output(full))
        return 3;
    send_out(full, "more", 4);
    if (has_output(full))
        return 4;

    // TCP: the first write after the peer's close is answered with a
    // reset, the ones after it fail with EPIPE.
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lst, 1) != 0 ||
        getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 12;
    int c = connect_loopback(ntohs(addr.sin_port));
    int a = accept(lst, nullptr, nullptr);
    if (c < 0 || a < 0)
        return 13;
    set_nonblocking(c);
    Conn* tcp = add_conn(SERVER, c);
    close(a);
    for (int i = 0; i < 20; i++) {
        send_out(tcp, "abcdef", 6);
        usleep(10000);
    }
    if (has_output(tcp))
        return 5;
    return 0;
}

} // namespace

TEST(OutputDeathTest, VanishedPeerRaisesNoSigpipe)
{
    EXPECT_EXIT(_exit(write_to_vanished_peers()), ::testing::ExitedWithCode(0), "");
}
