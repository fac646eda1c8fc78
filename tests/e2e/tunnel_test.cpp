// CONNECT tunnels end to end: curl reaching a TLS origin of the test's own,
// 16 MiB each way through one tunnel and 64 MiB through a SOCKS one, the
// exact answers to CONNECT lines that do not open one, bytes sent before
// the 200, the counters, and a tunnel whose client stops reading while
// others are served.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http/request_line.hpp"
#include "support/bytes.hpp"
#include "support/dump.hpp"
#include "support/endpoints.hpp"
#include "support/guards.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/script_origin.hpp"
#include "support/sha256.hpp"
#include "support/sockets.hpp"
#include "support/socks_client.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string TUNNEL_OPEN = "HTTP/1.1 200 Connection established\r\n\r\n";

std::string connect_head(int port)
{
    std::string authority = "127.0.0.1:" + std::to_string(port);
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
           "\r\nUser-Agent: tunnel-test\r\n\r\n";
}

// Reads exactly n bytes from fd, fewer at end of stream or after
// timeout_ms, and nothing beyond them.
std::string recv_exactly(int fd, size_t n, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    std::vector<char> buf(n);
    while (got.size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) <= 0)
            break;
        ssize_t r = read(fd, buf.data(), n - got.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got.append(buf.data(), static_cast<size_t>(r));
    }
    return got;
}

// A connection to the proxy with a tunnel to 127.0.0.1:port open, early
// sent right behind the head; -1 (and a failed test) unless the proxy
// answered with exactly the 200 head.
int open_tunnel(int proxy_port, int port, const std::string& early = "")
{
    int fd = connect_loopback(proxy_port);
    if (fd < 0 || !send_all(fd, connect_head(port) + early)) {
        ADD_FAILURE() << "cannot send the CONNECT head";
        if (fd >= 0)
            close(fd);
        return -1;
    }
    std::string got = recv_exactly(fd, TUNNEL_OPEN.size(), 5000);
    if (got != TUNNEL_OPEN) {
        ADD_FAILURE() << "the tunnel did not open: " << ::testing::PrintToString(got);
        close(fd);
        return -1;
    }
    return fd;
}

// Byte i of a deterministic stream named by seed; every byte value occurs,
// CR LF CR LF among them.
char stream_byte(uint64_t seed, uint64_t i)
{
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<char>(x >> 56);
}

void fill(std::vector<char>& piece, uint64_t seed, uint64_t at, size_t n)
{
    for (size_t i = 0; i < n; i++)
        piece[i] = stream_byte(seed, at + i);
}

// Writes total bytes of stream seed to fd in pieces, until done, a failed
// write or the deadline; returns the digest of what was written and adds
// the count to *sent.
std::string send_stream(int fd, uint64_t seed, uint64_t total, std::atomic<uint64_t>* sent,
                        Clock::time_point deadline)
{
    Sha256 sha;
    std::vector<char> piece(65536);
    for (uint64_t at = 0; at < total && Clock::now() < deadline;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), total - at));
        fill(piece, seed, at, n);
        ssize_t w = send(fd, piece.data(), n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        sha.add(piece.data(), static_cast<size_t>(w));
        at += static_cast<uint64_t>(w);
        *sent += static_cast<uint64_t>(w);
    }
    return sha.hex();
}

// Reads from fd until want bytes came, end of stream (then *eof), a failed
// read or the deadline; returns the digest of what came, its count in
// *got.
std::string receive_stream(int fd, uint64_t want, uint64_t* got, bool* eof,
                           Clock::time_point deadline)
{
    Sha256 sha;
    *got = 0;
    *eof = false;
    std::vector<char> buf(65536);
    while (*got < want) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) <= 0)
            break;
        ssize_t n =
            read(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), want - *got)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *eof = n == 0;
            break;
        }
        sha.add(buf.data(), static_cast<size_t>(n));
        *got += static_cast<uint64_t>(n);
    }
    return sha.hex();
}

// The digest of the first total bytes of stream seed.
std::string stream_digest(uint64_t seed, uint64_t total)
{
    Sha256 sha;
    std::vector<char> piece(65536);
    for (uint64_t at = 0; at < total;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), total - at));
        fill(piece, seed, at, n);
        sha.add(piece.data(), n);
        at += n;
    }
    return sha.hex();
}

// The whole answer the proxy sends to request, and whether it closed after
// it.
std::string answer_to(int proxy_port, const std::string& request, bool* closed)
{
    Fd fd(connect_loopback(proxy_port));
    if (fd.get() < 0 || !send_all(fd.get(), request)) {
        ADD_FAILURE() << "cannot send to the proxy";
        return "";
    }
    return read_to_eof(fd.get(), 5000, *closed);
}

std::string blob(uint64_t seed, size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = stream_byte(seed, i);
    return data;
}

} // namespace

TEST(Tunnel, CurlReachesATlsOriginByteForByte)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(make_test_certificate(dir));
    std::string site = dir + "/site";
    ASSERT_EQ(mkdir(site.c_str(), 0755), 0);
    const std::string body = blob(0x7e11, 3 * 1024 * 1024 + 17);
    write_file(site + "/blob.bin", body);
    ScriptOrigin origin("tls_origin.py", {dir + "/cert.pem", dir + "/key.pem", site});
    ASSERT_TRUE(origin.ready());
    ProxyGuard guard({"-t", "443," + std::to_string(origin.port())});

    const std::string out = dir + "/got.bin";
    ProgramRun run = run_program(
        {"curl", "--silent", "--show-error", "--fail", "-x",
         "http://127.0.0.1:" + std::to_string(guard.proxy.port), "--cacert", dir + "/cert.pem",
         "-o", out, "https://localhost:" + std::to_string(origin.port()) + "/blob.bin"},
        {}, 30);
    EXPECT_EQ(run.status, 0) << run.err << "\norigin:\n" << origin.output();
    EXPECT_TRUE(same_bytes(read_file(out), body));
    EXPECT_NE(origin.output().find("\"GET /blob.bin HTTP/1.1\" 200"), std::string::npos)
        << origin.output();
    EXPECT_EQ(proxy_metric(nullptr, guard.proxy.port, "tunnels"), 1);
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

namespace {

// Carries size bytes each way at once through the one tunnel open_client
// opens to the origin's port, and checks every byte; the origin closes
// once both streams are done, and the tunnel ends with it.
void both_ways_through_one_tunnel(uint64_t size, const std::function<int(int)>& open_client)
{
    constexpr uint64_t UP = 0x75, DOWN = 0xd0;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    std::string origin_got_digest;
    uint64_t origin_got = 0;
    std::atomic<bool> origin_done{false};
    Origin origin([&](int fd, Origin&) {
        std::atomic<uint64_t> sent{0};
        std::thread sender([&] { send_stream(fd, DOWN, size, &sent, deadline); });
        bool eof = false;
        origin_got_digest = receive_stream(fd, size, &origin_got, &eof, deadline);
        sender.join();
        origin_done = true;
    });
    Fd client(open_client(origin.port()));
    ASSERT_GE(client.get(), 0);

    std::atomic<uint64_t> sent{0};
    std::string sent_digest;
    std::thread sender([&] { sent_digest = send_stream(client.get(), UP, size, &sent, deadline); });
    uint64_t got = 0;
    bool eof = false;
    std::string got_digest = receive_stream(client.get(), size + 1, &got, &eof, deadline);
    sender.join();

    EXPECT_TRUE(eof) << "the tunnel did not end with the origin's close";
    EXPECT_EQ(got, size);
    EXPECT_EQ(got_digest, stream_digest(DOWN, size));
    EXPECT_EQ(sent.load(), size);
    ASSERT_TRUE(wait_until([&] { return origin_done.load(); }, 5000));
    EXPECT_EQ(origin.connections(), 1);
    EXPECT_EQ(origin_got, size);
    EXPECT_EQ(origin_got_digest, sent_digest);
    EXPECT_EQ(sent_digest, stream_digest(UP, size));
}

} // namespace

TEST(Tunnel, SixteenMebibytesEachWayThroughOneTunnel)
{
    ProxyGuard guard({"-t", "1-65535"});
    both_ways_through_one_tunnel(16ull * 1024 * 1024, [&](int origin_port) {
        return open_tunnel(guard.proxy.port, origin_port);
    });
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

// The SOCKS port's tunnels are the same tunnels.
TEST(Tunnel, SixtyFourMebibytesEachWayThroughOneSocksTunnel)
{
    int socks = free_port();
    ConfProxy q("socks_port " + std::to_string(socks) + "\ntunnel_ports 1-65535\n");
    both_ways_through_one_tunnel(64ull * 1024 * 1024, [&](int origin_port) {
        SocksOutcome opened = socks_handshake(socks, "127.0.0.1", origin_port);
        EXPECT_EQ(socks_rep(opened), 0);
        if (socks_rep(opened) != 0 && opened.fd >= 0) {
            close(opened.fd);
            return -1;
        }
        return opened.fd;
    });
    EXPECT_EQ(stop_proxy(q.proxy), 0);
}

TEST(Tunnel, CONNECTLinesThatOpenNoTunnelGetTheirExactAnswer)
{
    Origin origin(respond_with("never asked"));
    int open_port = origin.port();
    int closed_port = free_port();
    auto line_for = [](const std::string& method, int port) {
        return method + " 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n";
    };
    // Without tunnels a CONNECT line is a request line like any other: it
    // gets what the request-line checks make of it.
    auto plain_answer = [](const std::string& line) {
        return error_page(400, reject_message(parse_request_line(line.c_str()).verdict));
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string line;
        std::string want;
        long requests; // requests counted
        long bad;      // bad opens counted
    };
    const std::string other_ports = "443,1-" + std::to_string(open_port - 1);
    const Case cases[] = {
        {"a port the list leaves out",
         {"-t", other_ports},
         line_for("CONNECT", open_port),
         error_page(403, "Port denied!"),
         1,
         1},
        {"tunnels off",
         {},
         line_for("CONNECT", open_port),
         plain_answer(line_for("CONNECT", open_port)),
         0,
         0},
        {"a lower-case method with tunnels on",
         {"-t", std::to_string(open_port)},
         line_for("connect", open_port),
         plain_answer(line_for("connect", open_port)),
         0,
         0},
        {"a listed port nobody listens on",
         {"-t", std::to_string(closed_port)},
         line_for("CONNECT", closed_port),
         error_page(502, "Unable to connect to 127.0.0.1:" + std::to_string(closed_port) +
                             ": connection refused!"),
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyGuard guard(c.args);
        bool closed = false;
        std::string got = answer_to(guard.proxy.port, c.line + "Host: 127.0.0.1\r\n\r\n", &closed);
        EXPECT_TRUE(same_bytes(got, c.want));
        EXPECT_TRUE(closed);
        EXPECT_EQ(dumped_counter(guard.proxy, "total requests handled"), c.requests);
        EXPECT_EQ(dumped_counter(guard.proxy, "total bad opens"), c.bad);
        EXPECT_EQ(dumped_counter(guard.proxy, "total sockets opened"), 0);
        EXPECT_EQ(proxy_metric(nullptr, guard.proxy.port, "tunnels"), 0);
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }
    EXPECT_EQ(origin.connections(), 0) << origin.received();
}

TEST(Tunnel, BytesSentBeforeTheAnswerArriveFirstAndIntact)
{
    // The start of a TLS client hello, with the bytes a line reader could
    // stumble on: NUL, a bare CR, LF and an empty line.
    std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    hello += std::string("\0\r\n\r\n\n\r", 7) + blob(0x4e110, 3000) + "\r\n\r\n";
    const std::string answer = "\x16\x03\x03 server hello" + blob(0x5e, 5000);
    const std::string rest = blob(0xa11, 20000);
    struct Case {
        const char* name;
        std::vector<std::string> pieces; // written one after another, 50 ms apart
    };
    const Case cases[] = {
        {"in one write with the head", {"{HEAD}" + hello}},
        {"in its own write after the head", {"{HEAD}", hello}},
        {"the head cut inside a line, the hello with its last line",
         {"CONNECT 127.0.0.1:{P} HTTP/1.1\r\nHo", "st: x\r\n", "\r\n" + hello}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> hello_ok{false};
        Origin origin([&](int fd, Origin& o) {
            std::string first = recv_exactly(fd, hello.size(), 5000);
            o.record(first);
            hello_ok = first == hello;
            if (!send_all(fd, answer))
                return;
            o.record(recv_at_least(fd, rest.size(), 5000));
        });
        ProxyGuard guard({"-t", std::to_string(origin.port())});
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_GE(client.get(), 0);
        for (std::string piece : c.pieces) {
            if (piece.rfind("{HEAD}", 0) == 0)
                piece.replace(0, 6, connect_head(origin.port()));
            size_t p = piece.find("{P}");
            if (p != std::string::npos)
                piece.replace(p, 3, std::to_string(origin.port()));
            ASSERT_TRUE(send_all(client.get(), piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string got = recv_at_least(client.get(), TUNNEL_OPEN.size() + answer.size(), 5000);
        EXPECT_TRUE(same_bytes(got, TUNNEL_OPEN + answer));
        EXPECT_TRUE(hello_ok.load());
        ASSERT_TRUE(send_all(client.get(), rest));
        bool eof = false;
        EXPECT_EQ(read_to_eof(client.get(), 5000, eof), "");
        EXPECT_TRUE(eof);
        // Nothing of the head reached the origin: the hello came first, and
        // the rest straight after it.
        EXPECT_TRUE(same_bytes(origin.received(), hello + rest));
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }
}

TEST(Tunnel, CountsARequestAnOpenAndEveryByteTwice)
{
    const std::string early = blob(0xea, 700);
    const std::string up = blob(0x0b, 9000);
    const std::string down = blob(0xd0, 25000);
    Origin origin([&](int fd, Origin& o) {
        o.record(recv_at_least(fd, early.size() + up.size(), 5000));
        send_all(fd, down);
    });
    // One tunnel opened and one denied.
    ProxyGuard guard({"-t", std::to_string(origin.port())});
    {
        Fd client(open_tunnel(guard.proxy.port, origin.port(), early));
        ASSERT_GE(client.get(), 0);
        ASSERT_TRUE(send_all(client.get(), up));
        bool eof = false;
        EXPECT_TRUE(same_bytes(read_to_eof(client.get(), 5000, eof), down));
        EXPECT_TRUE(eof);
    }
    EXPECT_TRUE(same_bytes(origin.received(), early + up));
    bool closed = false;
    EXPECT_EQ(answer_to(guard.proxy.port, connect_head(origin.port() == 443 ? 444 : 443), &closed),
              error_page(403, "Port denied!"));

    // The 200 and the dropped head are the proxy's own, not relayed.
    EXPECT_TRUE(wait_until(
        [&] { return dumped_counter(guard.proxy, "total requests handled") == 2; }, 5000));
    EXPECT_EQ(dumped_counter(guard.proxy, "total sockets opened"), 1);
    EXPECT_EQ(dumped_counter(guard.proxy, "total bad opens"), 1);
    EXPECT_EQ(dumped_counter(guard.proxy, "total bytes tx+rx"),
              static_cast<long>(2 * (early.size() + up.size() + down.size())));
    EXPECT_EQ(proxy_metric(nullptr, guard.proxy.port, "tunnels"), 1);
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST(Tunnel, AClientThatStopsReadingHoldsNobodyUp)
{
    constexpr uint64_t SIZE = 64ull * 1024 * 1024;
    constexpr uint64_t SEED = 0xb16;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    std::atomic<uint64_t> pushed{0};
    std::atomic<bool> done{false};
    Origin big([&](int fd, Origin&) {
        send_stream(fd, SEED, SIZE, &pushed, deadline);
        done = true;
    });
    Origin echo([](int fd, Origin& o) {
        std::string got = recv_at_least(fd, 5, 5000);
        o.record(got);
        send_all(fd, "echo:" + got);
    });
    Origin plain(respond_with("fine"));
    ProxyGuard guard({"-t", std::to_string(big.port()) + "," + std::to_string(echo.port())});
    Fd greedy(open_tunnel(guard.proxy.port, big.port()));
    ASSERT_GE(greedy.get(), 0);

    // Let the download run until every buffer on the way is full.
    uint64_t last = 0;
    auto settle = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        uint64_t now = pushed.load();
        if (now > 0 && now == last)
            break;
        last = now;
    }
    EXPECT_GT(pushed.load(), 0u);
    EXPECT_LT(pushed.load(), SIZE) << "the proxy took the whole download in";

    // Another tunnel and a plain request are both served meanwhile.
    {
        Fd other(open_tunnel(guard.proxy.port, echo.port()));
        ASSERT_GE(other.get(), 0);
        ASSERT_TRUE(send_all(other.get(), "hello"));
        bool eof = false;
        EXPECT_EQ(read_to_eof(other.get(), 3000, eof), "echo:hello");
        EXPECT_TRUE(eof);
    }
    bool closed = false;
    std::string reply = answer_to(
        guard.proxy.port,
        "GET http://127.0.0.1:" + std::to_string(plain.port()) + "/ HTTP/1.0\r\n\r\n", &closed);
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n") << reply;
    EXPECT_TRUE(reply.size() >= 8 && reply.compare(reply.size() - 8, 8, "\r\n\r\nfine") == 0)
        << reply;
    EXPECT_TRUE(closed);

    // Reading now gets the whole download, unchanged.
    uint64_t got = 0;
    bool eof = false;
    std::string digest = receive_stream(greedy.get(), SIZE + 1, &got, &eof, deadline);
    EXPECT_TRUE(eof);
    EXPECT_EQ(got, SIZE);
    EXPECT_EQ(digest, stream_digest(SEED, SIZE));
    EXPECT_TRUE(done.load());
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}
