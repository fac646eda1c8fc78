// The running server under signals: SIGTERM stops it, SIGHUP runs the
// housekeeping, SIGUSR1 writes the census and the counters, SIGINT is not
// caught, and a vanished client does not end it.  The load gate is checked
// here too, through the counters of the dump.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/guards.hpp"
#include "support/load_stand_in.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The log's messages without their 26-character time stamps.
std::vector<std::string> messages(const std::string& path)
{
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line))
        out.push_back(line.size() >= 26 ? line.substr(26) : line);
    return out;
}

size_t count_of(const std::vector<std::string>& msgs, const std::string& text)
{
    size_t n = 0;
    for (const auto& m : msgs)
        n += m == text;
    return n;
}

const std::string DUMP_START = "SIGUSR1 received, debug dump follows.";
const std::string DUMP_END = "end debug dump.";
const char* const COUNTER_LABELS[] = {
    "total requests handled",
    "total connections handled",
    "total sockets listened",
    "total sockets opened",
    "total bad opens",
    "total bytes tx+rx",
    "connections refused due to load",
    "garbage collections",
    "idle connections killed",
};

struct Dump {
    std::vector<std::string> lines;
    std::string census;
    std::map<std::string, long> value;
};

// Sends SIGUSR1 and returns the dump that it writes to the log; fails the
// test when the dump does not come or is not the twelve lines in order.
Dump take_dump(const Proxy& proxy)
{
    Dump dump;
    size_t before = count_of(messages(proxy.log_path), DUMP_END);
    kill(proxy.pid, SIGUSR1);
    bool came =
        wait_until([&] { return count_of(messages(proxy.log_path), DUMP_END) > before; }, 5000);
    EXPECT_TRUE(came) << "no debug dump";
    std::vector<std::string> msgs = messages(proxy.log_path);
    size_t start = msgs.size();
    for (size_t i = msgs.size(); i-- > 0;) {
        if (msgs[i] == DUMP_START) {
            start = i;
            break;
        }
    }
    if (!came || start + 12 > msgs.size()) {
        ADD_FAILURE() << "incomplete debug dump";
        return dump;
    }
    dump.lines.assign(msgs.begin() + static_cast<long>(start),
                      msgs.begin() + static_cast<long>(start) + 12);
    EXPECT_EQ(dump.lines[11], DUMP_END);
    dump.census = dump.lines[1];
    for (size_t i = 0; i < 9; i++) {
        std::string label = std::string(COUNTER_LABELS[i]) + ": ";
        const std::string& line = dump.lines[i + 2];
        EXPECT_EQ(line.substr(0, label.size()), label) << "dump line " << i + 3;
        dump.value[COUNTER_LABELS[i]] = atol(line.c_str() + label.size());
    }
    return dump;
}

// Takes dumps until one satisfies pred (at most 50, 100 ms apart).
template <typename Pred>
Dump dump_when(const Proxy& proxy, Pred pred)
{
    Dump dump;
    for (int i = 0; i < 50; i++) {
        dump = take_dump(proxy);
        if (pred(dump))
            return dump;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the dump never showed the expected state; last census: " << dump.census;
    return dump;
}

std::string census(int servers, int clients, int ignores, int holders)
{
    return "servers: " + std::to_string(servers) + ", clients: " + std::to_string(clients) +
           ", ignores: " + std::to_string(ignores) + ", holders: " + std::to_string(holders);
}

const std::string ORIGIN_HEAD = response_with("");
// The same head as the client gets it.
const std::string CLIENT_HEAD = relayed(ORIGIN_HEAD);

// One request through the proxy to origin; returns what the client got.
std::string one_request(int proxy_port, int origin_port, const std::string& after_line = "\r\n")
{
    Fd fd(connect_loopback(proxy_port));
    EXPECT_GE(fd.get(), 0);
    send_all(fd.get(), "GET http://127.0.0.1:" + std::to_string(origin_port) + "/r HTTP/1.0\r\n" +
                           after_line);
    bool eof = false;
    std::string reply = read_to_eof(fd.get(), 5000, eof);
    EXPECT_TRUE(eof);
    return reply;
}

bool alive(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// An origin handler that reads the request line and holds its response
// until the proxy ends the connection (or hold_s seconds pass).
Origin::Handler holding(std::atomic<int>& lines, int hold_s = 10)
{
    return [&lines, hold_s](int fd, Origin& o) {
        o.record(recv_until(fd, "\n", 5000));
        lines++;
        auto deadline = Clock::now() + std::chrono::seconds(hold_s);
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, ms_left(deadline)) <= 0)
                return;
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0)
                o.record("<eof>");
            if (n <= 0)
                return;
        }
    };
}

} // namespace

TEST(Signals, SigtermShutsDown)
{
    // With nothing relaying the stop is prompt, a client still sending its
    // request line included.
    for (bool waiting_client : {false, true}) {
        SCOPED_TRACE(waiting_client ? "a client without its request line" : "idle");
        ProxyGuard guard;
        Fd waiting;
        if (waiting_client) {
            waiting.reset(connect_loopback(guard.proxy.port));
            send_all(waiting.get(), "GET http://127.0.");
        }
        auto sent = Clock::now();
        EXPECT_EQ(stop_proxy(guard.proxy, SIGTERM, 5), 0);
        EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(1500));
        std::vector<std::string> msgs = messages(guard.proxy.log_path);
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back(), "shutting down.");
        EXPECT_EQ(count_of(msgs, "shutting down."), 1u);
    }
}

namespace {

// An origin handler that answers with a close-delimited body of one line
// every 100 ms for run_ms, then closes.
Origin::Handler trickling(int run_ms, std::atomic<int>& started)
{
    return [run_ms, &started](int fd, Origin&) {
        Origin::read_head(fd);
        send_all(fd, "HTTP/1.0 200 OK\r\n\r\n");
        started++;
        auto end = Clock::now() + std::chrono::milliseconds(run_ms);
        for (int i = 0; Clock::now() < end; i++) {
            if (!send_all(fd, "line " + std::to_string(i) + "\n"))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
}

} // namespace

// SIGTERM during a download: a pair still relaying may finish within the
// grace period; one that has not finished by then is reset, so that its
// client cannot take a cut body for a whole one.
TEST(Signals, SigtermGivesRelayingPairsAGracePeriod)
{
    struct Case {
        const char* name;
        int run_ms;
        int end; // what the client's read ends with
    };
    const Case cases[] = {{"finishes within the grace", 1500, 0},
                          {"outlasts the grace", 12000, ECONNRESET}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> started{0};
        Origin origin(trickling(c.run_ms, started));
        ProxyGuard guard;
        Fd client(connect_loopback(guard.proxy.port));
        send_all(client.get(),
                 "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(wait_until([&] { return started.load() == 1; }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto sent = Clock::now();
        kill(guard.proxy.pid, SIGTERM);
        int end = -1;
        std::string got = read_to_end(client.get(), 10000, &end);
        auto ended = Clock::now() - sent;
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(stop_proxy(guard.proxy, 0, 3), 0);
        auto exited = Clock::now() - sent;
        if (c.end == 0) {
            EXPECT_NE(got.find("line 13\n"), std::string::npos) << "the body was cut:\n" << got;
            EXPECT_LT(exited, std::chrono::milliseconds(3500))
                << "the proxy waited past the pair's end";
        } else {
            EXPECT_GE(ended, std::chrono::milliseconds(4800));
            EXPECT_LT(ended, std::chrono::milliseconds(6500));
        }
    }
}

// The first SIGTERM is caught and the second meets the default action.  To
// tell the two apart, the second must come before the process can exit:
// the load sampler holds the loop while a stand-in load sleeps, and both
// SIGTERMs arrive during that sleep.  One SIGTERM alone then ends the
// process normally once the sample is done; a second ends it at once,
// killed by SIGTERM, without the shutdown line.
TEST(Signals, SecondSigtermEndsTheProcess)
{
    constexpr int SAMPLE_SLEEP_S = 4;
    for (int sigterms : {1, 2}) {
        SCOPED_TRACE(std::to_string(sigterms) + " SIGTERM while the sampler waits");
        LoadStandIn sampler;
        Proxy proxy = start_proxy_with_env({}, sampler.env());
        ProxyStopper stopper(proxy);
        ASSERT_GT(proxy.pid, 0);
        ASSERT_EQ(sampler.runs(), 1);

        sampler.sleep_first(SAMPLE_SLEEP_S);
        kill(proxy.pid, SIGALRM);
        ASSERT_TRUE(sampler.wait_for_runs(2, 2000)) << "SIGALRM did not start a sample";
        auto sampling_since = Clock::now();
        kill(proxy.pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(alive(proxy.pid)) << "the first SIGTERM ended the process at once";

        if (sigterms == 1) {
            EXPECT_EQ(stop_proxy(proxy, 0, SAMPLE_SLEEP_S + 3), 0);
            EXPECT_GE(Clock::now() - sampling_since, std::chrono::seconds(SAMPLE_SLEEP_S - 1));
            std::vector<std::string> msgs = messages(proxy.log_path);
            ASSERT_FALSE(msgs.empty());
            EXPECT_EQ(msgs.back(), "shutting down.");
            continue;
        }
        auto sent = Clock::now();
        kill(proxy.pid, SIGTERM);
        EXPECT_EQ(stop_proxy(proxy, 0, SAMPLE_SLEEP_S + 3), 128 + SIGTERM);
        auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        EXPECT_LT(took, 1000) << "the second SIGTERM waited for the sample";
        EXPECT_EQ(count_of(messages(proxy.log_path), "shutting down."), 0u);
    }
}

TEST(Signals, SigintIsNotCaught)
{
    Proxy proxy = start_proxy();
    ASSERT_GT(proxy.pid, 0);
    EXPECT_EQ(stop_proxy(proxy, SIGINT, 5), 128 + SIGINT);
    EXPECT_EQ(count_of(messages(proxy.log_path), "shutting down."), 0u);
}

TEST(Signals, CaughtSignalsDoNotEndTheProcess)
{
    Origin origin(respond_with("still here"));
    ProxyGuard guard;
    for (int sig : {SIGUSR1, SIGHUP, SIGALRM}) {
        SCOPED_TRACE(sig);
        // Twice in a row: the second may come before the first is handled.
        kill(guard.proxy.pid, sig);
        kill(guard.proxy.pid, sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(alive(guard.proxy.pid));
        EXPECT_EQ(one_request(guard.proxy.port, origin.port()), CLIENT_HEAD + "still here");
    }
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST(Signals, SighupCollectsClosedRecords)
{
    Origin origin(respond_with("x"));
    ProxyGuard guard;
    one_request(guard.proxy.port, origin.port());
    // The pair is closed but not freed yet: two holders besides the head.
    Dump before =
        dump_when(guard.proxy, [](Dump& d) { return d.value["total requests handled"] == 1; });
    EXPECT_EQ(before.census, census(0, 0, 0, 3));

    kill(guard.proxy.pid, SIGHUP);
    ASSERT_TRUE(wait_for_text(guard.proxy.log_path, "Finished cleaning memory/connections.", 5000));
    std::vector<std::string> msgs = messages(guard.proxy.log_path);
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[msgs.size() - 2], "SIGHUP received, cleaning up...");
    EXPECT_EQ(msgs.back(), "Finished cleaning memory/connections.");

    Dump after = take_dump(guard.proxy);
    EXPECT_EQ(after.census, census(0, 0, 0, 1));
    EXPECT_EQ(after.value["garbage collections"], before.value["garbage collections"] + 1);
    EXPECT_EQ(after.value["idle connections killed"], 0);
    EXPECT_EQ(after.value["total requests handled"], 1);
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

// Waits out the idle limit of 60 seconds, so this test takes a minute.
// The idle rule closes at the limit by itself, within a second; a client
// whose origin has sent nothing of its answer gets the 504 page first.
// SIGHUP then frees the closed records.
TEST(Signals, IdleConnectionsCloseAtTheLimit)
{
    std::atomic<int> lines{0};
    Origin origin(holding(lines, 120));
    ProxyGuard guard;
    Fd pair_client(connect_loopback(guard.proxy.port));
    ASSERT_GE(pair_client.get(), 0);
    send_all(pair_client.get(),
             "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/idle HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return lines.load() == 1; }, 5000));
    auto paired = Clock::now();
    Fd silent_client(connect_loopback(guard.proxy.port));
    ASSERT_GE(silent_client.get(), 0);
    Dump before =
        dump_when(guard.proxy, [](Dump& d) { return d.value["total connections handled"] == 3; });
    EXPECT_EQ(before.census, census(1, 1, 1, 1));

    std::this_thread::sleep_until(paired + std::chrono::milliseconds(59000));
    for (int fd : {pair_client.get(), silent_client.get()}) {
        pollfd p = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "closed before the idle limit";
    }
    bool eof = false;
    std::string page = read_to_eof(pair_client.get(), 3000, eof);
    auto closed = Clock::now();
    EXPECT_TRUE(eof);
    EXPECT_EQ(page, error_page(504, "Gateway Timeout"));
    EXPECT_LT(closed - paired, std::chrono::milliseconds(61000));
    EXPECT_EQ(read_to_eof(silent_client.get(), 3000, eof), "");
    EXPECT_TRUE(eof);
    // The origin's end of the pair was closed too.
    EXPECT_TRUE(
        wait_until([&] { return origin.received().find("<eof>") != std::string::npos; }, 5000));
    Dump after = take_dump(guard.proxy);
    EXPECT_EQ(after.value["idle connections killed"], 3);
    // Still holders until the next garbage collection.
    EXPECT_EQ(after.census, census(0, 0, 0, 4));
    // The forwarded request is counted when its client is closed.
    EXPECT_EQ(after.value["total requests handled"], 1);

    kill(guard.proxy.pid, SIGHUP);
    ASSERT_TRUE(wait_for_text(guard.proxy.log_path, "Finished cleaning memory/connections.", 5000));
    Dump collected = take_dump(guard.proxy);
    EXPECT_EQ(collected.census, census(0, 0, 0, 1));
    EXPECT_EQ(collected.value["garbage collections"], after.value["garbage collections"] + 1);
    EXPECT_EQ(collected.value["idle connections killed"], 3);
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

// The wall clock set back by a second (by a library preloaded into the
// proxy) makes no record look idle: durations are measured on the
// monotonic clock.
TEST(Signals, SettingTheClockBackClosesNothing)
{
    std::atomic<int> lines{0};
    Origin origin(holding(lines, 20));
    std::string flag = make_temp_dir() + "/clock-back";
    Proxy proxy = start_proxy_with_env({}, {{"LD_PRELOAD", CLOCK_BACK_LIBRARY},
                                            {"QUILLMERE_CLOCK_BACK", flag},
                                            {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ProxyStopper stopper(proxy);
    ASSERT_GT(proxy.pid, 0);
    Fd client(connect_loopback(proxy.port));
    send_all(client.get(),
             "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return lines.load() == 1; }, 5000));

    write_file(flag, "");
    kill(proxy.pid, SIGHUP);
    ASSERT_TRUE(wait_for_text(proxy.log_path, "Finished cleaning memory/connections.", 5000));
    Dump after = take_dump(proxy);
    EXPECT_EQ(after.value["idle connections killed"], 0);
    EXPECT_EQ(after.census, census(1, 0, 1, 1));
    pollfd p = {client.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the client was closed";
    EXPECT_EQ(stop_proxy(proxy, SIGKILL), 128 + SIGKILL);
}

TEST(Signals, DumpCountsTheTraffic)
{
    using namespace std::string_literals;
    const std::string body = "hello\nworld\0!"s;
    Origin origin(respond_with(body));
    ProxyGuard guard;
    Dump fresh = take_dump(guard.proxy);
    EXPECT_EQ(fresh.lines[0], DUMP_START);
    EXPECT_EQ(fresh.census, census(0, 0, 0, 1));
    for (const char* label : COUNTER_LABELS)
        EXPECT_EQ(fresh.value[label], 0) << label;

    // One forwarded request: the client's header lines and the whole
    // response are relayed; the rewritten request line and the lines the
    // proxy adds to both heads are not.
    const std::string headers = "Host: h\r\n\r\n";
    std::string reply = one_request(guard.proxy.port, origin.port(), "Host: h\r\n\r\n");
    EXPECT_EQ(reply, CLIENT_HEAD + body);
    const long relayed_bytes = static_cast<long>(headers.size() + ORIGIN_HEAD.size() + body.size());

    // One request for an origin that refuses the connection.
    int closed_port = free_port();
    std::string unreachable = one_request(guard.proxy.port, closed_port);
    EXPECT_EQ(unreachable.substr(0, unreachable.find("\r\n")), "HTTP/1.0 502 Bad Gateway");

    // The statistics page shows the counters before its own request.
    Fd stats(connect_loopback(guard.proxy.port));
    send_all(stats.get(), "GET http://quillmere.stats/ HTTP/1.0\r\n\r\n");
    bool eof = false;
    std::string page = read_to_eof(stats.get(), 5000, eof);
    EXPECT_TRUE(eof);
    const std::string bytes = std::to_string(2 * relayed_bytes);
    const std::vector<std::string> shown = {
        "Number of requests: 2<br>",
        "Number of connections: 4<br>",
        "Number of bad connections: 1<br>",
        "Number of opens: 1<br>",
        "Number of listens: 3<br>",
        "Number of bytes (tx+rx): " + bytes + "<br>",
        "Number of garbage collects: 0<br>",
        "Number of idle connection kills: 0<br>",
        "Number of refused connections due to high load: 0<br>",
    };
    for (const std::string& line : shown)
        EXPECT_NE(page.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << page;

    Dump dump =
        dump_when(guard.proxy, [](Dump& d) { return d.value["total requests handled"] == 3; });
    EXPECT_EQ(dump.census, census(0, 0, 0, 5));
    EXPECT_EQ(dump.value["total requests handled"], 3);
    EXPECT_EQ(dump.value["total connections handled"], 4);
    EXPECT_EQ(dump.value["total sockets listened"], 3);
    EXPECT_EQ(dump.value["total sockets opened"], 1);
    EXPECT_EQ(dump.value["total bad opens"], 1);
    EXPECT_EQ(dump.value["total bytes tx+rx"], 2 * relayed_bytes);
    EXPECT_EQ(dump.value["connections refused due to load"], 0);
    EXPECT_EQ(dump.value["garbage collections"], 0);
    EXPECT_EQ(dump.value["idle connections killed"], 0);

    // A dump changes nothing.
    Dump again = take_dump(guard.proxy);
    EXPECT_EQ(again.lines, dump.lines);
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST(Signals, DumpCensusOfLiveConnections)
{
    // A client the proxy has accepted but whose request line is not
    // complete is a client.
    for (const std::string& sent : {std::string(), std::string("GET http://127.0.0.1:80/ HT")}) {
        SCOPED_TRACE("sent \"" + sent + "\"");
        ProxyGuard guard;
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_GE(client.get(), 0);
        if (!sent.empty())
            send_all(client.get(), sent);
        Dump dump = dump_when(guard.proxy,
                              [](Dump& d) { return d.value["total connections handled"] == 1; });
        EXPECT_EQ(dump.census, census(0, 1, 0, 1));
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }

    // A pair being relayed while the origin holds its response is one
    // server and one ignore; once it ends, both are holders.
    std::atomic<int> lines{0};
    Origin origin(holding(lines));
    ProxyGuard guard;
    Fd client(connect_loopback(guard.proxy.port));
    ASSERT_GE(client.get(), 0);
    send_all(client.get(),
             "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/hold HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return lines.load() == 1; }, 5000));
    EXPECT_EQ(take_dump(guard.proxy).census, census(1, 0, 1, 1));
    client.reset();
    Dump ended =
        dump_when(guard.proxy, [](Dump& d) { return d.value["total requests handled"] == 1; });
    EXPECT_EQ(ended.census, census(0, 0, 0, 3));
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST(Signals, ClientGoneDuringLargeWriteDoesNotEndTheProcess)
{
    Origin big([](int fd, Origin& o) {
        o.record(Origin::read_head(fd));
        std::string piece(65536, 'z');
        send_all(fd, "HTTP/1.0 200 OK\r\n\r\n");
        // Streams until the proxy ends the connection.
        for (int i = 0; i < 256; i++)
            if (!send_all(fd, piece))
                return;
    });
    Origin small(respond_with("next"));
    ProxyGuard guard;
    for (int round = 0; round < 6; round++) {
        // Closing with unread data resets the connection under the
        // proxy's writes; closing with nothing unread ends it with a FIN,
        // so that the proxy's next writes meet a reset and then a broken
        // pipe.
        bool abrupt = round % 2 == 0;
        SCOPED_TRACE(std::string(abrupt ? "abrupt" : "orderly") + " close, round " +
                     std::to_string(round));
        Fd client(connect_loopback(guard.proxy.port));
        ASSERT_GE(client.get(), 0);
        send_all(client.get(),
                 "GET http://127.0.0.1:" + std::to_string(big.port()) + "/big HTTP/1.0\r\n\r\n");
        EXPECT_GE(recv_at_least(client.get(), 100000, 5000).size(), 100000u);
        if (!abrupt) {
            char buf[65536];
            while (recv(client.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
        }
        client.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(alive(guard.proxy.pid));
        EXPECT_EQ(one_request(guard.proxy.port, small.port()), CLIENT_HEAD + "next");
    }
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST(Signals, LoadGate)
{
    const std::string& refusal = REFUSAL_PAGE;
    ASSERT_EQ(refusal.size(), 362u);

    {
        SCOPED_TRACE("-w -1 refuses every client");
        ProxyGuard guard({"-w", "-1"});
        for (int i = 0; i < 3; i++) {
            Fd client(connect_loopback(guard.proxy.port));
            ASSERT_GE(client.get(), 0);
            bool eof = false;
            EXPECT_EQ(read_to_eof(client.get(), 5000, eof), refusal);
            EXPECT_TRUE(eof);
        }
        Dump dump =
            dump_when(guard.proxy, [](Dump& d) { return d.value["total sockets listened"] == 3; });
        EXPECT_EQ(dump.value["connections refused due to load"], 3);
        EXPECT_EQ(dump.value["total connections handled"], 0);
        EXPECT_EQ(dump.value["total requests handled"], 0);
        EXPECT_EQ(dump.census, census(0, 0, 0, 1));
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }
    for (const char* threshold : {"0", "100000"}) {
        SCOPED_TRACE(std::string("-w ") + threshold + " admits");
        Origin origin(respond_with("in"));
        ProxyGuard guard({"-w", threshold});
        EXPECT_EQ(one_request(guard.proxy.port, origin.port()), CLIENT_HEAD + "in");
        Dump dump = take_dump(guard.proxy);
        EXPECT_EQ(dump.value["connections refused due to load"], 0);
        EXPECT_EQ(stop_proxy(guard.proxy), 0);
    }
}
