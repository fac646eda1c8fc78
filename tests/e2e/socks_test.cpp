// The SOCKS5 port end to end: curl with the proxy looking names up and
// without, to a plain and a TLS origin; the password file's names and
// passwords, right, wrong and unknown; the reply code of each refusal and
// failure; a parent (squid) carrying SOCKS tunnels, with failover and a
// parent that says no; a client that stalls in its greeting, one that
// sends a byte at a time and those that send what no step allows, while
// others are served; PySocks as a second client; and the access log and
// the counters of all of it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/dump.hpp"
#include "support/endpoints.hpp"
#include "support/guards.hpp"
#include "support/handshake_hole.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/script_origin.hpp"
#include "support/sockets.hpp"
#include "support/socks_client.hpp"
#include "support/squid.hpp"
#include "support/timing.hpp"

namespace {

// Sends data a byte at a time, 20 ms apart.
void trickle(int fd, const std::string& data)
{
    // Each byte goes out in its own send, and the pause gives the receiver time to read it before
    // the next, so a message reaches the proxy in pieces instead of whole.
    for (char byte : data) {
        send_all(fd, std::string(1, byte));
        pause_ms(20);
    }
}

// Builds the proxy's settings text with the SOCKS port on the first line. What is passed as extra
// follows unchanged, so it must consist of whole lines, each with its own line end.
std::string socks_settings(int socks_port, const std::string& extra = "")
{
    return "socks_port " + std::to_string(socks_port) + "\n" + extra;
}

// Runs curl through the SOCKS port and returns its exit status and output. The option decides who
// looks names up: --socks5-hostname hands the name to the proxy, --socks5 makes curl send an
// address. --fail turns an HTTP error status into a non-zero exit, so a status of 0 means the
// origin's answer really came. The caller's args must include the URL.
ProgramRun curl_socks(const std::string& option, int socks_port,
                      const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {
        "curl",       "--silent", "--show-error", "--fail",
        "--max-time", "20",       option,         "127.0.0.1:" + std::to_string(socks_port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {}, 30);
}

} // namespace

TEST(Socks, CurlReachesPlainAndTlsOriginsWithAndWithoutTheProxyLookingUp)
{
    TlsSite tls("secret.txt", "tls body\n");
    ASSERT_TRUE(tls.ready());
    Origin plain(respond_with("from plain\n"));
    int socks = free_port();
    std::string access = make_temp_dir() + "/access.log";
    // The origins' ports are known only once they listen, so both must exist before the proxy is
    // given its tunnel_ports.
    ConfProxy q(socks_settings(socks, "tunnel_ports " + std::to_string(plain.port()) + "," +
                                          std::to_string(tls.port()) + "\n"),
                {"-L", access});

    const struct {
        const char* option;
        std::string url;
        std::string body;
        std::string logged; // the access log's request line
    } cases[] = {
        {"--socks5-hostname", url_of("localhost", plain.port(), "a"), "from plain\n",
         "CONNECT localhost:" + std::to_string(plain.port()) + " SOCKS5"},
        {"--socks5", url_of("127.0.0.1", plain.port(), "b"), "from plain\n",
         "CONNECT 127.0.0.1:" + std::to_string(plain.port()) + " SOCKS5"},
        {"--socks5-hostname", "https://localhost:" + std::to_string(tls.port()) + "/secret.txt",
         "tls body\n", "CONNECT localhost:" + std::to_string(tls.port()) + " SOCKS5"},
        {"--socks5", "https://127.0.0.1:" + std::to_string(tls.port()) + "/secret.txt",
         "tls body\n", "CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " SOCKS5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.url);
        // The certificate matters only to the https rows. curl checks the host name against it, so
        // it has to be valid for both localhost and 127.0.0.1.
        ProgramRun run = curl_socks(c.option, socks, {"--cacert", tls.dir + "/cert.pem", c.url});
        EXPECT_EQ(run.status, 0) << run.err << read_file(q.proxy.log_path);
        EXPECT_EQ(run.out, c.body);
        // The line is written when the tunnel ends, which may come after
        // curl has.
        EXPECT_TRUE(wait_for_text(access, "\"" + c.logged + "\" 0 ")) << read_file(access);
    }
    std::string metrics = q.metrics();
    // A SOCKS tunnel counts in three places: as a SOCKS tunnel, as a tunnel and as a request. Four
    // curls therefore give 4 in each.
    EXPECT_EQ(metric_value(metrics, "socks_tunnels"), 4) << metrics;
    EXPECT_EQ(metric_value(metrics, "tunnels"), 4);
    EXPECT_EQ(metric_value(metrics, "requests"), 4);
    EXPECT_EQ(stop_proxy(q.proxy), 0);
}

// Checks credentials first through curl, which shows only success or failure, then through a bare
// handshake, which shows the exact bytes. Both kinds of attempt add to the counters read at the
// end, so adding a case changes the expected numbers there.
TEST(Socks, NamesAndPasswordsAreCheckedAsTheHttpSideChecksThem)
{
    Origin origin(respond_with("from origin\n"));
    TlsSite tls("secret.txt", "tls body\n");
    ASSERT_TRUE(tls.ready());
    // -n prints the entry instead of writing a file, -b takes the password from the command line,
    // and -B with -C 5 makes a bcrypt hash at a low cost, which keeps the checks quick.
    ProgramRun hash =
        run_program({"htpasswd", "-n", "-b", "-B", "-C", "5", "alice", "right"}, {}, 60);
    ASSERT_EQ(hash.status, 0) << hash.err;
    std::string dir = make_temp_dir();
    // htpasswd prints an empty line after the entry, so only the text up to the first line end is
    // kept.
    write_file(dir + "/passwd", hash.out.substr(0, hash.out.find('\n')) + "\n");
    int socks = free_port();
    std::string access = dir + "/access.log";
    ConfProxy q(socks_settings(socks, "auth_file " + dir +
                                          "/passwd\nauth_exempt 127.0.0.2\ntunnel_ports " +
                                          std::to_string(origin.port()) + "," +
                                          std::to_string(tls.port()) + "\n"),
                {"-L", access});
    std::string plain = url_of("127.0.0.1", origin.port(), "x");
    std::string secret = "https://127.0.0.1:" + std::to_string(tls.port()) + "/secret.txt";

    const struct {
        const char* name;
        const char* option;
        std::vector<std::string> credentials;
        // A reference to plain or secret above, both of which outlive the table.
        const std::string& url;
        const char* body; // null: refused
    } cases[] = {
        {"right", "--socks5-hostname", {"--proxy-user", "alice:right"}, plain, "from origin\n"},
        {"right again, remembered, to TLS",
         "--socks5",
         {"--proxy-user", "alice:right"},
         secret,
         "tls body\n"},
        {"wrong password", "--socks5-hostname", {"--proxy-user", "alice:wrong"}, secret, nullptr},
        {"unknown user", "--socks5", {"--proxy-user", "bob:right"}, plain, nullptr},
        {"none: no method fits", "--socks5-hostname", {}, plain, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.credentials;
        args.insert(args.end(), {"--cacert", tls.dir + "/cert.pem", c.url});
        ProgramRun run = curl_socks(c.option, socks, args);
        // Compares two truths, so a refused client that gets through fails the test just as an
        // accepted one that is turned away does.
        EXPECT_EQ(run.status == 0, c.body != nullptr) << run.err;
        EXPECT_EQ(run.out, c.body != nullptr ? c.body : "");
    }
    // The exact answers: a wrong password gets status 1 and the close, a
    // client offering no authentication gets method 0xFF.
    SocksOutcome wrong = socks_handshake(socks, "127.0.0.1", origin.port(), "alice", "wrong");
    Fd wrong_fd(wrong.fd);
    // Method 2, name and password, is chosen before the password is seen. The refusal comes only
    // in the next step, as the status checked below.
    EXPECT_EQ(wrong.method, std::string("\x05\x02", 2));
    EXPECT_EQ(wrong.status, std::string("\x01\x01", 2));
    EXPECT_EQ(recv_all(wrong.fd, 5000), "") << "closed after the answer";
    SocksOutcome none = socks_handshake(socks, "127.0.0.1", origin.port());
    Fd none_fd(none.fd);
    EXPECT_EQ(none.method, std::string("\x05\xff", 2));
    // The handshake may have met the close already; if not, the connection must end here without
    // further bytes.
    EXPECT_TRUE(none.closed || recv_all(none.fd, 5000).empty());

    // The lines are written as the tunnels end, so both must be in the file before it is read for
    // the counts below.
    EXPECT_TRUE(wait_until([&] { return count_of(read_file(access), " SOCKS5\" 0 ") == 2; }, 5000));
    std::string lines = read_file(access);
    EXPECT_EQ(count_of(lines, "127.0.0.1 - alice ["), 2u) << lines;
    EXPECT_EQ(count_of(lines, "\"CONNECT 127.0.0.1:"), 2u) << "refused clients made no request";
    // The metrics page, for a client that needs no credentials.
    std::string metrics = ask_proxy("127.0.0.2", q.proxy.port, "http://quillmere.stats/metrics");
    // The two successes are the first two rows. The three failures are the wrong password and the
    // unknown user through curl, and the wrong password in the bare handshake. The two clients
    // that offered no usable method gave no credentials, so they count as neither.
    EXPECT_EQ(metric_value(metrics, "auth_ok"), 2) << metrics;
    EXPECT_EQ(metric_value(metrics, "auth_failed"), 3);
    EXPECT_EQ(metric_value(metrics, "socks_tunnels"), 2);
    EXPECT_EQ(stop_proxy(q.proxy), 0);
}

// Sends one request for each outcome and compares the reply byte for byte, then checks that the
// counters and the access log add up to the same set of requests. A new row in the table also
// changes the totals further down.
TEST(Socks, EachRefusalAndFailureHasItsReplyCode)
{
    Origin origin(respond_with("from origin\n"));
    // Nothing listens on this port, so a connect to it is refused at once.
    int closed_port = free_port();
    HandshakeHole hole(INADDR_LOOPBACK);
    ASSERT_TRUE(hole.ready());
    int socks = free_port();
    std::string access = make_temp_dir() + "/access.log";
    // The port range leaves out only port 0, so the other refusals must come from their own rules
    // and not from the port check. The connect timeout of 1 keeps the row whose connect never
    // completes short.
    ConfProxy q(socks_settings(socks, "tunnel_ports 1-65535\nrefuse_hosts refused.test\n"
                                      "refuse_destinations 127.0.0.3\nconnect_timeout 1\n"),
                {"-L", access});

    const struct {
        const char* name;
        std::string host;
        int port;
        uint8_t command;
        int rep;
        // Sends the host in the request's name form even when it is written as an address.
        bool as_name = false;
    } cases[] = {
        {"reached", "127.0.0.1", origin.port(), 1, 0},
        {"reached by a name that is an address", "127.0.0.1", origin.port(), 1, 0, true},
        {"port 0: not among the tunnel ports", "127.0.0.1", 0, 1, 2},
        {"a name refuse_hosts names", "refused.test", origin.port(), 1, 2},
        {"an address refuse_destinations names", "127.0.0.3", origin.port(), 1, 2},
        {"the proxy's own SOCKS port", "127.0.0.1", socks, 1, 2},
        {"the proxy's own HTTP port", "localhost", q.proxy.port, 1, 2},
        {"a refused connection", "127.0.0.1", closed_port, 1, 5},
        {"a name that cannot be found", "nx.invalid", 80, 1, 4},
        {"a connect that never completes", "127.0.0.1", hole.port(), 1, 6},
        {"BIND", "127.0.0.1", origin.port(), 2, 7},
        {"UDP ASSOCIATE", "127.0.0.1", origin.port(), 3, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty name and password make the client offer no authentication, which is why method
        // 0 is expected next, even for requests that are refused afterwards.
        SocksOutcome got = socks_handshake(socks, c.host, c.port, "", "", c.command, c.as_name);
        Fd fd(got.fd);
        ASSERT_EQ(got.method, std::string("\x05\x00", 2));
        ASSERT_EQ(socks_rep(got), c.rep) << ::testing::PrintToString(got.reply);
        if (c.rep != 0) {
            // A refusal is ten bytes long: version, code, a reserved 0, address type 1, then four
            // address and two port bytes, all 0. For code 5 that is 05 05 00 01 and six zeros. The
            // lengths are given explicitly because a C string would end at its first zero byte.
            EXPECT_EQ(got.reply, std::string("\x05", 1) + static_cast<char>(c.rep) +
                                     std::string("\x00\x01\0\0\0\0\0\0", 8));
            EXPECT_EQ(recv_all(got.fd, 5000), "") << "closed after the reply";
            continue;
        }
        // The address the origin socket connected from.
        EXPECT_EQ(got.reply.substr(0, 8), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8));
        EXPECT_NE(got.reply.substr(8, 2), std::string("\0\0", 2));
        send_all(got.fd, "GET /x HTTP/1.1\r\nHost: o\r\n\r\n");
        EXPECT_NE(recv_all(got.fd, 5000).find("from origin\n"), std::string::npos);
    }
    // An address type not known is answered at its fourth byte.
    Fd fd(connect_loopback(socks));
    // One method is offered, number 0. The string is built by count because the literal "\0" would
    // give an empty one.
    send_all(fd.get(), socks_greeting(std::string(1, '\0')));
    EXPECT_EQ(recv_at_least(fd.get(), 2), std::string("\x05\x00", 2));
    // The type byte decides how long the address is, so with type 2 the proxy cannot tell where
    // the request ends. It must answer after these four bytes without waiting for more.
    send_all(fd.get(), std::string("\x05\x01\x00\x02", 4));
    EXPECT_EQ(recv_all(fd.get(), 5000), std::string("\x05\x08\x00\x01\0\0\0\0\0\0", 10));

    std::string metrics = q.metrics();
    // Code 2 is expected five times: port 0, the refused name, the refused address and the proxy's
    // own two ports. Code 7 comes from BIND and UDP ASSOCIATE, and code 8 from the raw client just
    // above.
    const struct {
        const char* rep;
        long count;
    } counts[] = {{"0x01", 0}, {"0x02", 5}, {"0x04", 1}, {"0x05", 1},
                  {"0x06", 1}, {"0x07", 2}, {"0x08", 1}};
    for (const auto& c : counts)
        EXPECT_EQ(metric_value(metrics, "socks_refused", std::string("rep=\"") + c.rep + "\""),
                  c.count)
            << c.rep << "\n"
            << metrics;
    EXPECT_EQ(metric_value(metrics, "socks_tunnels"), 2);
    EXPECT_EQ(metric_value(metrics, "origin_failures", "cause=\"refused\""), 1);
    // Twelve rows and the raw client make 13 lines: 2 tunnels and 11 refusals. Unlike a client
    // that fails to log in, one refused at the request step is logged.
    EXPECT_TRUE(wait_until([&] { return count_of(read_file(access), " SOCKS5\" ") == 13; }, 5000))
        << read_file(access);
    std::string lines = read_file(access);
    EXPECT_NE(
        lines.find("\"CONNECT refused.test:" + std::to_string(origin.port()) + " SOCKS5\" 2 "),
        std::string::npos)
        << lines;
    // The number after the quoted request is the reply code the client got, here 5 for the refused
    // connection.
    EXPECT_NE(lines.find("\"CONNECT 127.0.0.1:" + std::to_string(closed_port) + " SOCKS5\" 5 "),
              std::string::npos);
    EXPECT_NE(lines.find("\"CONNECT nx.invalid:80 SOCKS5\" 4 "), std::string::npos);
    EXPECT_EQ(stop_proxy(q.proxy), 0);
}

// Sends one tunnel through a dead parent's place to squid, and one to a parent that answers the
// CONNECT with 403. The first must succeed by failover; the second must become reply code 1 and
// not move on to another parent.
TEST(Socks, ParentsCarryTheTunnelWithFailoverAndTheirRefusalIsAFailure)
{
    REQUIRE_PROGRAM(squid_path(), "squid", "squid");
    Squid squid = start_squid();
    BackgroundStopper stop_squid(squid.program);
    ASSERT_NE(squid.port, 0) << read_file(squid.dir + "/cache.log");
    TlsSite tls("secret.txt", "tls body\n");
    ASSERT_TRUE(tls.ready());
    Origin refusing_parent(reply_with("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    // Nobody listens here. This parent is listed before squid, so a tunnel has a failure to get
    // past before squid carries it.
    int dead_parent = free_port();
    int socks = free_port();
    std::string tls_port = std::to_string(tls.port());
    // The "for" part ties the refusing parent to refusing.test, which keeps it out of curl's
    // tunnel to localhost. The other two parents have no such limit.
    ConfProxy q(
        socks_settings(socks, "tunnel_ports 1-65535\n"
                              "parent 127.0.0.1:" +
                                  std::to_string(refusing_parent.port()) + " for refusing.test\n" +
                                  "parent 127.0.0.1:" + std::to_string(dead_parent) +
                                  "\nparent 127.0.0.1:" + std::to_string(squid.port) + "\n"));

    ProgramRun run = curl_socks(
        "--socks5-hostname", socks,
        {"--cacert", tls.dir + "/cert.pem", "https://localhost:" + tls_port + "/secret.txt"});
    EXPECT_EQ(run.status, 0) << run.err << read_file(q.proxy.log_path);
    EXPECT_EQ(run.out, "tls body\n");
    // The CONNECT names localhost, so the name was passed on to the parent as the client gave it.
    EXPECT_TRUE(wait_for_text(squid.dir + "/access.log", "CONNECT localhost:" + tls_port))
        << squid_access_log(squid);
    // The path travels inside the TLS stream, so squid must see the CONNECT and nothing of the
    // request within.
    EXPECT_EQ(squid_access_log(squid).find("secret.txt"), std::string::npos);

    SocksOutcome refused = socks_handshake(socks, "refusing.test", 443);
    Fd refused_fd(refused.fd);
    EXPECT_EQ(socks_rep(refused), 1) << ::testing::PrintToString(refused.reply);
    EXPECT_NE(refusing_parent.received().find("CONNECT refusing.test:443 HTTP/1.1\r\n"),
              std::string::npos)
        << refusing_parent.received();

    std::string metrics = q.metrics();
    // The parents share one address, so the port in the label is what tells their counters apart.
    auto parent = [&](const char* name, int port) {
        return metric_value(metrics, name, "parent=\"127.0.0.1:" + std::to_string(port) + "\"");
    };
    // Squid counts 1, for curl's tunnel alone: the request that got the 403 was not tried there as
    // well.
    EXPECT_EQ(parent("parent_requests", squid.port), 1) << metrics;
    EXPECT_EQ(parent("parent_failures", dead_parent), 1);
    EXPECT_EQ(metric_value(metrics, "socks_tunnels"), 1);
    EXPECT_EQ(metric_value(metrics, "socks_refused", "rep=\"0x01\""), 1);
    EXPECT_EQ(stop_proxy(q.proxy), 0);
}

// Keeps one client stalled after its first byte while two others complete, then checks that the
// stalled one is cut off in time. After that it sends a row of malformed openings, which must be
// closed without reaching the origin.
TEST(Socks, AStalledGreetingHoldsNobodyUpAndWhatNoStepAllowsIsClosedUnanswered)
{
    Origin origin(respond_with("from origin\n"));
    int socks = free_port();
    ConfProxy q(socks_settings(socks, "socks_handshake_timeout 1\ntunnel_ports " +
                                          std::to_string(origin.port()) + "\n"));
    // Taken before the connect, so the time measured below cannot come out shorter than the
    // proxy's own wait.
    auto started = std::chrono::steady_clock::now();
    Fd stalled(connect_loopback(socks));
    // Only the version byte: the proxy still lacks the method count and the methods, so the
    // greeting stays unfinished.
    ASSERT_TRUE(send_all(stalled.get(), "\x05"));

    // Another client is served meanwhile, one a byte at a time too.
    std::string whole = socks_greeting(std::string(1, '\0'));
    std::string request = socks_request(1, "localhost", origin.port());
    Fd trickler(connect_loopback(socks));
    // The greeting is 3 bytes, about 60 ms at this pace, and the request for localhost 16 bytes,
    // about 320 ms. Both stay well inside the handshake bound of 1 s; a much slower trickle would
    // be cut off like the stalled client.
    trickle(trickler.get(), whole);
    EXPECT_EQ(recv_at_least(trickler.get(), 2), std::string("\x05\x00", 2));
    trickle(trickler.get(), request);
    EXPECT_EQ(recv_at_least(trickler.get(), 10).substr(0, 2), std::string("\x05\x00", 2));
    // Sent only once the ten-byte reply has been read. Tunnel bytes that arrive together with the
    // request get the client closed, as the last row of the table below shows.
    send_all(trickler.get(), "GET / HTTP/1.1\r\nHost: o\r\n\r\n");
    EXPECT_NE(recv_all(trickler.get(), 5000).find("from origin\n"), std::string::npos);

    SocksOutcome quick = socks_handshake(socks, "127.0.0.1", origin.port());
    EXPECT_EQ(socks_rep(quick), 0);
    close(quick.fd);

    // The stalled client is closed once its step's bound has run out.
    bool eof = false;
    // A timeout would also return an empty string, so eof is needed to show that the proxy closed
    // the connection.
    EXPECT_EQ(read_to_eof(stalled.get(), 5000, eof), "");
    EXPECT_TRUE(eof);
    // The bound is 1 s, and 900 ms leaves some slack for timing while still catching a close that
    // comes far too early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));

    // Closed without a byte of answer: two steps at once, SOCKS4, an HTTP
    // request, a reserved byte that is not 0.
    const struct {
        const char* name;
        std::string first; // sent at once
        std::string then;  // sent after the method answer
    } junk[] = {
        {"greeting and request together", whole + request, ""},
        {"SOCKS4", std::string("\x04\x01\x00\x50\x7f\0\0\x01\0", 9), ""},
        {"SOCKS4 again", std::string("\x04\x01\x00\x50\x7f\0\0\x01\0", 9), ""},
        {"an HTTP request", "GET http://x/ HTTP/1.1\r\n\r\n", ""},
        {"a reserved byte", whole, std::string("\x05\x01\x07\x01\x7f\0\0\x01\0\x50", 10)},
        {"a request and tunnel bytes together", whole, request + "GET /"},
    };
    for (const auto& c : junk) {
        SCOPED_TRACE(c.name);
        Fd fd(connect_loopback(socks));
        send_all(fd.get(), c.first);
        // Rows with a second part open with a valid greeting, so the two-byte method answer is due
        // and is read here. What the loop reads afterwards can then be held to nothing at all.
        if (!c.then.empty()) {
            EXPECT_EQ(recv_at_least(fd.get(), 2), std::string("\x05\x00", 2));
            send_all(fd.get(), c.then);
        }
        eof = false;
        EXPECT_EQ(read_to_eof(fd.get(), 5000, eof), "");
        EXPECT_TRUE(eof);
    }
    std::string log = read_file(q.proxy.log_path);
    // The two SOCKS4 rows come from one address and leave one line between them. The HTTP row
    // follows them and leaves none, so these counts depend on the order of the table.
    EXPECT_EQ(count_of(log, "SOCKS4 client 127.0.0.1 closed: SOCKS4 and 4a are not served"), 1u)
        << log;
    EXPECT_EQ(count_of(log, "client 127.0.0.1 closed: no SOCKS5 greeting"), 0u)
        << "the address was logged once already";
    // The two connections are the trickling client's and the quick one's. The first and last rows
    // above carried a valid request for this origin and still caused no connect.
    EXPECT_EQ(origin.connections(), 2) << "nothing of the refused clients reached the origin";
    EXPECT_EQ(stop_proxy(q.proxy), 0);
}

// Lets an independent client library read the replies, so the codes are checked by how it names
// them and not only by bytes.
TEST(Socks, PySocksReachesTheOriginAndNamesEachReplyCode)
{
    std::string python = system_python();
    REQUIRE_PYTHON_MODULE_OF(python, "socks", "python3-socks");
    Origin origin(respond_with("from origin\n"));
    int closed_port = free_port();
    int socks = free_port();
    // The closed port must be allowed, or the proxy would refuse it by rule with code 2 before
    // trying to connect and getting code 5. Port 9 is left out on purpose to get that code 2.
    ConfProxy q(socks_settings(socks, "tunnel_ports " + std::to_string(origin.port()) + "," +
                                          std::to_string(closed_port) + "\n"));
    // With rdns=True the library leaves lookups to the proxy, so nx.invalid fails there with code
    // 4; it uses the origin's port to pass the port check first. The head is cut off at the blank
    // line, so only the body is printed. An exception other than ProxyError ends the script with a
    // non-zero status.
    const char* script = R"(
import socks, sys
port, origin, closed = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
s = socks.socksocket()
s.set_proxy(socks.SOCKS5, "127.0.0.1", port, rdns=True)
s.settimeout(10)
s.connect(("localhost", origin))
s.sendall(b"GET / HTTP/1.0\r\n\r\n")
got = b""
while True:
    part = s.recv(4096)
    if not part:
        break
    got += part
print(got.split(b"\r\n\r\n", 1)[1].decode(), end="")
for target in (("127.0.0.1", closed), ("127.0.0.1", 9), ("nx.invalid", origin)):
    s = socks.socksocket()
    s.set_proxy(socks.SOCKS5, "127.0.0.1", port, rdns=True)
    s.settimeout(10)
    try:
        s.connect(target)
        print("connected")
    except socks.ProxyError as e:
        print(e.msg)
)";
    // With -c, sys.argv[0] is "-c" itself, so the three ports are arguments 1 to 3, in the order
    // the script unpacks them.
    ProgramRun run = run_program({python, "-c", script, std::to_string(socks),
                                  std::to_string(origin.port()), std::to_string(closed_port)},
                                 {}, 30);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "from origin\n"
                       "Socket error: 0x05: Connection refused\n"
                       "Socket error: 0x02: Connection not allowed by ruleset\n"
                       "Socket error: 0x04: Host unreachable\n");
    EXPECT_EQ(stop_proxy(q.proxy), 0);
}
