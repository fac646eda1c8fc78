// handle_request and complete_request over real sockets: every outcome of
// a client's request line, with its page, record state and counters.
#include <gtest/gtest.h>

#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "app/config.hpp"
#include "app/event_loop.hpp"
#include "conn/conn_list.hpp"
#include "conn/timers.hpp"
#include "http/exchange.hpp"
#include "http/forward.hpp"
#include "http/handle_request.hpp"
#include "http/pages.hpp"
#include "log/clock.hpp"
#include "log/stats.hpp"
#include "net/listener.hpp"
#include "net/origin.hpp"
#include "net/output.hpp"
#include "net/resolver.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/records.hpp"
#include "support/sockets.hpp"
#include <sys/epoll.h>

namespace {

using namespace std::string_literals;

// Drives one client record through the request code over real sockets and checks what the origin
// received, what the client got back, and the record and counters left behind. The fixture gives
// the record one end of a socket pair and keeps the other as browser_; a test writes there, runs
// turns of http_turn, and lets reach_origin pump the lookup and connect. The resolver reports its
// sockets through a callback into the set that reach_origin polls. Records, Config and Stats are
// process-wide, so tests with a table of cases call TearDown and then SetUp before each case.
std::set<int>& resolver_fds()
{
    // The set is static because watch_resolver is a plain function with no pointer to the fixture.
    // It therefore outlives a test, and SetUp has to empty it.
    static std::set<int> fds;
    return fds;
}

// An event mask of zero means the resolver has finished with the descriptor. With any other mask
// only the descriptor is kept, not the mask: reach_origin polls for reading.
void watch_resolver(int fd, uint32_t events)
{
    if (events == 0)
        resolver_fds().erase(fd);
    else
        resolver_fds().insert(fd);
}

// The pair SetUp and TearDown can run several times on one object, which is how the case tables
// start afresh. The fixture owns browser_ and the accepted origin sockets; the client's own
// descriptor belongs to its record.
class HandleRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_core_state();
        // The old resolver is closed and its descriptors forgotten before the new one opens,
        // because resolver_open is handed the callback that refills the set. A stale number left
        // there could be polled after the system had reused it.
        resolver_close();
        resolver_fds().clear();
        ASSERT_EQ(resolver_open(watch_resolver), 0);
        // The copy is taken before stathost changes, and TearDown puts it back. A second SetUp
        // without a TearDown between would save the altered settings as if they were the original
        // ones.
        saved_config_ = Config;
        Config.stathost = "quillmere.stats";
        rec_ = add_socket_record(CLIENT, &browser_);
        ASSERT_NE(rec_, nullptr);
        set_record_hooks();
        admit_client(rec_);
        Stats = StatsRecord{}; // the client record's own connection uncounted
    }
    void TearDown() override
    {
        reset_core_state();
        Config = saved_config_;
        close(browser_);
        browser_ = -1;
        for (int fd : origin_fds_)
            close(fd);
        origin_fds_.clear();
    }

    void send_text(const std::string& text)
    {
        ASSERT_TRUE(send_all(browser_, text));
    }

    // Serves the client record as the event loop does: handle_request
    // again while it waits and its socket is readable (the end of stream
    // after a line without LF is seen by the second read); then, when a
    // connect was started, waits for it to end and completes it.
    void handle_and_complete()
    {
        http_turn(rec_, policy_);
        // At most three more turns. The zero timeout ends the loop as soon as nothing is readable,
        // so a kept connection that is waiting for its next request does not stall the test.
        for (int i = 0; i < 3 && !rec_->dead && !origin_pending(rec_); i++) {
            pollfd ready = {rec_->fd, POLLIN, 0};
            if (poll(&ready, 1, 0) <= 0)
                break;
            http_turn(rec_, policy_);
        }
        if (!rec_->dead && origin_pending(rec_))
            reach_origin();
    }

    // Drives the origin attempt as the event loop does: the lookup (the
    // hosts here are literals, done on the next tick), then each connect
    // until it reports.
    void reach_origin()
    {
        // The bound keeps a lookup that never ends from hanging the test: 700 rounds of up to 10
        // ms each give the resolver's sockets about 7 seconds. Rounds without a resolver socket do
        // not wait here.
        for (int i = 0; i < 700 && !rec_->dead && origin_pending(rec_); i++) {
            // The resolver's own sockets, for a name that needs a query.
            std::vector<pollfd> fds;
            // The descriptors are copied out first, since resolver_process may call watch_resolver
            // and change the set; walking the set itself could then use an erased element.
            for (int fd : resolver_fds())
                fds.push_back({fd, POLLIN, 0});
            if (!fds.empty() && poll(fds.data(), fds.size(), 10) > 0) {
                for (const pollfd& p : fds)
                    if (p.revents != 0)
                        resolver_process(p.fd, static_cast<uint32_t>(p.revents));
            }
            timers_run(monotonic_ms());
            // A descriptor here means a connect is under way. A socket turns writable, or reports
            // an error, when its connect ends either way, so one poll covers success and refusal.
            // A failed assertion leaves only this helper; the calling test goes on to its own
            // checks.
            if (rec_->pending_fd >= 0) {
                pollfd p = {rec_->pending_fd, POLLOUT, 0};
                ASSERT_GT(poll(&p, 1, 5000), 0);
                // poll and epoll report the same bits.
                rec_->loop.connect_events = static_cast<uint32_t>(p.revents);
            }
            if (origin_has_news(rec_))
                advance_request(rec_);
        }
    }

    // The origin's end of the forwarded connection.
    int accept_origin(LoopbackListener& origin)
    {
        int fd = origin.accept_one();
        // Only a real descriptor is remembered, as TearDown closes whatever is in the list. A
        // failure is still returned, so the caller can assert on it or expect it.
        if (fd >= 0)
            origin_fds_.push_back(fd);
        return fd;
    }

    // What the client end has received, once the record is closed.
    std::string page_received()
    {
        return recv_all(browser_, 2000);
    }

    // Belongs to the core state, not to the fixture. Tests read dead and next after the connection
    // has closed, so they rely on a closed record staying readable until the state is reset.
    Conn* rec_ = nullptr;
    int browser_ = -1;
    std::vector<int> origin_fds_;
    ConfigRecord saved_config_ = {};
    // Empty rules, so no host is given a route. policy_ holds this member's address, which is why
    // it is declared first and must live as long.
    HostRules no_routes_ = {};
    // SetUp does not restore this. A test that changes stathost has to set it for each case; the
    // next test starts with a new fixture object.
    RequestPolicy policy_ = {"quillmere.stats", nullptr, nullptr, &no_routes_};
};

} // namespace

// The lookup and the connect are run apart from the first turn, so that the state between them can
// be checked: host and port are known and the record is still CLIENT, but no open has been
// counted.
TEST_F(HandleRequest, ForwardsTheRewrittenLine)
{
    LoopbackListener origin;
    const std::string p = std::to_string(origin.port());
    struct Case {
        const char* name;
        std::string sent;
        std::string host;
        std::string port;
        std::string at_origin;     // the head as rewritten, and the body that came with it
        std::string left_in_input; // the next request
        size_t relayed;            // bytes of the head after its line, and of the body
    };
    // The Host line is built from the request's target, not from what the client sent: "Host: x"
    // is replaced, and a request without one gains it. The host stays as written, so 0x7f000001 is
    // not turned into dotted form.
    const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
    // The origin is asked to keep the connection: an HTTP/1.1 request says
    // nothing, an HTTP/1.0 one says keep-alive.
    const std::string kept11 = "\r\n";
    const std::string kept10 = "Connection: keep-alive\r\n\r\n";
    const std::vector<Case> cases = {
        {"path, query and HTTP/1.1",
         "GET http://127.0.0.1:" + p + "/a/b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1", p,
         "GET /a/b?q=1 HTTP/1.1\r\n" + host + kept11, "", 11},
        {"scheme in upper case", "GET HTTP://127.0.0.1:" + p + "/ HTTP/1.0\r\n\r\n", "127.0.0.1", p,
         "GET / HTTP/1.0\r\n" + host + kept10, "", 2},
        {"bare LF, and the body after the head",
         "POST http://127.0.0.1:" + p + "/f HTTP/1.0\nA: b\nContent-Length: 4\n\nbody", "127.0.0.1",
         p, "POST /f HTTP/1.0\r\n" + host + "A: b\r\nContent-Length: 4\r\n" + kept10 + "body", "",
         28},
        {"hexadecimal address", "GET http://0x7f000001:" + p + "/ HTTP/1.0\r\n\r\n", "0x7f000001",
         p, "GET / HTTP/1.0\r\nHost: 0x7f000001:" + p + "\r\n" + kept10, "", 2},
        {"the next request waits", "GET http://127.0.0.1:" + p + "/ HTTP/1.1\r\n\r\nGET next",
         "127.0.0.1", p, "GET / HTTP/1.1\r\n" + host + kept11, "GET next", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new record and zeroed counters, while the listener outside the loop
        // serves them all. Each case must therefore accept its own connection, or the next one
        // would pick it up.
        TearDown();
        SetUp();
        send_text(c.sent);
        // An old value planted on purpose, so that the later comparison shows that forwarding
        // moved it.
        rec_->last_activity = 1000;
        http_turn(rec_, policy_);
        ASSERT_FALSE(rec_->dead);
        ASSERT_TRUE(origin_pending(rec_)) << "no lookup under way";
        EXPECT_EQ(rec_->type, CLIENT);
        EXPECT_STREQ(exchange_of(rec_)->host, c.host.c_str());
        EXPECT_EQ(std::to_string(exchange_of(rec_)->port), c.port);
        EXPECT_EQ(Stats.opens, 0u);

        reach_origin();
        EXPECT_EQ(rec_->type, IGNORE);
        EXPECT_EQ(rec_->pending_fd, -1);
        ASSERT_NE(rec_->peer, nullptr);
        EXPECT_EQ(rec_->peer->type, SERVER);
        EXPECT_EQ(rec_->peer->peer, rec_);
        EXPECT_EQ(rec_->peer->prev->next, rec_->peer) << "server record not in the list";
        EXPECT_EQ(Stats.connections, 1u);
        EXPECT_EQ(Stats.opens, 1u);
        EXPECT_EQ(Stats.requests, 0u);
        EXPECT_EQ(Stats.bad_connections, 0u);
        // The count uses the bytes as the client sent them, twice over. In the bare LF case these
        // are 5 for "A: b", 18 for Content-Length, 1 for the empty line and 4 of body: 28, hence
        // 56, although the rewritten head is longer.
        EXPECT_EQ(Stats.bytes, 2 * c.relayed) << "the rewritten line is not relayed traffic";
        // Bytes written count as activity, the rewritten line too.
        EXPECT_GT(rec_->last_activity, 1000);

        int at_origin = accept_origin(origin);
        ASSERT_GE(at_origin, 0);
        std::string got = recv_at_least(at_origin, c.at_origin.size(), 2000);
        // recv_at_least may return once the expected length is there; this second read picks up
        // any surplus, so extra bytes fail the comparison too.
        got += read_now(at_origin);
        EXPECT_EQ(got, c.at_origin);
        // Bytes past the end of the request must stay in the input buffer, neither sent to this
        // origin nor lost.
        EXPECT_EQ(std::string(buf_bytes(rec_->io.in), buf_size(rec_->io.in)), c.left_in_input);
        EXPECT_EQ(read_now(browser_), "") << "something was written to the client";

        // Closing the pair counts the request once.
        Conn* server = rec_->peer;
        close_conn(rec_);
        close_conn(server);
        EXPECT_EQ(Stats.requests, 1u);
    }
}

TEST_F(HandleRequest, NothingGoesOnBeforeTheHeadIsWhole)
{
    LoopbackListener origin;
    const std::string start = "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                              "/x HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n";
    for (size_t cut : {size_t{20}, start.size()}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        TearDown();
        SetUp();
        send_text(start.substr(0, cut));
        http_turn(rec_, policy_);
        EXPECT_FALSE(rec_->dead);
        EXPECT_FALSE(origin_pending(rec_)) << "a lookup before the head was whole";
        EXPECT_EQ(exchange_of(rec_)->host, nullptr);
        EXPECT_EQ(read_now(browser_), "");
        // Waits briefly for a connection that must not come; -1 means none did.
        EXPECT_EQ(origin.accept_one(100), -1);

        send_text(start.substr(cut) + "Content-Length: 4\r\n\r\nbody");
        handle_and_complete();
        ASSERT_EQ(rec_->type, IGNORE);
        int at_origin = accept_origin(origin);
        ASSERT_GE(at_origin, 0);
        // The keep-alive option is hop-by-hop; the origin gets the proxy's own.
        const std::string expected =
            "GET /x HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
            "\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\nbody";
        std::string got = recv_at_least(at_origin, expected.size(), 2000);
        got += read_now(at_origin);
        EXPECT_EQ(got, expected);
    }
}

TEST_F(HandleRequest, LongRequestLineGoesOnWhole)
{
    LoopbackListener origin;
    const std::string tail(9000, 'v');
    send_text("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/x" + tail +
              " HTTP/1.0\r\nHost: x\r\n\r\n");
    handle_and_complete();
    ASSERT_EQ(rec_->type, IGNORE);
    int at_origin = accept_origin(origin);
    ASSERT_GE(at_origin, 0);
    const std::string expected = "GET /x" + tail +
                                 " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                                 "\r\nConnection: keep-alive\r\n\r\n";
    std::string got = recv_at_least(at_origin, expected.size(), 2000);
    got += read_now(at_origin);
    // Lengths are compared first and the texts only as true or false, so a failure does not print
    // two lines of over 9000 bytes.
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST_F(HandleRequest, HeadCutShortByTheEndOfStreamIsNoRequest)
{
    LoopbackListener origin;
    send_text("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.0\r\nHost: x");
    // Only the sending half is closed. The browser end can still read, which lets the test prove
    // that no page was sent.
    ASSERT_EQ(shutdown(browser_, SHUT_WR), 0);
    handle_and_complete();
    EXPECT_TRUE(rec_->dead);
    EXPECT_EQ(page_received(), "");
    EXPECT_EQ(origin.accept_one(100), -1);
    EXPECT_EQ(Stats.requests, 0u);
}

TEST_F(HandleRequest, StatisticsPage)
{
    LoopbackListener origin;
    const std::string p = std::to_string(origin.port());
    struct Case {
        const char* name;
        const char* stathost;
        std::string line;
        bool stats;
    };
    const std::vector<Case> cases = {
        {"the stathost", "quillmere.stats", "GET http://quillmere.stats/ HTTP/1.0\r\n", true},
        {"kept HTTP/1.1 connection", "quillmere.stats", "GET http://quillmere.stats/ HTTP/1.1\r\n",
         true},
        {"prefix, port ignored", "quillmere.stats", "GET http://quillmere.stats2:99/x HTTP/1.0\r\n",
         true},
        {"upper-case scheme", "quillmere.stats", "GET HTTP://quillmere.stats/ HTTP/1.0\r\n", true},
        {"case-sensitive", "0x7f", "GET http://0X7F000001:" + p + "/ HTTP/1.0\r\n", false},
        {"host shorter than the stathost",
         "127.0.0.1:", "GET http://127.0.0.1:" + p + "/ HTTP/1.0\r\n", false},
        {"empty stathost matches nothing", "", "GET http://127.0.0.1:" + p + "/ HTTP/1.0\r\n",
         false},
        {"numeric stathost, port ignored", "127.0.0", "GET http://127.0.0.1:1/ HTTP/1.0\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        policy_.stathost = c.stathost;
        // Mostly different numbers, so that a counter printed in another's place would change the
        // page. The copy is needed because serving the page itself raises requests.
        Stats = StatsRecord{7, 6, 5, 4, 3, 2, 1, 0, 9, 1.5f, 10, 11, 12, 13, 0, 0};
        const StatsRecord before = Stats;
        send_text(c.line + "\r\n");
        handle_and_complete();
        if (c.stats && c.line.find("HTTP/1.1") != std::string::npos) {
            // The page in its kept form, and the next request is awaited.
            EXPECT_FALSE(rec_->dead);
            EXPECT_EQ(rec_->type, CLIENT);
            // The plain page's size serves only as the least amount to wait for. The kept form has
            // a different head, so its status line and Content-Length are checked instead of the
            // whole text.
            std::string page = recv_at_least(browser_, stats_page(before).size(), 2000);
            EXPECT_EQ(page.substr(0, 17), "HTTP/1.1 200 OK\r\n") << page;
            EXPECT_NE(page.find("\r\nContent-Length: "), std::string::npos) << page;
            EXPECT_EQ(Stats.requests, before.requests + 1);
        } else if (c.stats) {
            EXPECT_TRUE(rec_->dead);
            EXPECT_EQ(page_received(), stats_page(before)) << "page must show the counters before";
            EXPECT_EQ(Stats.requests, before.requests + 1);
            EXPECT_EQ(Stats.opens, before.opens);
            EXPECT_EQ(Stats.connections, before.connections);
            EXPECT_EQ(Stats.bad_connections, before.bad_connections);
        } else {
            // Without a match the request is forwarded like any other. The pair is still open at
            // this point, which is why requests has not moved.
            EXPECT_EQ(rec_->type, IGNORE) << "served the statistics page";
            EXPECT_EQ(read_now(browser_), "");
            EXPECT_GE(accept_origin(origin), 0);
            EXPECT_EQ(Stats.requests, before.requests);
        }
    }
}

// The path has to be exactly /metrics, with port and query disregarded. A trailing slash or a
// leading directory gives the statistics page instead.
TEST_F(HandleRequest, StathostPathChoosesMetricsOrStatisticsPage)
{
    struct Case {
        std::string line;
        bool metrics;
    };
    // The HTTP/1.1 case asks for close, so the record ends after its page in every case and the
    // page can be read to the end of the stream.
    const std::vector<Case> cases = {
        {"GET http://quillmere.stats/metrics HTTP/1.1\r\nConnection: close\r\n", true},
        {"GET http://quillmere.stats:80/metrics?x=1 HTTP/1.0\r\n", true},
        {"GET http://quillmere.stats/metrics/ HTTP/1.0\r\n", false},
        {"GET http://quillmere.stats/x/metrics HTTP/1.0\r\n", false},
        {"GET http://quillmere.stats/ HTTP/1.0\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        Stats = StatsRecord{7, 6, 5, 4, 3, 2, 1, 0, 9, 1.5f, 10, 11, 12, 13, 0, 0};
        const StatsRecord before = Stats;
        send_text(c.line + "\r\n");
        handle_and_complete();
        EXPECT_TRUE(rec_->dead);
        std::string page = page_received();
        if (c.metrics) {
            EXPECT_EQ(
                page.rfind("HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n", 0), 0u)
                << page;
            // The leading line feed ties the name to the start of a line and the trailing one ends
            // the number, so 7 cannot match 70. The page shows 7 while the counter afterwards
            // stands at 8.
            EXPECT_NE(page.find("\nquillmere_requests_total 7\n"), std::string::npos) << page;
            EXPECT_NE(page.find("\nquillmere_lookups_failed_total 12\n"), std::string::npos)
                << page;
            // The record being served is the one client; the head is a holder.
            EXPECT_NE(page.find("\nquillmere_open_connections{kind=\"clients\"} 1\n"),
                      std::string::npos)
                << page;
        } else {
            EXPECT_EQ(page, stats_page(before));
        }
        EXPECT_EQ(Stats.requests, before.requests + 1);
    }
}

TEST_F(HandleRequest, MalformedLineGetsItsPageAndACount)
{
    struct Case {
        std::string line;
        int status;
        const char* message;
    };
    // 65536 is one above the highest port number, 65535. The other lines each break a different
    // part of the request line, and only the unsupported version is answered with something other
    // than 400.
    const std::vector<Case> cases = {
        {"GET\r\n", 400, "Unintelligible request (type a)!"},
        // Empty lines before a request line are skipped: the next line is
        // taken for it, and "Host: x" holds a single blank.
        {"\r\n", 400, "Unintelligible request! (type d)"},
        {"GET /index.html HTTP/1.0\r\n", 400, "Unintelligible request! (type b)"},
        {"GET http:///x HTTP/1.0\r\n", 400, "Unintelligible request! (type c)"},
        {"GET http://origin/\r\n", 400, "Unintelligible request! (type d)"},
        {"GET http://origin:65536/ HTTP/1.0\r\n", 400,
         "Malformed request: bad port in the request target!"},
        {"GET http://origin/a b HTTP/1.1\r\n", 400,
         "Malformed request: blank in the request target!"},
        {"GET http://origin/ HTTP/2.0\r\n", 505, "HTTP Version Not Supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TearDown();
        SetUp();
        send_text(c.line + "Host: x\r\n\r\n");
        // One turn is enough: the whole head has been sent and the refusal needs no origin. It
        // counts under refused_framing alone, not as a request or a bad connection.
        http_turn(rec_, policy_);
        EXPECT_TRUE(rec_->dead);
        EXPECT_EQ(rec_->pending_fd, -1);
        EXPECT_EQ(page_received(), error_page(c.status, c.message));
        EXPECT_EQ(Stats.refused_framing, 1u);
        EXPECT_EQ(Stats.requests, 0u);
        EXPECT_EQ(Stats.bad_connections, 0u);
        EXPECT_EQ(Stats.connections, 0u);
        EXPECT_EQ(Stats.opens, 0u);
    }
}

TEST_F(HandleRequest, UnreachableOriginGetsTheBadGatewayPage)
{
    const std::string refused = std::to_string(free_port());
    struct Case {
        std::string line;
        std::string message; // the start of the page's message
        FailureCause cause;  // CAUSE_NONE: whichever lookup failure the system gives
    };
    const std::vector<Case> cases = {
        {"GET http://127.0.0.1:" + refused + "/ HTTP/1.0\r\n",
         "Unable to connect to 127.0.0.1:" + refused + ": connection refused!", CAUSE_REFUSED},
        {"GET http://[::1]:" + refused + "/ HTTP/1.0\r\n",
         "Unable to connect to [::1]:" + refused + ": ", CAUSE_NONE},
        // Not a literal, so a lookup; here no name server can be asked.
        {"GET http://256.256.256.256/ HTTP/1.0\r\n",
         "Unable to connect to 256.256.256.256:80: ", CAUSE_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        send_text(c.line + "\r\n");
        // Counted after SetUp, so the difference covers only this request: the client's socket
        // goes, giving one fewer, and a leaked origin or resolver socket would show as a higher
        // number.
        int open_before = count_open_fds();
        handle_and_complete();
        EXPECT_TRUE(rec_->dead);
        // The client's socket is closed and no origin socket is left.
        EXPECT_EQ(count_open_fds(), open_before - 1);
        std::string page = page_received();
        ASSERT_GT(page.size(), 12u) << "no page";
        // A known cause allows the whole page to be compared. Otherwise the reason depends on the
        // system, and only the status and the start of the message are fixed.
        if (c.cause != CAUSE_NONE) {
            EXPECT_EQ(page, error_page(502, c.message));
            EXPECT_EQ(Stats.origin_failures[c.cause], 1u);
        } else {
            // Where the system's name servers are silent rather than absent,
            // the lookup runs out of time instead.
            std::string status = page.substr(0, page.find("\r\n"));
            EXPECT_TRUE(status == "HTTP/1.0 502 Bad Gateway" ||
                        status == "HTTP/1.0 504 Gateway Timeout")
                << status;
            EXPECT_NE(page.find("occurred: " + c.message), std::string::npos) << page;
        }
        // Adding up all the causes shows that exactly one failure was recorded, even where the
        // test cannot say which.
        unsigned long failures = 0;
        for (unsigned long n : Stats.origin_failures)
            failures += n;
        EXPECT_EQ(failures, 1u);
        // Unlike a malformed line, a valid request whose origin fails does count as a request, and
        // also as a bad connection.
        EXPECT_EQ(Stats.requests, 1u);
        EXPECT_EQ(Stats.bad_connections, 1u);
        EXPECT_EQ(Stats.opens, 0u);
        EXPECT_EQ(Stats.connections, 0u);
        // No server record was made.
        EXPECT_EQ(rec_->next, nullptr);
    }
}

TEST_F(HandleRequest, NothingReadClosesSilently)
{
    ASSERT_EQ(shutdown(browser_, SHUT_WR), 0);
    // With no byte buffered, the end of stream closes the record in a single turn; a partial head
    // needs a second read.
    http_turn(rec_, policy_);
    EXPECT_TRUE(rec_->dead);
    EXPECT_EQ(page_received(), "");
    EXPECT_EQ(Stats.requests, 0u);
    EXPECT_EQ(Stats.bad_connections, 0u);
    EXPECT_EQ(Stats.opens, 0u);
}

TEST_F(HandleRequest, ReadErrorClosesSilently)
{
    // A TCP client that resets its connection before sending a line.
    int ends[2];
    // A reset needs TCP, so the fixture's record is closed and replaced by one on this pair. The
    // near end then belongs to the new record, and reset_close disposes of the far one.
    ASSERT_TRUE(tcp_pair(ends));
    int far = ends[0];
    int near = ends[1];
    set_nonblocking(near);
    close_conn(rec_);
    Conn* rec = add_conn(CLIENT, near);
    admit_client(rec);
    ASSERT_TRUE(send_all(far, "GET http://o"));
    reset_close(far);
    pollfd p = {near, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0);
    // Several turns are allowed because the partial line may be read before the error is seen.
    // Either way the record must end without counting a request.
    for (int i = 0; i < 3 && !rec->dead; i++)
        http_turn(rec, policy_);
    EXPECT_TRUE(rec->dead);
    EXPECT_EQ(Stats.requests, 0u);
    EXPECT_EQ(Stats.bad_connections, 0u);
}
