// One process serves every connection, so no peer may hold up the others:
// while a client or an origin stops half way, another client's request
// through the proxy still completes.  The 3 s bounds only guard against a
// hang; a request that is not held up completes at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/guards.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int HANG_GUARD_MS = 3000;

// Whether the socket has nothing to read at this moment (and is not at
// end of stream).
bool nothing_arrived(int fd)
{
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string request(int origin_port, const std::string& path)
{
    return "GET http://127.0.0.1:" + std::to_string(origin_port) + path + " HTTP/1.0\r\n\r\n";
}

const std::string GOOD_REPLY = relayed(response_with("fine"));

// A second client's whole request through the proxy, to an origin of its
// own that answers at once.
void expect_other_request_completes(int proxy_port, Origin& good)
{
    Fd other(connect_loopback(proxy_port));
    ASSERT_GE(other.get(), 0);
    ASSERT_TRUE(send_all(other.get(), request(good.port(), "/other")));
    bool eof = false;
    std::string reply = read_to_eof(other.get(), HANG_GUARD_MS, eof);
    EXPECT_TRUE(eof) << "the other request was held up";
    EXPECT_EQ(reply, GOOD_REPLY);
}

// A deterministic byte stream and its FNV-1a hash.
char pattern_byte(uint64_t i)
{
    uint64_t x = i * 0x9E3779B97F4A7C15ull;
    return static_cast<char>((x >> 56) ^ (x >> 23));
}

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void add(const char* p, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            h ^= static_cast<unsigned char>(p[i]);
            h *= 1099511628211ull;
        }
    }
};

} // namespace

TEST(Stall, ClientThatStopsInsideItsHead)
{
    struct Case {
        const char* name;
        std::string first;  // sent, then the client stops
        std::string second; // sent once the other request has completed
    };
    // "{P}" stands for the origin's port.
    const Case cases[] = {
        {"half a request line", "GET http://127.0.0.1:", "{P}/late HTTP/1.0\r\n\r\n"},
        {"request line without its LF", "GET http://127.0.0.1:{P}/late HTTP/1.0\r", "\n\r\n"},
        {"half a header line", "GET http://127.0.0.1:{P}/late HTTP/1.0\r\nHost: a", "b\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Origin late(respond_with("late"));
        Origin good(respond_with("fine"));
        ProxyGuard guard;
        auto fill = [&late](std::string text) {
            size_t at = text.find("{P}");
            if (at != std::string::npos)
                text.replace(at, 3, std::to_string(late.port()));
            return text;
        };
        Fd stuck(connect_loopback(guard.proxy.port));
        ASSERT_GE(stuck.get(), 0);
        ASSERT_TRUE(send_all(stuck.get(), fill(c.first)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        expect_other_request_completes(guard.proxy.port, good);

        // The stopped client's bytes were kept: finishing its head
        // finishes its request.
        ASSERT_TRUE(send_all(stuck.get(), fill(c.second)));
        bool eof = false;
        std::string reply = read_to_eof(stuck.get(), 5000, eof);
        EXPECT_TRUE(eof);
        EXPECT_EQ(reply, relayed(response_with("late")));
        EXPECT_EQ(late.received().substr(0, 19), "GET /late HTTP/1.0\r");
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }
}

TEST(Stall, OriginThatStopsInsideALine)
{
    struct Case {
        const char* name;
        std::string part;    // sent without LF, then the origin stops
        std::string at_once; // what the client gets while the origin has stopped
        std::string rest;    // what it gets once the origin sends "|rest\r\n" and closes
    };
    // A head goes on only once it is whole, so the stopped origin's part
    // of one waits; an origin that closes before its head is whole has not
    // answered, and the client is told so.  Past the head, what the
    // origin's socket had is handed out without waiting for the rest of
    // the line.
    const std::string cut = error_page(502, "Bad answer from the origin: head cut short!");
    const Case cases[] = {
        {"inside the status line", "HTTP/1.0 200 O", "", cut},
        {"inside a header line", "HTTP/1.0 200 OK\r\nX-Part: abc", "", cut},
        {"inside the body", "HTTP/1.0 200 OK\r\n\r\nbody without a line end",
         relayed("HTTP/1.0 200 OK\r\n\r\nbody without a line end"), "|rest\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string part = c.part;
        std::atomic<bool> part_sent{false};
        std::atomic<bool> release{false};
        Origin slow([&part, &part_sent, &release](int fd, Origin& o) {
            o.record(Origin::read_head(fd));
            send_all(fd, part);
            part_sent = true;
            wait_until([&release] { return release.load(); }, 10000);
            send_all(fd, "|rest\r\n");
        });
        Origin good(respond_with("fine"));
        ProxyGuard guard;
        Fd stuck(connect_loopback(guard.proxy.port));
        ASSERT_GE(stuck.get(), 0);
        ASSERT_TRUE(send_all(stuck.get(), request(slow.port(), "/slow")));
        ASSERT_TRUE(wait_until([&part_sent] { return part_sent.load(); }, HANG_GUARD_MS));
        EXPECT_EQ(recv_at_least(stuck.get(), c.at_once.size(), HANG_GUARD_MS), c.at_once);

        expect_other_request_completes(guard.proxy.port, good);
        // The proxy has served a whole request since the part came, and
        // still holds back only the partial line of the head.
        EXPECT_TRUE(nothing_arrived(stuck.get()));

        release = true;
        bool eof = false;
        std::string rest = read_to_eof(stuck.get(), 5000, eof);
        EXPECT_TRUE(eof);
        EXPECT_EQ(rest, c.rest);
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }
}

TEST(Stall, ClientThatNeverReadsALargeResponse)
{
    constexpr uint64_t BODY = 64ull * 1024 * 1024;
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    const std::string head_at_client = relayed(head);
    std::atomic<uint64_t> pushed{0};
    std::atomic<uint64_t> sent_hash{0};
    Origin big([&](int fd, Origin& o) {
        o.record(Origin::read_head(fd));
        if (!send_all(fd, head))
            return;
        // Hashed as the client must get it.
        Fnv fnv;
        fnv.add(head_at_client.data(), head_at_client.size());
        std::vector<char> piece(65536);
        auto deadline = Clock::now() + std::chrono::seconds(120);
        for (uint64_t at = 0; at < BODY && Clock::now() < deadline;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), BODY - at));
            for (size_t i = 0; i < n; i++)
                piece[i] = pattern_byte(at + i);
            fnv.add(piece.data(), n);
            if (!send_all(fd, std::string(piece.data(), n)))
                return;
            at += n;
            pushed = at;
        }
        sent_hash = fnv.h;
    });
    Origin good(respond_with("fine"));
    ProxyGuard guard;
    Fd greedy(connect_loopback(guard.proxy.port));
    ASSERT_GE(greedy.get(), 0);
    ASSERT_TRUE(send_all(greedy.get(), request(big.port(), "/big")));

    // Let the stream run until the buffers on the way are full.
    uint64_t last = 0;
    auto settle_deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < settle_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        uint64_t now = pushed.load();
        if (now > 0 && now == last)
            break;
        last = now;
    }
    EXPECT_GT(pushed.load(), 0u);

    expect_other_request_completes(guard.proxy.port, good);

    // The proxy stopped reading from the origin instead of taking the
    // whole response in while its client read nothing.
    EXPECT_LT(pushed.load(), BODY);

    // Reading now gets the whole response, unchanged but for the close line.
    Fnv fnv;
    uint64_t got = 0;
    bool eof = false;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!eof && Clock::now() < deadline) {
        pollfd p = {greedy.get(), POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) <= 0)
            break;
        char buf[65536];
        ssize_t n = read(greedy.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            eof = n == 0;
            break;
        }
        fnv.add(buf, static_cast<size_t>(n));
        got += static_cast<uint64_t>(n);
    }
    EXPECT_TRUE(eof);
    EXPECT_EQ(got, head_at_client.size() + BODY);
    EXPECT_TRUE(wait_until([&] { return sent_hash.load() != 0; }, 5000));
    EXPECT_EQ(fnv.h, sent_hash.load());
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST(Stall, OriginThatDoesNotReadALargeUpload)
{
    constexpr uint64_t BODY = 64ull * 1024 * 1024;
    std::atomic<bool> release{false};
    std::atomic<uint64_t> got_hash{0};
    Origin sink([&](int fd, Origin& o) {
        std::string got = recv_until(fd, "\r\n\r\n", 5000);
        size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        o.record(got.substr(0, end + 4));
        wait_until([&release] { return release.load(); }, 30000);
        Fnv fnv;
        fnv.add(got.data() + end + 4, got.size() - end - 4);
        uint64_t have = got.size() - end - 4;
        auto deadline = Clock::now() + std::chrono::seconds(120);
        while (have < BODY && Clock::now() < deadline) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, ms_left(deadline)) <= 0)
                return;
            char buf[65536];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            fnv.add(buf, static_cast<size_t>(n));
            have += static_cast<uint64_t>(n);
        }
        got_hash = fnv.h;
        send_all(fd, "HTTP/1.0 200 OK\r\n\r\ngot " + std::to_string(have));
    });
    Origin good(respond_with("fine"));
    ProxyGuard guard;
    Fd uploader(connect_loopback(guard.proxy.port));
    ASSERT_GE(uploader.get(), 0);
    ASSERT_TRUE(send_all(uploader.get(), "POST http://127.0.0.1:" + std::to_string(sink.port()) +
                                             "/up HTTP/1.0\r\nContent-Length: " +
                                             std::to_string(BODY) + "\r\n\r\n"));

    // Push without blocking until nothing more is taken for a while.
    std::vector<char> piece(65536);
    Fnv fnv;
    uint64_t sent = 0;
    auto stalled_since = Clock::now();
    auto push_deadline = Clock::now() + std::chrono::seconds(20);
    auto push = [&](bool wait) {
        while (sent < BODY) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), BODY - sent));
            for (size_t i = 0; i < n; i++)
                piece[i] = pattern_byte(sent + i);
            ssize_t w =
                send(uploader.get(), piece.data(), n, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
            if (w <= 0)
                return w == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            fnv.add(piece.data(), static_cast<size_t>(w));
            sent += static_cast<uint64_t>(w);
            stalled_since = Clock::now();
        }
        return true;
    };
    while (Clock::now() < push_deadline &&
           Clock::now() - stalled_since < std::chrono::milliseconds(500)) {
        ASSERT_TRUE(push(false));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(sent, 0u);

    expect_other_request_completes(guard.proxy.port, good);

    // The proxy stopped reading from the client instead of taking the
    // whole upload in while the origin read nothing.
    EXPECT_LT(sent, BODY);

    release = true;
    ASSERT_TRUE(push(true));
    EXPECT_EQ(sent, BODY);
    bool eof = false;
    std::string reply = read_to_eof(uploader.get(), 60000, eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(reply, relayed("HTTP/1.0 200 OK\r\n\r\ngot " + std::to_string(BODY)));
    EXPECT_EQ(got_hash.load(), fnv.h);
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST(Stall, OriginThatNeverCompletesTheHandshake)
{
    // A listener whose accept queue is full and never drained: the kernel
    // drops every further SYN, so a connect to it stays under way.
    Fd hole(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(hole.get(), 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(hole.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(hole.get(), 0), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(hole.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int hole_port = ntohs(addr.sin_port);

    std::vector<std::unique_ptr<Fd>> fillers;
    for (int i = 0; i < 3; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        fillers.push_back(std::make_unique<Fd>(fd));
        int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The last filler must still be waiting for its handshake, or the
    // queue is not full and the case below would not hold anything up.
    pollfd probe = {fillers.back()->get(), POLLOUT, 0};
    ASSERT_EQ(poll(&probe, 1, 300), 0) << "the listener still completes handshakes";

    Origin good(respond_with("fine"));
    ProxyGuard guard;
    Fd stuck(connect_loopback(guard.proxy.port));
    ASSERT_GE(stuck.get(), 0);
    ASSERT_TRUE(send_all(stuck.get(), request(hole_port, "/hole")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    expect_other_request_completes(guard.proxy.port, good);
    expect_other_request_completes(guard.proxy.port, good);

    // The held client is still waiting: neither an answer nor a close.
    EXPECT_TRUE(nothing_arrived(stuck.get()));
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}
