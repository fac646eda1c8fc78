// Bulk streams through the event loop over TCP loopback pairs: once a
// stream is bulk it passes through the destination's pipe, and every byte
// still arrives in order, counts as a copied byte would, waits for a slow
// reader without the source being read, and ends (cleanly or with a
// reset) only after the pipe has been emptied.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <linux/sockios.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "app/config.hpp"
#include "app/event_loop.hpp"
#include "app/readiness.hpp"
#include "conn/conn_list.hpp"
#include "log/stats.hpp"
#include "net/input.hpp"
#include "net/listener.hpp"
#include "net/output.hpp"
#include "net/relay.hpp"
#include "support/process.hpp"
#include "support/records.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

constexpr size_t MIB = 1024 * 1024;

uint64_t fnv1a(uint64_t h, const char* bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        h ^= static_cast<unsigned char>(bytes[i]);
        h *= 1099511628211ull;
    }
    return h;
}

constexpr uint64_t FNV_START = 14695981039346656037ull;

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

// What a reader thread took from its socket: the bytes' count and hash,
// and how the stream ended (0 for an end of stream, the errno of a failed
// read, -1 when the time ran out).
// The reader stops once it has pause_at bytes, until go is set; progress
// is its count so far, for the test to watch.
struct Received {
    size_t n = 0;
    uint64_t hash = FNV_START;
    int end = -1;
    size_t pause_at = SIZE_MAX;
    std::atomic<bool> go{true};
    std::atomic<size_t> progress{0};
};

void read_stream(int fd, Received* got, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string chunk(256 * 1024, '\0');
    for (;;) {
        if (got->n >= got->pause_at && !got->go.load())
            wait_until([got] { return got->go.load(); }, ms_left(deadline));
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) <= 0)
            return;
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            got->hash = fnv1a(got->hash, chunk.data(), static_cast<size_t>(n));
            got->n += static_cast<size_t>(n);
            got->progress.store(got->n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        got->end = n == 0 ? 0 : errno;
        return;
    }
}

// How the sending end finishes once everything it wrote is in the proxy's
// hands.
enum class Ending {
    SHUTDOWN,
    RESET
};

class Splice : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_core_state();
        // As the server does from its start: a splice into a vanished
        // socket must not end the process.
        saved_pipe_ = signal(SIGPIPE, SIG_IGN);
        quit_requested = 0;
        ASSERT_EQ(open_listener(free_port()), 0);
        ASSERT_EQ(open_loop(-1, -1), LOOP_READY);
        int a[2];
        int b[2];
        ASSERT_TRUE(tcp_pair(a));
        ASSERT_TRUE(tcp_pair(b));
        browser_ = a[0];
        origin_ = b[0];
        set_nonblocking(a[1]);
        set_nonblocking(b[1]);
        client_ = add_conn(IGNORE, a[1]);
        server_ = add_conn(SERVER, b[1]);
        set_role(client_, &RELAYING_CLIENT);
        set_role(server_, &RELAYING_ORIGIN);
        client_->peer = server_;
        server_->peer = client_;
        ASSERT_EQ(watch_record(client_), 0);
        ASSERT_EQ(watch_record(server_), 0);
        // The test's writers block; they must not outlive a stuck relay.
        timeval limit = {20, 0};
        for (int fd : {browser_, origin_})
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        fds_before_ = count_open_fds();
        saw_pipe_ = false;
        saw_end_behind_pipe_ = false;
    }
    void TearDown() override
    {
        if (sender_.joinable())
            sender_.join();
        if (reader_.joinable())
            reader_.join();
        reset_core_state();
        for (int fd : {browser_, origin_})
            if (fd >= 0)
                close(fd);
        signal(SIGPIPE, saved_pipe_);
    }

    // Writes bytes to fd on a thread of its own, then ends the stream.
    void start_sender(int* fd, std::string bytes, Ending ending)
    {
        sender_ = std::thread([fd, bytes = std::move(bytes), ending] {
            if (!send_all(*fd, bytes))
                return;
            if (ending == Ending::SHUTDOWN) {
                shutdown(*fd, SHUT_WR);
                return;
            }
            // A reset throws away what the proxy has not acknowledged.
            wait_acknowledged(*fd, 20000);
            reset_close(*fd);
            *fd = -1;
        });
    }

    void start_reader(int fd, Received* got)
    {
        reader_ = std::thread([fd, got] { read_stream(fd, got, 30000); });
    }

    // One pass of the loop.  A record that is closed now is freed by a
    // later pass's garbage collection, so the fixture lets go of it here.
    void iterate(int max_wait_ms)
    {
        loop_iteration(max_wait_ms);
        saw_pipe_ = saw_pipe_ || (client_ != nullptr && !client_->dead && client_->io.has_pipe) ||
                    (server_ != nullptr && !server_->dead && server_->io.has_pipe);
        // The origin's end (a FIN or a reset) has been reported while
        // bytes before it still wait in the pipe.
        saw_end_behind_pipe_ =
            saw_end_behind_pipe_ ||
            (server_ != nullptr && !server_->dead && (server_->io.fin || server_->io.hup) &&
             client_ != nullptr && !client_->dead && client_->io.piped > 0);
        if (client_ != nullptr && client_->dead)
            client_ = nullptr;
        if (server_ != nullptr && server_->dead)
            server_ = nullptr;
    }

    // Runs the loop until pred holds or timeout_ms have passed, noting
    // whether the destination ever held a pipe.
    template <typename Pred>
    bool run_until(Pred pred, int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (ms_left(deadline) == 0)
                return false;
            iterate(10);
        }
        return true;
    }

    bool both_closed() const
    {
        return client_ == nullptr && server_ == nullptr;
    }

    Conn* client_ = nullptr;
    Conn* server_ = nullptr;
    int browser_ = -1; // the test's end of the client connection
    int origin_ = -1;  // the test's end of the server connection
    int fds_before_ = 0;
    bool saw_pipe_ = false;
    bool saw_end_behind_pipe_ = false;
    std::thread sender_;
    std::thread reader_;
    void (*saved_pipe_)(int) = SIG_DFL;
};

const std::string RESPONSE_HEAD =
    "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";

} // namespace

TEST_F(Splice, BulkBodyArrivesWholeEitherWay)
{
    const std::string body = random_bytes(16 * MIB, 17);
    struct Case {
        const char* name;
        bool upstream;
    };
    for (const Case& c : {Case{"origin to client", false}, Case{"client to origin", true}}) {
        SCOPED_TRACE(c.name);
        if (c.upstream) {
            // A fresh pair: the first case closed this one.
            TearDown();
            SetUp();
        }
        // The relay passes every byte unchanged, heads included: what
        // changes in them is the protocol layer's business.
        const std::string sent = c.upstream ? "\r\n" + body : RESPONSE_HEAD + body;
        const std::string want = sent;
        Received got;
        start_sender(c.upstream ? &browser_ : &origin_, sent, Ending::SHUTDOWN);
        start_reader(c.upstream ? origin_ : browser_, &got);
        EXPECT_TRUE(run_until([&] { return both_closed(); }, 30000));
        reader_.join();
        sender_.join();
        EXPECT_TRUE(saw_pipe_) << "the body never went through a pipe";
        EXPECT_EQ(got.end, 0);
        EXPECT_EQ(got.n, want.size());
        EXPECT_EQ(got.hash, fnv1a(FNV_START, want.data(), want.size())) << "bytes differ";
        EXPECT_EQ(Stats.bytes, 2 * sent.size());
        EXPECT_EQ(count_open_fds(), fds_before_ - 2) << "the pipe or a socket was left open";
    }
}

TEST_F(Splice, SlowReaderHoldsTheSourceThenGetsEverything)
{
    struct Case {
        const char* name;
        Ending ending;
        int reader_end;
    };
    const Case cases[] = {
        {"end of stream", Ending::SHUTDOWN, 0},
        {"reset", Ending::RESET, ECONNRESET},
    };
    // The origin is written here, between passes of the loop, as far as
    // its socket takes the bytes, so that its end can come while the
    // proxy is held up.
    const std::string data = RESPONSE_HEAD + random_bytes(32 * MIB, 29);
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        set_nonblocking(origin_);
        size_t sent = 0;
        auto step = [&] {
            while (sent < data.size()) {
                ssize_t n = send(origin_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            iterate(10);
        };
        // The reader takes the first part, so that the stream shows itself
        // bulk, and then stops.
        Received got;
        got.pause_at = 4 * MIB;
        got.go = false;
        start_reader(browser_, &got);
        ASSERT_TRUE(run_until(
            [&] {
                step();
                return got.progress.load() >= got.pause_at;
            },
            10000));
        ASSERT_TRUE(saw_pipe_) << "the body never went through a pipe";

        // Now nobody reads: the client's socket fills, the rest waits in
        // the pipe, and the origin's socket is not read meanwhile.  The
        // socket buffers may still grow for a while; wait until nothing
        // moves.
        uint64_t last = 0;
        int still = 0;
        ASSERT_TRUE(run_until(
            [&] {
                step();
                still = Stats.bytes == last ? still + 1 : 0;
                last = Stats.bytes;
                return client_ != nullptr && client_->io.piped > 0 && still >= 20;
            },
            10000))
            << "the pipe never held bytes while the reader stalled";
        ASSERT_LT(sent, data.size()) << "the origin's socket took everything";
        int waiting = 0;
        ASSERT_NE(server_, nullptr) << "the origin's record was closed";
        ASSERT_EQ(ioctl(server_->fd, FIONREAD, &waiting), 0);
        EXPECT_GT(waiting, 0) << "nothing left waiting at the source";

        // The origin ends while the pipe is full.  A reset throws away
        // what the proxy has not acknowledged.
        size_t want = sent;
        if (c.ending == Ending::SHUTDOWN) {
            ASSERT_EQ(shutdown(origin_, SHUT_WR), 0);
        } else {
            int unacked = 0;
            ASSERT_EQ(ioctl(origin_, SIOCOUTQ, &unacked), 0);
            want -= static_cast<size_t>(unacked);
            reset_close(origin_);
            origin_ = -1;
        }
        // What the proxy holds itself stays within the pipe however long
        // the reader stalls, and the end waits behind it.  (The kernel may
        // still open the client's window a little now and then.)
        run_until([] { return false; }, 200);
        ASSERT_NE(client_, nullptr) << "the client was closed before its bytes had gone";
        EXPECT_TRUE(buf_empty(client_->io.out)) << "bytes copied behind the pipe";
        EXPECT_GT(client_->io.piped, 0u);
        EXPECT_LE(client_->io.piped, PIPE_SIZE);
        if (c.ending == Ending::RESET) {
            EXPECT_TRUE(saw_end_behind_pipe_) << "the reset was not seen while the pipe held bytes";
        }

        got.go = true;
        EXPECT_TRUE(run_until([&] { return both_closed(); }, 30000));
        reader_.join();
        // The client gets every byte that reached the proxy, unchanged.
        std::string expected = data.substr(0, want);
        EXPECT_EQ(got.end, c.reader_end);
        EXPECT_EQ(got.n, expected.size());
        EXPECT_EQ(got.hash, fnv1a(FNV_START, expected.data(), expected.size())) << "bytes differ";
        EXPECT_EQ(Stats.bytes, 2 * want);
    }
}

// A bulk stream whose source has gone quiet, its bytes all delivered,
// gives its pipe back once it has been kept a moment: an idle pair holds no pipe, so a proxy full of idle
// downloads does not hold two descriptors more for each.  The next bytes
// open one again.
TEST_F(Splice, IdlePairHoldsNoPipe)
{
    const std::string first = RESPONSE_HEAD + random_bytes(2 * MIB, 31);
    const std::string second = random_bytes(2 * MIB, 37);
    set_nonblocking(origin_);
    size_t sent = 0;
    const std::string data = first + second;
    auto step = [&](size_t upto) {
        while (sent < upto) {
            ssize_t n = send(origin_, data.data() + sent, upto - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        iterate(10);
    };
    Received got;
    start_reader(browser_, &got);
    const size_t want_first = first.size();
    ASSERT_TRUE(run_until(
        [&] {
            step(first.size());
            return got.progress.load() >= want_first;
        },
        10000));
    ASSERT_TRUE(saw_pipe_) << "the body never went through a pipe";

    // Nothing more comes: quiet passes for a little longer than a pipe is
    // kept, and neither end holds a pipe.
    run_until([] { return false; }, static_cast<int>(PIPE_KEEP_MS) + 200);
    ASSERT_NE(client_, nullptr);
    ASSERT_NE(server_, nullptr);
    EXPECT_FALSE(client_->io.has_pipe) << "the client kept its pipe while idle";
    EXPECT_FALSE(server_->io.has_pipe) << "the origin kept its pipe while idle";
    EXPECT_EQ(count_open_fds(), fds_before_) << "descriptors beyond the pair's two sockets";

    // The stream is still bulk: the rest goes through a pipe again.
    saw_pipe_ = false;
    ASSERT_TRUE(run_until(
        [&] {
            step(data.size());
            return sent == data.size();
        },
        10000));
    ASSERT_EQ(shutdown(origin_, SHUT_WR), 0);
    EXPECT_TRUE(run_until([&] { return both_closed(); }, 30000));
    reader_.join();
    EXPECT_TRUE(saw_pipe_) << "the rest never went through a pipe";
    const std::string want = data;
    EXPECT_EQ(got.end, 0);
    EXPECT_EQ(got.n, want.size());
    EXPECT_EQ(got.hash, fnv1a(FNV_START, want.data(), want.size())) << "bytes differ";
}
