// The input reader over real sockets: whatever has arrived is handed out,
// then end of stream or a read error, with nothing lost before either.
#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "conn/conn_list.hpp"
#include "net/input.hpp"
#include "net/listener.hpp"
#include "support/records.hpp"
#include "support/sockets.hpp"

namespace {

class Input : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_core_state();
    }
    void TearDown() override
    {
        reset_core_state();
        if (peer_ >= 0)
            close(peer_);
    }

    // A record on one end of a socketpair; peer_ is the other end.
    Conn* make_record()
    {
        return add_socket_record(SERVER, &peer_);
    }

    // A record on the accepted end of a TCP pair.
    Conn* make_tcp_record()
    {
        int ends[2] = {-1, -1};
        EXPECT_TRUE(tcp_pair(ends));
        set_nonblocking(ends[1]);
        peer_ = ends[0];
        return add_conn(SERVER, ends[1]);
    }

    void send_text(const std::string& text)
    {
        ASSERT_TRUE(send_all(peer_, text));
    }

    // Reads the socket when nothing is buffered, as the relay does, and
    // takes all that is buffered; *result gets what buffered_input said.
    static std::string take(Conn* rec, long* result)
    {
        if (buffered_input(rec) == INPUT_WAIT)
            fill_input(rec);
        *result = buffered_input(rec);
        std::string got;
        if (*result > 0) {
            got.assign(buf_bytes(rec->io.in), static_cast<size_t>(*result));
            buf_consume(rec->io.in, static_cast<size_t>(*result));
        }
        settle_input(rec);
        return got;
    }

    int peer_ = -1;
};

} // namespace

TEST_F(Input, WhateverArrivedIsHandedOut)
{
    Conn* rec = make_record();
    long n = 0;
    EXPECT_FALSE(input_ready(rec));
    take(rec, &n);
    EXPECT_EQ(n, INPUT_WAIT);

    // Half a line is not held back, and bytes of any value pass.
    send_text("GET http://origin/");
    EXPECT_EQ(take(rec, &n), "GET http://origin/");
    EXPECT_EQ(n, 18);
    send_text(std::string(" HTTP/1.0\r\n\0x\n", 14));
    fill_input(rec);
    EXPECT_TRUE(input_ready(rec));
    EXPECT_EQ(take(rec, &n), std::string(" HTTP/1.0\r\n\0x\n", 14));
    EXPECT_FALSE(input_ready(rec));
    take(rec, &n);
    EXPECT_EQ(n, INPUT_WAIT);
    EXPECT_FALSE(rec->dead);
}

TEST_F(Input, EndOfStreamHandsOutTheLastBytesThenZero)
{
    Conn* rec = make_record();
    long n = 0;
    send_text("abc\ndef");
    ASSERT_EQ(shutdown(peer_, SHUT_WR), 0);
    EXPECT_EQ(take(rec, &n), "abc\ndef");
    take(rec, &n);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(input_ready(rec));
    take(rec, &n);
    EXPECT_EQ(n, 0);
}

TEST_F(Input, EndOfStreamBeforeAnyByte)
{
    Conn* rec = make_record();
    long n = 0;
    ASSERT_EQ(shutdown(peer_, SHUT_WR), 0);
    EXPECT_EQ(take(rec, &n), "");
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(input_ready(rec));
}

TEST_F(Input, ReadErrorKeepsTheBytesBeforeIt)
{
    Conn* rec = make_tcp_record();
    long n = 0;
    send_text("abc\nxyz");
    ASSERT_TRUE(wait_readable(rec->fd));
    fill_input(rec);
    reset_close(peer_);
    peer_ = -1;
    // The bytes buffered before the reset still come out: nothing that
    // arrived is lost.
    EXPECT_EQ(take(rec, &n), "abc\nxyz");
    ASSERT_TRUE(wait_readable(rec->fd));
    EXPECT_EQ(take(rec, &n), "");
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(input_ready(rec));
    take(rec, &n);
    EXPECT_EQ(n, -1);
}

TEST_F(Input, ReadErrorAfterDataAndResetArrivedTogether)
{
    Conn* rec = make_tcp_record();
    long n = 0;
    send_text("abc\ndef");
    ASSERT_TRUE(wait_readable(rec->fd));
    reset_close(peer_);
    peer_ = -1;
    // Let the reset arrive before the first read.
    pollfd p = {rec->fd, POLLIN, 0};
    for (int i = 0; i < 50 && (p.revents & (POLLERR | POLLHUP)) == 0; i++) {
        p.revents = 0;
        poll(&p, 1, 100);
    }
    EXPECT_EQ(take(rec, &n), "abc\ndef");
    take(rec, &n);
    EXPECT_EQ(n, -1);
    take(rec, &n);
    EXPECT_EQ(n, -1);
}

// More than the input bound, taken only when the buffer is full: a read
// stops at the bound and notes that the socket may hold more, and every
// byte comes out in order.
TEST_F(Input, LongStreamStopsAtTheBoundAndLosesNothing)
{
    std::string stream;
    for (size_t i = 0; stream.size() < 3 * INPUT_BOUND; i++)
        stream += static_cast<char>(i * 7919 % 251);

    Conn* rec = make_record();
    set_nonblocking(peer_);
    size_t sent = 0;
    bool closed = false;
    bool saw_bound = false;
    std::string got;
    long n = INPUT_WAIT;
    for (int guard = 0; guard < 1000000 && n != 0; guard++) {
        if (sent < stream.size()) {
            ssize_t w = send(peer_, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
            if (w > 0)
                sent += static_cast<size_t>(w);
        } else if (!closed) {
            ASSERT_EQ(shutdown(peer_, SHUT_WR), 0);
            closed = true;
        }
        fill_input(rec);
        size_t have = buf_size(rec->io.in);
        ASSERT_LE(have, INPUT_BOUND);
        if (have == INPUT_BOUND) {
            saw_bound = true;
            EXPECT_TRUE(rec->io.more);
            EXPECT_TRUE(input_ready(rec));
        }
        if (have == INPUT_BOUND || closed)
            got += take(rec, &n);
    }
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(saw_bound);
    EXPECT_TRUE(got == stream);
}
