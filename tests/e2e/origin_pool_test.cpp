// Origin connections kept in the pool, against the built binary: sequential
// HTTP/1.0 clients sharing a few origin connections, two clients taking
// turns on shared connections each getting its own answers, an empty
// answer that ends with its head, origins that close idle connections or
// drop a request (a GET sent again, a POST never), origins that send more
// than their framing says or anything while idle, the pool's bounds and
// expiry, and a full pool giving up descriptors so that new clients are
// served.  Each origin here serves every connection
// on a thread of its own and counts connections and requests.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/dump.hpp"
#include "support/endpoints.hpp"
#include "support/guards.hpp"
#include "support/http_origin.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

// An origin on 127.0.0.1 that serves each connection on a thread of its
// own with handler(fd, index of the connection, origin) and closes it when
// the handler returns.  The destructor shuts every connection down, so a
// handler blocked in a read returns at once.
class ThreadedOrigin {
public:
    using Handler = std::function<void(int fd, int index, ThreadedOrigin& origin)>;
    explicit ThreadedOrigin(Handler handler) : handler_(std::move(handler))
    {
        listen_fd_ = listen_on(INADDR_LOOPBACK, 256, &port_, SOCK_NONBLOCK);
        acceptor_ = std::thread([this] { run(); });
    }
    ~ThreadedOrigin()
    {
        stop_ = true;
        acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : open_)
                shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : workers_)
            t.join();
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }
    ThreadedOrigin(const ThreadedOrigin&) = delete;
    ThreadedOrigin& operator=(const ThreadedOrigin&) = delete;

    int port() const
    {
        return port_;
    }
    int connections() const
    {
        return connections_.load();
    }
    int finished() const
    {
        return finished_.load();
    }
    int requests() const
    {
        return requests_.load();
    }
    void count_request()
    {
        requests_++;
    }
    void record(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_ += bytes;
    }
    std::string received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::string authority() const
    {
        return "127.0.0.1:" + std::to_string(port_);
    }

private:
    void run()
    {
        while (!stop_) {
            pollfd p = {listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int index = connections_++;
            std::lock_guard<std::mutex> lock(mutex_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd, index] {
                handler_(fd, index, *this);
                {
                    std::lock_guard<std::mutex> inner(mutex_);
                    for (int& open : open_)
                        if (open == fd)
                            open = -1;
                }
                close(fd);
                finished_++;
            });
        }
    }

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> finished_{0};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::string received_;
    std::thread acceptor_;
};

std::string answer_with(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Longer than the pool keeps a connection idle: a handler waits this long
// for the next request.
constexpr int IDLE_READ_MS = 20000;

// Answers every request on the connection with its target as the body.
void answer_each(int fd, int, ThreadedOrigin& origin)
{
    std::string pending;
    HttpRequest req;
    while (read_request(fd, pending, req, IDLE_READ_MS)) {
        origin.count_request();
        origin.record(req.head + req.body);
        if (!send_all(fd, answer_with(req.target)))
            return;
    }
}

// A handler whose first connection answers its first request with what
// first sends, and is then held until the pool would have let it go;
// later connections are answered as answer_each does.
ThreadedOrigin::Handler first_then_each(std::function<void(int fd, const HttpRequest& req)> first)
{
    return [first = std::move(first)](int fd, int index, ThreadedOrigin& o) {
        if (index > 0) {
            answer_each(fd, index, o);
            return;
        }
        std::string pending;
        HttpRequest req;
        if (!read_request(fd, pending, req))
            return;
        o.count_request();
        first(fd, req);
        read_request(fd, pending, req, IDLE_READ_MS);
    };
}

// A request line and Host for target at origin.
std::string get(const ThreadedOrigin& origin, const std::string& target,
                const std::string& version = "HTTP/1.1", const std::string& extra = "")
{
    return "GET http://" + origin.authority() + target + " " + version +
           "\r\nHost: " + origin.authority() + "\r\n" + extra + "\r\n";
}

// A request sent on a new client connection, read until the proxy closes.
std::string ask(int proxy_port, const std::string& request, int timeout_ms = 5000)
{
    Fd client(connect_loopback(proxy_port));
    if (client.get() < 0 || !send_all(client.get(), request))
        return "";
    bool eof = false;
    return read_to_eof(client.get(), timeout_ms, eof);
}

// The gauge of idle pooled connections as the proxy's metrics page shows it.
long idle_pooled(int proxy_port)
{
    std::string page = ask_proxy("127.0.0.1", proxy_port, "http://quillmere.stats/metrics");
    const std::string label = "\nquillmere_origin_idle_connections ";
    size_t at = page.find(label);
    return at == std::string::npos ? -1 : strtol(page.c_str() + at + label.size(), nullptr, 10);
}

long metric(int proxy_port, const std::string& name)
{
    return proxy_metric("127.0.0.1", proxy_port, name);
}

// The body of an answer read whole, or "" without a head.
std::string body_of(const std::string& reply)
{
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

} // namespace

// 999: one fewer than a connection may carry, so that those used stay
// idle at the end.
TEST(OriginPool, ThousandHttp10ClientsShareAFewOriginConnections)
{
    constexpr int CLIENTS = 999;
    ThreadedOrigin origin(answer_each);
    ProxyGuard guard;
    for (int i = 0; i < CLIENTS; i++) {
        std::string target = "/" + std::to_string(i);
        std::string reply = ask(guard.proxy.port, get(origin, target, "HTTP/1.0"));
        ASSERT_EQ(body_of(reply), target) << reply;
        // The client's connection ends after its answer, and it is told so.
        ASSERT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    }
    EXPECT_LE(origin.connections(), 10);
    EXPECT_EQ(origin.requests(), CLIENTS);
    // The request line keeps its version and asks the origin to keep the
    // connection.
    std::string first = origin.received().substr(0, origin.received().find("\r\n\r\n") + 4);
    EXPECT_EQ(first.substr(0, first.find("\r\n")), "GET /0 HTTP/1.0");
    EXPECT_EQ(lower(header_value(first, "connection")), "keep-alive") << first;
    EXPECT_EQ(metric(guard.proxy.port, "origin_connections_opened"), origin.connections());
    EXPECT_EQ(metric(guard.proxy.port, "origin_reused"), CLIENTS - origin.connections());
    EXPECT_EQ(idle_pooled(guard.proxy.port), origin.connections());
}

TEST(OriginPool, TwoClientsTakingTurnsGetTheirOwnAnswersOverASharedConnection)
{
    ThreadedOrigin origin(answer_each);
    ProxyGuard guard;
    Fd clients[2] = {Fd(connect_loopback(guard.proxy.port)),
                     Fd(connect_loopback(guard.proxy.port))};
    for (int i = 0; i < 40; i++) {
        int c = i % 2;
        // Bodies of different lengths, so that a byte crossing over shows.
        std::string target =
            "/client" + std::to_string(c) + "/" + std::string(static_cast<size_t>(i), 'x');
        ASSERT_TRUE(send_all(clients[c].get(), get(origin, target)));
        std::string want = with_via(answer_with(target));
        EXPECT_EQ(recv_at_least(clients[c].get(), want.size()), want) << "request " << i;
    }
    // Nothing more waits on either connection.
    pause_ms(100);
    EXPECT_EQ(read_now(clients[0].get()), "");
    EXPECT_EQ(read_now(clients[1].get()), "");
    EXPECT_EQ(origin.connections(), 1);
    EXPECT_EQ(metric(guard.proxy.port, "origin_reused"), 39);
}

TEST(OriginPool, AnOriginClosingIdleConnectionsIsNeverSentARequestOnOne)
{
    // One answer per connection, which is then closed while idle.
    ThreadedOrigin origin([](int fd, int, ThreadedOrigin& o) {
        std::string pending;
        HttpRequest req;
        if (!read_request(fd, pending, req))
            return;
        o.count_request();
        send_all(fd, answer_with(req.target));
        pause_ms(30);
    });
    ProxyGuard guard;
    Fd client(connect_loopback(guard.proxy.port));
    for (int i = 0; i < 10; i++) {
        std::string target = "/" + std::to_string(i);
        ASSERT_TRUE(send_all(client.get(), get(origin, target)));
        std::string want = with_via(answer_with(target));
        ASSERT_EQ(recv_at_least(client.get(), want.size()), want) << "request " << i;
        pause_ms(150);
    }
    EXPECT_EQ(origin.connections(), 10);
    EXPECT_EQ(origin.requests(), 10);
    EXPECT_EQ(metric(guard.proxy.port, "origin_retried"), 0);
    EXPECT_EQ(idle_pooled(guard.proxy.port), 0);
}

// Each answer below ends where its framing says, so one origin connection
// carries them all; the HTTP/1.0 answer without keep-alive is the last on
// it, and the request after it opens a second.
TEST(OriginPool, EveryFramedAnswerLeavesItsConnectionForTheNext)
{
    struct Step {
        const char* target;
        const char* method;
        std::string answer; // what the origin sends
        std::string body;   // what of it the client gets after the head
    };
    const std::vector<Step> steps = {
        {"/chunked", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
         "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"},
        {"/head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", ""},
        {"/none", "GET", "HTTP/1.1 204 No Content\r\n\r\n", ""},
        {"/same", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", ""},
        {"/old", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nold",
         "old"},
        {"/last", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nlast", "last"},
        {"/fresh", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh", "fresh"},
    };
    ThreadedOrigin origin([&steps](int fd, int, ThreadedOrigin& o) {
        std::string pending;
        HttpRequest req;
        while (read_request(fd, pending, req, IDLE_READ_MS)) {
            o.count_request();
            for (const Step& step : steps)
                if (req.target == step.target)
                    send_all(fd, step.answer);
            if (req.target == "/last")
                return;
        }
    });
    ProxyGuard guard;
    Fd client(connect_loopback(guard.proxy.port));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.target);
        ASSERT_TRUE(send_all(client.get(), std::string(step.method) + " http://" +
                                               origin.authority() + step.target +
                                               " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string head = recv_until(client.get(), "\r\n\r\n");
        ASSERT_NE(head.find("\r\n\r\n"), std::string::npos) << head;
        std::string rest = head.substr(head.find("\r\n\r\n") + 4);
        if (rest.size() < step.body.size())
            rest += recv_at_least(client.get(), step.body.size() - rest.size());
        EXPECT_EQ(rest, step.body);
        pause_ms(50);
        EXPECT_EQ(read_now(client.get()), "");
    }
    EXPECT_EQ(origin.requests(), 7);
    EXPECT_EQ(origin.connections(), 2);
    EXPECT_EQ(metric(guard.proxy.port, "origin_reused"), 5);
}

// An answer of Content-Length 0 ends with its head: an origin that keeps
// its connection sends nothing after it, and the client's next request (a
// chunked POST after a small one, as a smart-HTTP push sends them) goes on
// at once, on the same origin connection.
TEST(OriginPool, AnEmptyAnswerEndsWithItsHeadAndTheNextRequestGoesOn)
{
    const std::string chunked_end = "\r\n0\r\n\r\n";
    ThreadedOrigin origin([&chunked_end](int fd, int, ThreadedOrigin& o) {
        std::string pending;
        HttpRequest req;
        while (read_request(fd, pending, req, IDLE_READ_MS)) {
            o.count_request();
            if (lower(header_value(req.head, "transfer-encoding")) != "chunked") {
                o.record(req.head + req.body);
                send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            while (pending.find(chunked_end) == std::string::npos) {
                std::string more = recv_until(fd, chunked_end);
                if (more.empty())
                    return;
                pending += more;
            }
            size_t end = pending.find(chunked_end) + chunked_end.size();
            o.record(req.head + pending.substr(0, end));
            pending.erase(0, end);
            send_all(fd, answer_with("chunked body taken"));
        }
    });
    ProxyGuard guard;
    Fd client(connect_loopback(guard.proxy.port));
    const std::string target = "http://" + origin.authority() + "/repo.git/git-receive-pack";
    ASSERT_TRUE(send_all(client.get(), "POST " + target +
                                           " HTTP/1.1\r\nHost: " + origin.authority() +
                                           "\r\nContent-Length: 4\r\n\r\n0000"));
    std::string empty = recv_until(client.get(), "\r\n\r\n");
    EXPECT_EQ(empty.substr(0, empty.find("\r\n")), "HTTP/1.1 200 OK") << empty;
    EXPECT_EQ(header_value(empty, "content-length"), "0") << empty;
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(send_all(client.get(),
                             "POST " + target + " HTTP/1.1\r\nHost: " + origin.authority() +
                                 "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello" + chunked_end));
        std::string want = with_via(answer_with("chunked body taken"));
        EXPECT_EQ(recv_at_least(client.get(), want.size(), 3000), want);
    }
    EXPECT_EQ(origin.requests(), 3);
    EXPECT_EQ(origin.connections(), 1);
    EXPECT_EQ(metric(guard.proxy.port, "origin_reused"), 2);
}

namespace {

// The first connection answers one request and then reads the next one and
// closes without a word; every later connection answers all it is sent.
void drops_its_second_request(int fd, int index, ThreadedOrigin& origin)
{
    if (index > 0) {
        answer_each(fd, index, origin);
        return;
    }
    std::string pending;
    HttpRequest req;
    if (!read_request(fd, pending, req, IDLE_READ_MS))
        return;
    origin.count_request();
    origin.record(req.head + req.body);
    send_all(fd, answer_with(req.target));
    if (!read_request(fd, pending, req, IDLE_READ_MS))
        return;
    origin.count_request();
    origin.record(req.head + req.body);
}

} // namespace

TEST(OriginPool, AGetOnAConnectionTheOriginDropsIsSentAgainOnAFreshOne)
{
    ThreadedOrigin origin(drops_its_second_request);
    ProxyGuard guard;
    Fd client(connect_loopback(guard.proxy.port));
    for (const char* target : {"/first", "/second", "/third"}) {
        ASSERT_TRUE(send_all(client.get(), get(origin, target)));
        std::string want = with_via(answer_with(target));
        EXPECT_EQ(recv_at_least(client.get(), want.size()), want) << target;
    }
    EXPECT_EQ(origin.connections(), 2);
    EXPECT_EQ(origin.requests(), 4);
    EXPECT_EQ(metric(guard.proxy.port, "origin_retried"), 1);
    EXPECT_EQ(metric(guard.proxy.port, "origin_reused"), 2);
}

TEST(OriginPool, APostOnAConnectionTheOriginDropsGetsThe502PageAndIsSentOnce)
{
    ThreadedOrigin origin(drops_its_second_request);
    ProxyGuard guard;
    EXPECT_EQ(
        body_of(ask(guard.proxy.port, get(origin, "/first", "HTTP/1.1", "Connection: close\r\n"))),
        "/first");
    std::string post = "POST http://" + origin.authority() +
                       "/form HTTP/1.1\r\nHost: " + origin.authority() +
                       "\r\nContent-Length: 5\r\n\r\nhello";
    EXPECT_EQ(ask(guard.proxy.port, post),
              error_page(502, "No answer from " + origin.authority() + ": connection closed!"));
    pause_ms(200);
    std::string received = origin.received();
    EXPECT_EQ(count_of(received, "POST "), 1u) << received;
    EXPECT_EQ(origin.connections(), 1);
    EXPECT_EQ(metric(guard.proxy.port, "origin_retried"), 0);
}

TEST(OriginPool, BytesPastAnAnswersLengthNeverReachTheNextClient)
{
    ThreadedOrigin origin(first_then_each([](int fd, const HttpRequest&) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello0123456789");
    }));
    ProxyGuard guard;
    std::string first =
        ask(guard.proxy.port, get(origin, "/a", "HTTP/1.1", "Connection: close\r\n"));
    EXPECT_EQ(first, with_via("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n") +
                         "hello");
    for (int i = 0; i < 3; i++) {
        std::string reply =
            ask(guard.proxy.port, get(origin, "/b", "HTTP/1.1", "Connection: close\r\n"));
        EXPECT_EQ(body_of(reply), "/b") << reply;
        EXPECT_EQ(reply.find("0123456789"), std::string::npos) << reply;
    }
    EXPECT_EQ(origin.connections(), 2);
    EXPECT_EQ(metric(guard.proxy.port, "origin_excess_bytes"), 10);
}

TEST(OriginPool, AnOriginSendingWhileIdleHasThatConnectionClosed)
{
    ThreadedOrigin origin(first_then_each([](int fd, const HttpRequest& req) {
        send_all(fd, answer_with(req.target));
        pause_ms(100);
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsent");
    }));
    ProxyGuard guard;
    EXPECT_EQ(
        body_of(ask(guard.proxy.port, get(origin, "/a", "HTTP/1.1", "Connection: close\r\n"))),
        "/a");
    ASSERT_TRUE(wait_until([&] { return origin.finished() == 1; }, 5000))
        << "the proxy kept a connection its origin wrote to unasked";
    std::string reply =
        ask(guard.proxy.port, get(origin, "/b", "HTTP/1.1", "Connection: close\r\n"));
    EXPECT_EQ(body_of(reply), "/b") << reply;
    EXPECT_EQ(origin.connections(), 2);
    EXPECT_EQ(metric(guard.proxy.port, "origin_excess_bytes"), 42);
}

// 33 requests at once open 33 connections to one origin; once answered,
// all 33 stay idle in the pool (as many as were busy at once), or 32 under
// a fixed bound of 32; after 15 s idle none does.
TEST(OriginPool, ThirtyThreeAtOnceStayIdleUntilTheyExpire)
{
    struct Case {
        const char* settings;
        long idle;
        bool expire; // wait out the expiry too
    };
    for (Case c : {Case{"", 33, true}, Case{"pool_idle_per_origin 32\n", 32, false}}) {
        SCOPED_TRACE(c.settings);
        std::atomic<int> arrived{0};
        ThreadedOrigin origin([&arrived](int fd, int index, ThreadedOrigin& o) {
            std::string pending;
            HttpRequest req;
            if (!read_request(fd, pending, req))
                return;
            o.count_request();
            arrived++;
            // Held until all have come, so that none is answered on
            // another's connection.
            wait_until([&] { return arrived.load() >= 33; }, 5000);
            send_all(fd, answer_with(req.target));
            answer_each(fd, index, o);
        });
        ConfProxy q(c.settings);
        std::vector<std::unique_ptr<Fd>> clients;
        for (int i = 0; i < 33; i++) {
            clients.push_back(std::make_unique<Fd>(connect_loopback(q.proxy.port)));
            ASSERT_TRUE(send_all(clients.back()->get(), get(origin, "/" + std::to_string(i),
                                                            "HTTP/1.1", "Connection: close\r\n")));
        }
        for (int i = 0; i < 33; i++) {
            bool eof = false;
            EXPECT_EQ(body_of(read_to_eof(clients[static_cast<size_t>(i)]->get(), 10000, eof)),
                      "/" + std::to_string(i));
        }
        EXPECT_EQ(origin.connections(), 33);
        ASSERT_TRUE(wait_until([&] { return origin.finished() == 33 - c.idle; }, 5000));
        EXPECT_EQ(idle_pooled(q.proxy.port), c.idle);
        if (!c.expire)
            continue;
        // Expiry: closed by the proxy after 15 s idle, not much later.
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait_until([&] { return origin.finished() == 33; }, 20000));
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_GE(waited.count(), 13000);
        EXPECT_EQ(idle_pooled(q.proxy.port), 0);
    }
}

// With every descriptor the limit leaves held by idle pooled connections
// (one to each of many origins), a new client and its new origin
// connection still get theirs: the pool gives the longest idle ones up.
TEST(OriginPool, AFullPoolGivesUpDescriptorsForNewClients)
{
    constexpr int MAX_FDS = 32;
    constexpr int ORIGINS = 40;
    std::vector<std::unique_ptr<ThreadedOrigin>> origins;
    for (int i = 0; i < ORIGINS; i++)
        origins.push_back(std::make_unique<ThreadedOrigin>(answer_each));
    Proxy proxy = start_proxy_with_fd_limit({}, MAX_FDS);
    ProxyStopper stopper(proxy);
    ASSERT_GT(proxy.pid, 0);
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < ORIGINS; i++) {
            std::string target = "/" + std::to_string(round) + "/" + std::to_string(i);
            std::string reply =
                ask(proxy.port, get(*origins[static_cast<size_t>(i)], target, "HTTP/1.0"), 5000);
            EXPECT_EQ(body_of(reply), target)
                << "round " << round << ", origin " << i << ": " << reply;
        }
    }
    long idle = idle_pooled(proxy.port);
    EXPECT_GT(idle, 0);
    EXPECT_LT(idle, MAX_FDS);
    EXPECT_EQ(stop_proxy(proxy), 0);
}
