// read_line over real sockets: chunks handed out of the record's input
// buffer as they become complete, end of stream, read errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "conn/conn_list.hpp"
#include "log/stats.hpp"
#include "net/chunk.hpp"
#include "net/listener.hpp"
#include "net/read_line.hpp"
#include "support/records.hpp"
#include "support/sockets.hpp"

namespace {

// Checks read_line against live sockets. Each test writes bytes on peer_, the far end of the
// connection, and takes them back from the record through chunk, which calls read_line once and
// reports both its text and its result. A positive result is a length, CHUNK_WAIT means nothing
// can be handed out yet, 0 is the end of the stream and -1 a read error. The record belongs to the
// core state that SetUp and TearDown reset, while the fixture itself closes peer_.
class ReadLine : public ::testing::Test {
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
        // Tests that reset the connection use this TCP pair instead of the socketpair.
        int ends[2] = {-1, -1};
        EXPECT_TRUE(tcp_pair(ends));
        // The record's end must not block: read_line is asked for chunks before the bytes are
        // there and has to come back with CHUNK_WAIT.
        set_nonblocking(ends[1]);
        peer_ = ends[0];
        return add_conn(SERVER, ends[1]);
    }

    // The ASSERT macros need a function returning void, so this helper can use one where
    // make_tcp_record has to use EXPECT.
    void send_text(const std::string& text)
    {
        ASSERT_TRUE(send_all(peer_, text));
    }

    // Reads one chunk and returns it as a string; *result gets the result.
    static std::string chunk(Conn* rec, long* result, int max = RELAY_CHUNK_MAX,
                             bool partial_ok = false)
    {
        // The buffer is filled with 'X' so that the NUL found after the chunk must have been
        // written by read_line. The extra byte keeps that index inside the buffer even for a
        // result equal to max.
        std::vector<char> buf(static_cast<size_t>(max) + 1, 'X');
        *result = read_line(rec, buf.data(), max, partial_ok);
        // Waiting, end of stream and error all give an empty string, so a test tells them apart by
        // *result.
        if (*result <= 0)
            return "";
        EXPECT_EQ(buf[static_cast<size_t>(*result)], '\0') << "chunk not NUL-terminated";
        return std::string(buf.data(), static_cast<size_t>(*result));
    }

    // -1 means there is nothing to close. A test that closes the peer itself sets this back to -1,
    // or TearDown would close the same number a second time.
    int peer_ = -1;
};

} // namespace

TEST_F(ReadLine, HalfALineWaitsForTheRest)
{
    Conn* rec = make_record();
    long n = 0;
    send_text("GET http://origin/");
    EXPECT_EQ(chunk(rec, &n, REQUEST_LINE_MAX), "");
    EXPECT_EQ(n, CHUNK_WAIT);
    // Asking again with nothing new changes nothing.
    chunk(rec, &n, REQUEST_LINE_MAX);
    EXPECT_EQ(n, CHUNK_WAIT);

    send_text(" HTTP/1.0\r\nHost: x\r\n");
    EXPECT_EQ(chunk(rec, &n, REQUEST_LINE_MAX), "GET http://origin/ HTTP/1.0\r\n");
    // 18 bytes from the first send and 11 from the second, CR and LF included.
    EXPECT_EQ(n, 29);
    EXPECT_EQ(chunk(rec, &n), "Host: x\r\n");
    chunk(rec, &n);
    EXPECT_EQ(n, CHUNK_WAIT);
    EXPECT_FALSE(rec->dead);
}

TEST_F(ReadLine, PartialOkTakesWhatTheSocketHad)
{
    Conn* rec = make_record();
    long n = 0;
    send_text("abc\nde");
    EXPECT_EQ(chunk(rec, &n, RELAY_CHUNK_MAX, true), "abc\n");
    // No LF follows, so only partial_ok lets these two bytes out. The next call gives CHUNK_WAIT
    // and not 0, because the peer is still open.
    EXPECT_EQ(chunk(rec, &n, RELAY_CHUNK_MAX, true), "de");
    chunk(rec, &n, RELAY_CHUNK_MAX, true);
    EXPECT_EQ(n, CHUNK_WAIT);
}

TEST_F(ReadLine, SeveralChunksFromOneArrival)
{
    Conn* rec = make_record();
    long n = 0;
    // The length is given because the text holds NULs, at which the constructor would otherwise
    // stop: 2 + 3 + 4 + 2 + 3 = 14 bytes.
    send_text(std::string("a\nbb\n\0c\0\n\r\nccc", 14));
    EXPECT_EQ(chunk(rec, &n), "a\n");
    EXPECT_EQ(chunk(rec, &n), "bb\n");
    EXPECT_EQ(chunk(rec, &n), std::string("\0c\0\n", 4));
    EXPECT_EQ(n, 4);
    EXPECT_EQ(chunk(rec, &n), "\r\n");
    chunk(rec, &n);
    EXPECT_EQ(n, CHUNK_WAIT);
    // A wait leaves the unfinished line in the input buffer, untouched.
    EXPECT_EQ(std::string(buf_bytes(rec->io.in), buf_size(rec->io.in)), "ccc");
}

TEST_F(ReadLine, EndOfStreamHandsOutTheLastBytesThenZero)
{
    Conn* rec = make_record();
    long n = 0;
    send_text("abc\ndef");
    ASSERT_EQ(shutdown(peer_, SHUT_WR), 0);
    EXPECT_EQ(chunk(rec, &n), "abc\n");
    EXPECT_EQ(n, 4);
    // Without partial_ok the end of the stream still releases a line that has no LF, and only the
    // call after it returns 0.
    EXPECT_EQ(chunk(rec, &n), "def");
    EXPECT_EQ(n, 3);
    chunk(rec, &n);
    EXPECT_EQ(n, 0);
    chunk(rec, &n);
    EXPECT_EQ(n, 0);
}

TEST_F(ReadLine, EndOfStreamAfterAnIncompleteChunkWasAlreadyBuffered)
{
    Conn* rec = make_record();
    long n = 0;
    send_text("abc\ndef");
    EXPECT_EQ(chunk(rec, &n), "abc\n");
    chunk(rec, &n);
    EXPECT_EQ(n, CHUNK_WAIT);
    ASSERT_EQ(shutdown(peer_, SHUT_WR), 0);
    // This call finds no new bytes, only the end of the stream, and must still hand out what an
    // earlier call left waiting.
    EXPECT_EQ(chunk(rec, &n), "def");
    chunk(rec, &n);
    EXPECT_EQ(n, 0);
}

TEST_F(ReadLine, EndOfStreamBeforeAnyByte)
{
    Conn* rec = make_record();
    long n = 0;
    ASSERT_EQ(shutdown(peer_, SHUT_WR), 0);
    // read_line is called directly here because chunk hides the buffer when the result is 0; the
    // terminator is expected even then.
    std::vector<char> buf(RELAY_CHUNK_MAX, 'X');
    n = read_line(rec, buf.data(), RELAY_CHUNK_MAX, false);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(buf[0], '\0');
}

TEST_F(ReadLine, ReadErrorKeepsTheBytesBeforeIt)
{
    Conn* rec = make_tcp_record();
    long n = 0;
    send_text("abc\nxyz\ndef");
    ASSERT_TRUE(wait_readable(rec->fd));
    EXPECT_EQ(chunk(rec, &n), "abc\n");

    reset_close(peer_);
    peer_ = -1;
    // The complete chunk buffered before the reset still comes out, and so
    // does the incomplete one: nothing that arrived is lost.
    EXPECT_EQ(chunk(rec, &n), "xyz\n");
    EXPECT_EQ(n, 4);
    // Without this wait the call could run before the reset is seen and return CHUNK_WAIT instead
    // of the last bytes.
    ASSERT_TRUE(wait_readable(rec->fd));
    EXPECT_EQ(chunk(rec, &n), "def");
    EXPECT_EQ(chunk(rec, &n), "");
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(buf_empty(rec->io.in));
    // The error is lasting: asking again gives -1 again, not 0 or a wait.
    chunk(rec, &n);
    EXPECT_EQ(n, -1);
}

TEST_F(ReadLine, ReadErrorAfterDataAndResetArrivedTogether)
{
    Conn* rec = make_tcp_record();
    long n = 0;
    send_text("abc\ndef");
    ASSERT_TRUE(wait_readable(rec->fd));
    reset_close(peer_);
    peer_ = -1;
    // Let the reset arrive before the first read.
    pollfd p = {rec->fd, POLLIN, 0};
    // poll reports POLLERR and POLLHUP without being asked for them, so POLLIN alone in events is
    // enough.
    for (int i = 0; i < 50 && (p.revents & (POLLERR | POLLHUP)) == 0; i++) {
        p.revents = 0;
        poll(&p, 1, 100);
    }
    EXPECT_EQ(chunk(rec, &n), "abc\n");
    EXPECT_EQ(chunk(rec, &n), "def");
    chunk(rec, &n);
    EXPECT_EQ(n, -1);
    chunk(rec, &n);
    EXPECT_EQ(n, -1);
}

TEST_F(ReadLine, KnownReadErrorEndsTheLastChunk)
{
    // The reset is already noted when the chunks are asked for: the bytes
    // before it are the last chunk, with or without partial_ok.
    Conn* rec = make_tcp_record();
    long n = 0;
    send_text("abc\ndef");
    ASSERT_TRUE(wait_readable(rec->fd));
    // The first fill moves the bytes into the record's buffer; the second, after the reset, meets
    // the error and sets io.error while those bytes are still there.
    fill_input(rec);
    reset_close(peer_);
    peer_ = -1;
    ASSERT_TRUE(wait_readable(rec->fd));
    fill_input(rec);
    ASSERT_TRUE(rec->io.error);
    EXPECT_EQ(chunk(rec, &n, RELAY_CHUNK_MAX, true), "abc\n");
    EXPECT_EQ(chunk(rec, &n, RELAY_CHUNK_MAX, false), "def");
    EXPECT_EQ(chunk(rec, &n, RELAY_CHUNK_MAX, true), "");
    EXPECT_EQ(n, -1);
}

TEST_F(ReadLine, LimitsOverASocket)
{
    struct Case {
        const char* name;
        std::string bytes;
        int max;
        // The results of successive calls, closing with the 0 for end of stream. The 3001 bytes of
        // the first case come as 1459 + 1459 + 83, the last being 82 letters and the LF. In the
        // third case the 8190 letters fill a chunk, so the LF comes alone as a chunk of 1.
        std::vector<long> results;
    };
    const std::vector<Case> cases = {
        {"relay limit", std::string(3000, 'x') + "\n", RELAY_CHUNK_MAX, {1459, 1459, 83, 0}},
        {"request line of 8190", std::string(8189, 'a') + "\n", REQUEST_LINE_MAX, {8190, 0}},
        {"request line of 8191", std::string(8190, 'a') + "\n", REQUEST_LINE_MAX, {8190, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Conn* rec = make_record();
        send_text(c.bytes);
        ASSERT_EQ(shutdown(peer_, SHUT_WR), 0);
        std::string got;
        std::vector<long> results;
        for (size_t i = 0; i < c.results.size(); i++) {
            long n = 0;
            got += chunk(rec, &n, c.max);
            results.push_back(n);
        }
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(got, c.bytes);
        close_conn(rec);
        close(peer_);
        // Each case makes its own pair, so the old number is cleared before the next one or
        // TearDown uses it.
        peer_ = -1;
    }
}

TEST_F(ReadLine, MaxOneReadsNothing)
{
    Conn* rec = make_record();
    send_text("abc\n");
    char buf[1] = {'X'};
    // A max of 1 has room for the NUL only. The 0 does not mean end of stream here, and the line
    // stays available to the next call.
    EXPECT_EQ(read_line(rec, buf, 1, false), 0);
    EXPECT_EQ(buf[0], '\0');
    long n = 0;
    EXPECT_EQ(chunk(rec, &n), "abc\n");
}

// More than the input bound at once, written while chunks are taken:
// the cuts must be those of the whole stream, whatever the reads were.
TEST_F(ReadLine, LongStreamKeepsChunkBoundaries)
{
    std::string stream;
    // The fixed seed gives the same stream on every run. Of 4000 values 40 give an LF and 20 a
    // NUL; the rest give letters, for example r = 86 gives 86 % 26 = 8, an 'i'.
    unsigned int seed = 12345;
    while (stream.size() < 3 * INPUT_BOUND) {
        seed = seed * 1103515245u + 12345u;
        unsigned int r = (seed >> 16) % 4000;
        if (r < 40)
            stream += '\n';
        else if (r < 60)
            stream += '\0';
        else
            stream += static_cast<char>('a' + r % 26);
    }
    std::vector<long> expected;
    for (size_t pos = 0; pos < stream.size();) {
        size_t n = cut_chunk(stream.data() + pos, stream.size() - pos, RELAY_CHUNK_MAX, true);
        // A cut of 0 would leave pos where it is, so this also keeps the loop from running for
        // ever.
        ASSERT_GT(n, 0u);
        expected.push_back(static_cast<long>(n));
        pos += n;
    }
    expected.push_back(0);

    Conn* rec = make_record();
    // One thread both writes and reads, so a blocking send on a full socket would wait for a
    // reader that never gets its turn.
    set_nonblocking(peer_);
    size_t sent = 0;
    bool closed = false;
    std::string got;
    std::vector<long> results;
    // Each pass sends what fits and then asks for one chunk. The guard ends the loop if the final
    // 0 never comes.
    for (int guard = 0; guard < 1000000 && (results.empty() || results.back() != 0); guard++) {
        if (sent < stream.size()) {
            ssize_t w = send(peer_, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
            if (w > 0)
                sent += static_cast<size_t>(w);
        } else if (!closed) {
            ASSERT_EQ(shutdown(peer_, SHUT_WR), 0);
            closed = true;
        }
        long n = 0;
        std::string piece = chunk(rec, &n);
        // How often a wait happens depends on timing, not on the stream, so it is left out of the
        // results compared.
        if (n == CHUNK_WAIT)
            continue;
        ASSERT_GE(n, 0);
        got += piece;
        results.push_back(n);
    }
    EXPECT_EQ(results, expected);
    EXPECT_TRUE(got == stream);
}

// With partial_ok, chunks may end early where the socket ran dry, but each
// stays within the limit, an LF only ever ends one, and no byte is lost.
TEST_F(ReadLine, LongStreamWithPartialChunks)
{
    std::string stream;
    for (int i = 0; stream.size() < 2 * INPUT_BOUND; i++)
        stream +=
            std::string(static_cast<size_t>(i % 3000), static_cast<char>('a' + i % 26)) + "\n";

    Conn* rec = make_record();
    set_nonblocking(peer_);
    size_t sent = 0;
    std::string got;
    long n = CHUNK_WAIT;
    for (int guard = 0; guard < 1000000 && n != 0; guard++) {
        if (sent < stream.size()) {
            // Small sends of at most 5000 bytes let the reader catch up, so that chunks can end
            // where the socket ran dry.
            ssize_t w = send(peer_, stream.data() + sent,
                             std::min<size_t>(stream.size() - sent, 5000), MSG_NOSIGNAL);
            if (w > 0)
                sent += static_cast<size_t>(w);
            // This is reached with all bytes sent just once, since the outer condition is false
            // from then on; no separate flag is needed.
            if (sent == stream.size()) {
                ASSERT_EQ(shutdown(peer_, SHUT_WR), 0);
            }
        }
        std::string piece = chunk(rec, &n, RELAY_CHUNK_MAX, true);
        // A read error is skipped like a wait, but n then does not end at 0 and the check after
        // the loop fails.
        if (n <= 0)
            continue;
        ASSERT_LE(n, 1459);
        size_t lf = piece.find('\n');
        ASSERT_TRUE(lf == std::string::npos || lf + 1 == piece.size()) << "LF inside a chunk";
        got += piece;
    }
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(got == stream);
}
