// Requests relayed through the proxy to a loopback origin: what the origin
// receives, what the client receives (the answer with only the close line
// added to its head), and how either side ending its stream ends the pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/bytes.hpp"
#include "support/guards.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes from a fixed seed, with NUL and LF bytes among them.
std::string random_bytes(size_t n, uint64_t seed)
{
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(gen() & 0xff);
    if (n >= 4) {
        s[0] = '\0';
        s[1] = '\n';
        s[n - 2] = '\n';
        s[n - 1] = '\0';
    }
    return s;
}

std::string replace_port(std::string text, int port)
{
    const std::string mark = "{P}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, mark.size(), std::to_string(port));
    return text;
}

const std::string OK_HEAD = "HTTP/1.0 200 OK\r\n\r\n";

// What the client sends, in pieces sent one after another with a pause,
// and what the origin must receive.
struct HeadCase {
    const char* name;
    std::vector<std::string> pieces; // "{P}" stands for the origin's port
    std::string origin_gets;
};

std::vector<HeadCase> head_cases()
{
    using namespace std::string_literals;
    const std::string body = "\r\n\r\nbody with \0 a NUL\r\n\r\nand an empty line, twice\n\n"s +
                             random_bytes(256 * 1024, 7);
    const std::string long1(1459 - 6, 'a');
    const std::string long2(1459 - 6 - 1, 'b');
    // The origin gets the URL's authority as Host, and CR LF line ends.
    const std::string host = "Host: 127.0.0.1:{P}\r\n";
    // The origin is asked to keep its connection: an HTTP/1.0 request says
    // so, an HTTP/1.1 one needs nothing.
    const std::string kept10 = "Connection: keep-alive\r\n\r\n";
    const std::string kept11 = "\r\n";
    return {
        {"origin form and headers",
         {"GET http://127.0.0.1:{P}/a/b?q=1 HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n"},
         "GET /a/b?q=1 HTTP/1.1\r\n" + host + "X-A: 1\r\n" + kept11},
        {"request line only",
         {"GET http://127.0.0.1:{P}/ HTTP/1.0\r\n\r\n"},
         "GET / HTTP/1.0\r\n" + host + kept10},
        {"bare LF line ends",
         {"GET http://127.0.0.1:{P}/lf HTTP/1.0\nHost: h\n\n"},
         "GET /lf HTTP/1.0\r\n" + host + kept10},
        {"scheme in capitals",
         {"HEAD HTTP://127.0.0.1:{P}/Caps/Path HTTP/1.0\r\n\r\n"},
         "HEAD /Caps/Path HTTP/1.0\r\n" + host + kept10},
        {"head in small pieces, empty line split between CR and LF",
         {"GET http://127.0.0.1:{P}/s HT", "TP/1.0\r\nHo", "st: h\r", "\n\r", "\n"},
         "GET /s HTTP/1.0\r\n" + host + kept10},
        {"long header lines",
         {"GET http://127.0.0.1:{P}/long HTTP/1.0\r\nX-L1: " + long1 + "\r\nX-L2: " + long2 +
          "\r\n\r\n"},
         "GET /long HTTP/1.0\r\n" + host + "X-L1: " + long1 + "\r\nX-L2: " + long2 + "\r\n" +
             kept10},
        {"request line longer than 8190 bytes",
         {"GET http://127.0.0.1:{P}/x" + std::string(9000, 'v') + " HTTP/1.0\r\nHost: h\r\n\r\n"},
         "GET /x" + std::string(9000, 'v') + " HTTP/1.0\r\n" + host + kept10},
        {"body after the head passes unchanged",
         {"POST http://127.0.0.1:{P}/up HTTP/1.1\r\nHost: h\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body},
         "POST /up HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(body.size()) +
             "\r\n" + kept11 + body},
    };
}

} // namespace

TEST(Relay, OriginReceivesRewrittenLineThenClientBytes)
{
    for (const HeadCase& c : head_cases()) {
        SCOPED_TRACE(c.name);
        std::atomic<size_t> want{0};
        Origin origin([&want](int fd, Origin& o) {
            o.record(recv_at_least(fd, want.load(), 5000));
            send_all(fd, OK_HEAD + "done");
        });
        const std::string origin_gets = with_via(replace_port(c.origin_gets, origin.port()));
        want = origin_gets.size();
        ProxyGuard guard;
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_GE(client.get(), 0);
        for (size_t i = 0; i < c.pieces.size(); i++) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(send_all(client.get(), replace_port(c.pieces[i], origin.port())));
        }
        bool eof = false;
        std::string reply = read_to_eof(client.get(), 5000, eof);
        EXPECT_TRUE(eof);
        // An answer to HEAD has no body, whatever follows its head.
        bool head = c.pieces[0].rfind("HEAD ", 0) == 0;
        EXPECT_EQ(reply, relayed(OK_HEAD + (head ? "" : "done")));
        EXPECT_TRUE(same_bytes(origin.received(), origin_gets));
        EXPECT_EQ(origin.connections(), 1);
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }
}

TEST(Relay, ClientReceivesResponseWithOnlyTheCloseLineAdded)
{
    struct Case {
        const char* name;
        std::string body;
    };
    std::string no_lf = random_bytes(3 * 1024 * 1024, 11);
    for (char& ch : no_lf)
        if (ch == '\n')
            ch = 'x';
    const Case cases[] = {
        {"8 MiB of random bytes", random_bytes(8 * 1024 * 1024, 1)},
        {"3 MiB without any LF", no_lf},
        {"256 KiB of LF bytes", std::string(256 * 1024, '\n')},
        {"1 MiB of NUL bytes", std::string(1024 * 1024, '\0')},
        {"empty body", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string response =
            "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + c.body;
        Origin origin([&response](int fd, Origin& o) {
            o.record(Origin::read_head(fd));
            send_all(fd, response);
        });
        ProxyGuard guard;
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_GE(client.get(), 0);
        ASSERT_TRUE(send_all(client.get(), "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                               "/big HTTP/1.0\r\n\r\n"));
        bool eof = false;
        std::string reply = read_to_eof(client.get(), 60000, eof);
        EXPECT_TRUE(eof);
        EXPECT_TRUE(same_bytes(reply, relayed(response)));
        EXPECT_EQ(origin.received(),
                  with_via("GET /big HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                           "\r\nConnection: keep-alive\r\n\r\n"));
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }
}

// The origin echoes the body while the client is still sending it, so both
// directions are full at once.
// Both directions far past the bulk mark, so that most bytes are spliced:
// they arrive whole, and the access log counts every one of them.
TEST(Relay, BothDirectionsAtOnce)
{
    const std::string body = random_bytes(4 * 1024 * 1024, 3);
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    Origin origin([&body](int fd, Origin& o) {
        std::string got = recv_until(fd, "\r\n\r\n", 5000);
        size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos) {
            o.record(got);
            return;
        }
        o.record(got.substr(0, end + 4));
        std::string pending = got.substr(end + 4);
        send_all(fd, OK_HEAD);
        size_t echoed = 0;
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (echoed < body.size() && Clock::now() < deadline) {
            if (!pending.empty()) {
                if (!send_all(fd, pending))
                    return;
                echoed += pending.size();
                pending.clear();
                continue;
            }
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, ms_left(deadline)) <= 0)
                return;
            char buf[65536];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            pending.assign(buf, static_cast<size_t>(n));
        }
    });
    const std::string access_log = make_temp_dir() + "/access.log";
    ProxyGuard guard({"-L", access_log});
    Fd client(connect_loopback(guard.proxy.port));
    ASSERT_GE(client.get(), 0);
    // The body is framed by its length; the answer runs until the origin
    // closes.
    const std::string out = "PUT http://127.0.0.1:" + std::to_string(origin.port()) +
                            "/echo HTTP/1.0\r\n" + length + "\r\n" + body;
    const std::string head_sent =
        with_via("PUT /echo HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n" +
                 length + "Connection: keep-alive\r\n\r\n");
    const std::string want = relayed(OK_HEAD) + body;
    std::string in;
    size_t sent = 0;
    bool eof = false;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!eof && Clock::now() < deadline) {
        pollfd p = {client.get(), static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)),
                    0};
        if (poll(&p, 1, ms_left(deadline)) <= 0)
            break;
        if (p.revents & POLLOUT) {
            size_t piece = std::min<size_t>(out.size() - sent, 65536);
            ssize_t n = send(client.get(), out.data() + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            ssize_t n = recv(client.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0)
                eof = true;
            else if (n > 0)
                in.append(buf, static_cast<size_t>(n));
            else if (errno != EAGAIN && errno != EINTR)
                break;
        }
    }
    EXPECT_EQ(sent, out.size());
    EXPECT_TRUE(eof);
    EXPECT_TRUE(same_bytes(in, want));
    EXPECT_EQ(origin.received(), head_sent);

    // Bytes to the client, then bytes from it, near the end of the line.
    ASSERT_TRUE(
        wait_until([&] { return read_file(access_log).find('\n') != std::string::npos; }, 5000));
    const std::string line = read_file(access_log);
    const std::string counts =
        " " + std::to_string(in.size()) + " \"-\" \"-\" " + std::to_string(out.size()) + " ";
    EXPECT_NE(line.find(counts), std::string::npos) << "want" << counts << "in: " << line;
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST(Relay, ClientClosingFirstEndsTheOriginConnection)
{
    struct Case {
        const char* name;
        std::string after_line; // what the client sends after its request line
        bool shut_down_only;    // ends only its sending side
    };
    // There is no half-closed pair: a client that only shuts down its
    // sending side ends the origin connection too.  (A head that is not
    // complete never reaches an origin at all.)
    const Case cases[] = {
        {"head complete, origin still silent", "Host: h\r\n\r\n", false},
        {"part of a body sent", "Host: h\r\nContent-Length: 100\r\n\r\npart of a body", false},
        {"sending side shut down after the head", "Host: h\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> got_line{false};
        Origin origin([&got_line](int fd, Origin& o) {
            o.record(recv_until(fd, "\n", 5000));
            got_line = true;
            // Hold the response and wait for the proxy to end the stream.
            auto deadline = Clock::now() + std::chrono::seconds(5);
            for (;;) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, ms_left(deadline)) <= 0) {
                    o.record("<timeout>");
                    return;
                }
                char buf[4096];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n == 0) {
                    o.record("<eof>");
                    return;
                }
                if (n < 0) {
                    o.record("<error>");
                    return;
                }
            }
        });
        ProxyGuard guard;
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_GE(client.get(), 0);
        ASSERT_TRUE(send_all(client.get(), "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                               "/hold HTTP/1.0\r\n" + c.after_line));
        ASSERT_TRUE(wait_until([&] { return got_line.load(); }, 5000));
        if (c.shut_down_only)
            shutdown(client.get(), SHUT_WR);
        else
            client.reset();
        ASSERT_TRUE(
            wait_until([&] { return origin.received().find('<') != std::string::npos; }, 8000));
        std::string seen = origin.received();
        EXPECT_EQ(seen.substr(0, 16), "GET /hold HTTP/1");
        EXPECT_NE(seen.find("<eof>"), std::string::npos) << seen;
        if (c.shut_down_only) {
            bool eof = false;
            EXPECT_EQ(read_to_eof(client.get(), 5000, eof), "");
            EXPECT_TRUE(eof);
        }
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }
}

TEST(Relay, OriginClosingFirstEndsTheClientConnection)
{
    struct Case {
        const char* name;
        std::string response;
        std::string page; // the message of the page the client gets instead
    };
    const Case cases[] = {
        {"nothing sent", "", ""},
        {"a response without a length", OK_HEAD + "bye", ""},
        {"a response cut inside its status line", "HTTP/1.0 20",
         "Bad answer from the origin: head cut short!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string response = c.response;
        Origin origin([&response](int fd, Origin& o) {
            // Everything the proxy forwards is read first, so that the close
            // is an orderly one and not a reset.
            o.record(recv_until(fd, "\r\n\r\n", 5000));
            if (!response.empty())
                send_all(fd, response);
        });
        ProxyGuard guard;
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_GE(client.get(), 0);
        // The client keeps its side open: only the origin ends the pair.
        ASSERT_TRUE(send_all(client.get(), "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                               "/close HTTP/1.0\r\nHost: h\r\n\r\n"));
        bool eof = false;
        std::string reply = read_to_eof(client.get(), 5000, eof);
        EXPECT_TRUE(eof);
        // Whole; an origin that sends nothing at all, or closes before its
        // head is complete, has not answered, and the client is told so.
        if (response.empty())
            EXPECT_EQ(reply,
                      error_page(502, "No answer from 127.0.0.1:" + std::to_string(origin.port()) +
                                          ": connection closed!"));
        else
            EXPECT_EQ(reply, c.page.empty() ? relayed(response) : error_page(502, c.page));
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }
}

// A reset is passed on as a reset, after every byte that came before it:
// a reader must not take a cut-off stream for a complete one (an HTTP/1.0
// body without a length ends with the stream).  Each side sends half of a
// declared 2 MiB body, waits until the proxy's kernel has acknowledged all
// of it, and resets its connection.
TEST(Relay, ResetIsPassedOnAfterTheBytesBeforeIt)
{
    const std::string half = random_bytes(1024 * 1024, 13);
    const std::string length = "Content-Length: 2097152\r\n";
    // Closing with a zero linger time sends a reset instead of a FIN.
    auto reset_on_close = [](int fd) {
        linger lg = {1, 0};
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    };
    {
        SCOPED_TRACE("origin resets during the response");
        const std::string response = "HTTP/1.0 200 OK\r\n" + length + "\r\n" + half;
        Origin origin([&](int fd, Origin& o) {
            o.record(Origin::read_head(fd));
            send_all(fd, response);
            if (wait_acknowledged(fd, 5000))
                reset_on_close(fd);
            else
                o.record("<not acknowledged>");
        });
        ProxyGuard guard;
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_GE(client.get(), 0);
        ASSERT_TRUE(send_all(client.get(), "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                               "/half HTTP/1.0\r\n\r\n"));
        int end = 0;
        std::string got = read_to_end(client.get(), 10000, &end);
        EXPECT_TRUE(same_bytes(got, relayed(response)));
        EXPECT_EQ(end, ECONNRESET) << "0 is a clean end of stream, -1 none within 10 s";
        EXPECT_EQ(origin.received().find("<not acknowledged>"), std::string::npos);
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }
    {
        SCOPED_TRACE("client resets during the upload");
        std::atomic<int> origin_end{-2};
        Origin origin([&](int fd, Origin& o) {
            int end = 0;
            o.record(read_to_end(fd, 10000, &end));
            origin_end = end;
        });
        ProxyGuard guard;
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_GE(client.get(), 0);
        ASSERT_TRUE(
            send_all(client.get(), "POST http://127.0.0.1:" + std::to_string(origin.port()) +
                                       "/up HTTP/1.0\r\n" + length + "\r\n" + half));
        ASSERT_TRUE(wait_acknowledged(client.get(), 5000));
        reset_on_close(client.get());
        client.reset();
        ASSERT_TRUE(wait_until([&] { return origin_end.load() != -2; }, 12000));
        EXPECT_TRUE(same_bytes(
            origin.received(),
            with_via("POST /up HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                     "\r\n" + length + "Connection: keep-alive\r\n\r\n") +
                half));
        EXPECT_EQ(origin_end.load(), ECONNRESET)
            << "0 is a clean end of stream, -1 none within 10 s";
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }
}

// A client whose connection ends after its answer, and which sent bytes
// beyond its request, still gets the whole answer and an orderly end:
// what it sent is drained before the close, so the close is no reset
// that could destroy the answer on its way.
TEST(Relay, BytesAfterAClosingRequestLeaveTheCloseOrderly)
{
    struct Case {
        const char* name;
        bool separate; // the extra bytes come in a write of their own, later
    };
    const Case cases[] = {{"with the request", false}, {"in a later write", true}};
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Origin origin([&answer](int fd, Origin& o) {
            o.record(recv_until(fd, "\r\n\r\n", 5000));
            // Time for the client's later bytes to reach the proxy first.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            send_all(fd, answer);
            recv_until(fd, "\r\n\r\n", 1000);
        });
        ProxyGuard guard;
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_GE(client.get(), 0);
        std::string request = "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                              "/x HTTP/1.0\r\nHost: h\r\n\r\n";
        const std::string extra(3000, 'z');
        ASSERT_TRUE(send_all(client.get(), c.separate ? request : request + extra));
        if (c.separate) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(send_all(client.get(), extra));
        }
        int end = -2;
        std::string reply = read_to_end(client.get(), 5000, &end);
        EXPECT_EQ(end, 0) << "0 is an orderly end, ECONNRESET a reset";
        EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
        EXPECT_EQ(reply.substr(reply.size() - 5), "hello") << reply;
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }
}

// A whole answer on a connection that closes after it leaves with the end
// of the stream; one too large for the client's socket to take at once
// goes on as the client reads, all of it, and then ends.
TEST(Relay, AWholeAnswerOnAClosingConnectionArrivesWholeAndEnds)
{
    const struct {
        const char* name;
        size_t body;
        int client_buffer; // SO_RCVBUF, or 0 for the default
    } cases[] = {{"small", 1024, 0}, {"larger than the client takes at once", 200 * 1024, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body(c.body, 'b');
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        Origin origin([&answer](int fd, Origin& o) {
            o.record(recv_until(fd, "\r\n\r\n", 5000));
            send_all(fd, answer);
            recv_until(fd, "\r\n\r\n", 1000);
        });
        ProxyGuard guard;
        Fd client(socket(AF_INET, SOCK_STREAM, 0));
        if (c.client_buffer > 0)
            setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &c.client_buffer,
                       sizeof c.client_buffer);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(guard.proxy.port));
        ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ASSERT_TRUE(send_all(client.get(), "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                               "/x HTTP/1.0\r\n\r\n"));
        int end = -2;
        std::string reply = read_to_end(client.get(), 5000, &end);
        EXPECT_EQ(end, 0);
        ASSERT_GE(reply.size(), body.size());
        EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_TRUE(same_bytes(reply.substr(reply.size() - body.size()), body));
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }
}
