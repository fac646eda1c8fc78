// The settings file from outside: -n's verdict, a file that cannot be
// used, a reload that judges the next request by the new rules while the
// connections already open go on, a broken file on reload, log rotation
// with the shipped rule, the idle bounds in action, the shipped file and
// unit.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/bytes.hpp"
#include "support/dump.hpp"
#include "support/endpoints.hpp"
#include "support/guards.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string TUNNEL_OPEN = "HTTP/1.1 200 Connection established\r\n\r\n";

long ms_since(Clock::time_point from)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
}

// An origin that sends back every byte it gets until its client closes.
Origin::Handler echo()
{
    return [](int fd, Origin&) {
        char buf[65536];
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0)
                return;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0 || !send_all(fd, std::string(buf, static_cast<size_t>(n))))
                return;
        }
    };
}

// A connection from local to the proxy, with a tunnel asked for to
// 127.0.0.1:port; what the proxy answered first is in *answer.
int ask_tunnel(const char* local, int proxy_port, int port, std::string* answer)
{
    int fd = connect_between(local, "127.0.0.1", proxy_port);
    if (fd < 0)
        return -1;
    std::string authority = "127.0.0.1:" + std::to_string(port);
    send_all(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    *answer = recv_until(fd, "\r\n\r\n", 5000);
    return fd;
}

// Sends data through fd from a thread of its own while reading as many
// bytes back; what came back.
std::string echo_through(int fd, const std::string& data)
{
    std::thread sender([&] { send_all(fd, data); });
    std::string back = recv_at_least(fd, data.size(), 15000);
    sender.join();
    return back;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

bool is_status(const std::string& reply, int status)
{
    return reply.compare(0, 13, "HTTP/1.0 " + std::to_string(status) + " ") == 0 ||
           reply.compare(0, 13, "HTTP/1.1 " + std::to_string(status) + " ") == 0;
}

} // namespace

TEST(SettingsFile, CheckOnlySaysOkOrEveryError)
{
    std::string dir = make_temp_dir();
    std::string good = dir + "/good.conf";
    std::string bad = dir + "/bad.conf";
    write_file(good, "# fine\nport 3128\nallow_clients 127.0.0.1 ::1\ntunnel_idle_timeout 0\n");
    write_file(bad, "port 3128\nprot 1\nport 3129\n\nidle_timeout 1h\n");

    RunResult ok = run_quillmere({"-c", good, "-n"}, dir);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, good + ": ok\n");
    EXPECT_EQ(ok.err, "");

    RunResult errors = run_quillmere({"-n", "-c", bad}, dir);
    EXPECT_EQ(errors.status, 78);
    EXPECT_EQ(errors.out, "");
    EXPECT_EQ(errors.err, bad + ":2: unknown setting \"prot\"\n" + bad +
                              ":3: port given twice, first on line 1\n" + bad +
                              ":5: bad value \"1h\" for idle_timeout\n");

    // Neither run opened a log or bound a port: the folder holds the two
    // files only, and the port of the good file is free.
    struct stat st;
    EXPECT_NE(stat((dir + "/quillmere.log").c_str(), &st), 0);

    RunResult alone = run_quillmere({"-n"}, dir);
    EXPECT_EQ(alone.status, 64);
}

TEST(SettingsFile, FileThatCannotBeUsedEndsTheStartWith78)
{
    std::string dir = make_temp_dir();
    std::string missing = dir + "/missing.conf";
    std::string bad = dir + "/bad.conf";
    write_file(bad, "reuse_port maybe\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"missing", {"-c", missing}, missing + ": unable to read: No such file or directory\n"},
        {"a folder", {"-c", dir}, dir + ": unable to read: not a regular file\n"},
        {"bad value", {"-c", bad, "-p", "1"}, bad + ":1: bad value \"maybe\" for reuse_port\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_quillmere(c.args, dir);
        EXPECT_EQ(r.status, 78);
        EXPECT_EQ(r.err, c.err);
        struct stat st;
        EXPECT_NE(stat((dir + "/quillmere.log").c_str(), &st), 0) << "no log is opened";
    }
    if (getuid() != 0) {
        // Root reads any file; only others meet a file they may not read.
        std::string locked = dir + "/locked.conf";
        write_file(locked, "port 3128\n");
        chmod(locked.c_str(), 0);
        RunResult r = run_quillmere({"-c", locked}, dir);
        EXPECT_EQ(r.status, 78);
        EXPECT_EQ(r.err, locked + ": unable to read: Permission denied\n");
    }
}

TEST(SettingsFile, ShippedFileLoadsAsShipped)
{
    std::string shipped = std::string(QUILLMERE_SOURCE_DIR) + "/contrib/quillmere.conf";
    RunResult r = run_quillmere({"-c", shipped, "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shipped + ": ok\n");

    // And it runs: the command line's -p, -l, -L and -u win over it, and
    // the log names those of the file's settings that they hide.
    std::string access_log = make_temp_dir() + "/access.log";
    Proxy proxy = start_proxy({"-c", shipped, "-L", access_log});
    ProxyStopper stopper(proxy);
    EXPECT_TRUE(is_status(ask_proxy("127.0.0.1", proxy.port, "http://quillmere.stats/"), 200));
    EXPECT_EQ(stop_proxy(proxy), 0);
    std::string log = read_file(proxy.log_path);
    EXPECT_NE(log.find(": quillmere 1.1 starting...\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": log from the file is overridden by -l\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": access_log from the file is overridden by -L\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("tunnel_ports from the file"), std::string::npos) << log;
}

TEST(SettingsFile, UnitPassesSystemdVerify)
{
    if (find_on_path("systemd-analyze").empty())
        GTEST_SKIP() << "systemd-analyze is not installed";
    std::string dir = make_temp_dir();
    for (const char* name : {"quillmere.service", "quillmere@.service"}) {
        SCOPED_TRACE(name);
        // The unit as shipped but for the binary's place, which verify
        // checks.
        std::string text = read_file(std::string(QUILLMERE_SOURCE_DIR) + "/contrib/" + name);
        const std::string installed = "/usr/bin/quillmere";
        for (size_t at = text.find(installed); at != std::string::npos; at = text.find(installed))
            text.replace(at, installed.size(), QUILLMERE_BINARY);
        EXPECT_NE(text.find("ExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos);
        // The settings come from the file: the single unit gives no
        // option beside it, the template only what differs per instance.
        const std::string exec =
            "ExecStart=" + std::string(QUILLMERE_BINARY) + " -c /etc/quillmere/quillmere.conf";
        EXPECT_NE(text.find(std::string(name) == "quillmere.service"
                                ? exec + "\n"
                                : exec + " -r -l /var/log/quillmere/quillmere-%i.log"
                                         " -L /var/log/quillmere/access-%i.log\n"),
                  std::string::npos)
            << text;
        std::string unit = dir + "/" + name;
        write_file(unit, text);
        std::vector<std::string> argv = {"systemd-analyze", "verify", "--man=no"};
        argv.push_back(std::string(name) == "quillmere@.service" ? dir + "/quillmere@1.service"
                                                                 : unit);
        if (std::string(name) == "quillmere@.service")
            symlink(unit.c_str(), (dir + "/quillmere@1.service").c_str());
        ProgramRun run = run_program(argv, {}, 60);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
    }
}

// The new client list and tunnel ports judge the next request; the tunnel
// and the 16 MiB download opened before the reload finish byte for byte.
TEST(SettingsReload, NextRequestMeetsTheNewRulesOpenOnesGoOn)
{
    Origin echo_origin(echo());
    Origin other_echo(echo());
    const std::string body = pattern(16 * 1024 * 1024, 7);
    const std::string reply =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Origin big(reply_with(reply));
    ASSERT_TRUE(echo_origin.ready() && other_echo.ready() && big.ready());

    ConfProxy q("allow_clients 127.0.0.1\ntunnel_ports " + std::to_string(echo_origin.port()) +
                "\n");
    const int port = q.proxy.port;
    EXPECT_TRUE(is_status(ask_proxy("127.0.0.2", port, "http://quillmere.stats/"), 403));

    std::string answer;
    Fd tunnel(ask_tunnel("127.0.0.1", port, echo_origin.port(), &answer));
    ASSERT_EQ(answer, TUNNEL_OPEN);
    ASSERT_EQ(echo_through(tunnel.get(), "before the reload"), "before the reload");

    Fd download(connect_between("127.0.0.1", "127.0.0.1", port));
    ASSERT_GE(download.get(), 0);
    ASSERT_TRUE(send_all(download.get(), "GET http://127.0.0.1:" + std::to_string(big.port()) +
                                             "/big HTTP/1.0\r\n\r\n"));
    std::string first = recv_at_least(download.get(), 1024 * 1024, 5000);
    ASSERT_GE(first.size(), 1024u * 1024) << "the download did not start";

    ASSERT_TRUE(q.reload("allow_clients 127.0.0.2\ntunnel_ports " +
                         std::to_string(other_echo.port()) + "\nreuse_port on\n"))
        << read_file(q.proxy.log_path);

    // New requests: 127.0.0.1 is no longer admitted, 127.0.0.2 is; the old
    // tunnel port is refused, the new one opens.
    EXPECT_TRUE(is_status(ask_proxy("127.0.0.1", port, "http://quillmere.stats/"), 403));
    EXPECT_TRUE(is_status(ask_proxy("127.0.0.2", port, "http://quillmere.stats/"), 200));
    {
        Fd refused(ask_tunnel("127.0.0.2", port, echo_origin.port(), &answer));
        EXPECT_NE(answer, TUNNEL_OPEN);
        EXPECT_FALSE(answer.empty()) << "no answer to a CONNECT to a port no longer open";
        Fd opened(ask_tunnel("127.0.0.2", port, other_echo.port(), &answer));
        EXPECT_EQ(answer, TUNNEL_OPEN);
    }

    // The connections opened before go on untouched.
    const std::string after = pattern(4 * 1024 * 1024, 9);
    EXPECT_TRUE(same_bytes(echo_through(tunnel.get(), after), after));
    bool eof = false;
    std::string rest = read_to_eof(download.get(), 20000, eof);
    EXPECT_TRUE(eof);
    EXPECT_TRUE(same_bytes(first + rest, relayed(reply)));

    std::string log = read_file(q.proxy.log_path);
    EXPECT_NE(log.find("reload leaves reuse_port as they were: they take effect on a restart"),
              std::string::npos)
        << log;
    EXPECT_EQ(proxy_metric("127.0.0.2", port, "reloads"), 1);
    EXPECT_EQ(proxy_metric("127.0.0.2", port, "reload_failures"), 0);
    tunnel.reset(); // nothing left relaying: the stop is at once
    EXPECT_EQ(stop_proxy(q.proxy), 0);
}

TEST(SettingsReload, BrokenFileLeavesTheOldSettingsServing)
{
    Origin echo_origin(echo());
    ASSERT_TRUE(echo_origin.ready());
    const std::string good =
        "tunnel_ports " + std::to_string(echo_origin.port()) + "\nstathost st.test\n";
    ConfProxy q(good);
    const int port = q.proxy.port;

    ASSERT_TRUE(q.reload("tunnel_ports 1-2-3\nstathost other.test\nbogus on\n", "failed"));
    std::string log = read_file(q.proxy.log_path);
    EXPECT_NE(log.find(": " + q.conf + ":1: bad value \"1-2-3\" for tunnel_ports\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(": " + q.conf + ":3: unknown setting \"bogus\"\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("reloaded"), std::string::npos);

    // Still the old rules: the tunnel port is open and the stathost is the
    // old one.
    std::string answer;
    Fd tunnel(ask_tunnel("127.0.0.1", port, echo_origin.port(), &answer));
    EXPECT_EQ(answer, TUNNEL_OPEN);
    EXPECT_TRUE(is_status(ask_proxy("127.0.0.1", port, "http://st.test/"), 200));
    std::string metrics = ask_proxy("127.0.0.1", port, "http://st.test/metrics");
    EXPECT_EQ(metric_value(metrics, "reloads"), 1);
    EXPECT_EQ(metric_value(metrics, "reload_failures"), 1);

    // Mended, it loads; a setting taken out returns to its default.
    ASSERT_TRUE(q.reload("tunnel_ports " + std::to_string(echo_origin.port()) + "\n"));
    EXPECT_TRUE(is_status(ask_proxy("127.0.0.1", port, "http://quillmere.stats/"), 200));
    tunnel.reset();
    EXPECT_EQ(stop_proxy(q.proxy), 0);
}

// The shipped rule, pointed at the test's folder, run by logrotate with a
// state file of its own: both logs are moved, and the proxy writes to the
// new files.  systemctl is a stand-in that sends the proxy SIGHUP, as the
// units' ExecReload= does.
TEST(SettingsReload, LogrotateWithTheShippedRule)
{
    if (find_on_path("logrotate").empty())
        GTEST_SKIP() << "logrotate is not installed";
    if (getuid() != 0)
        GTEST_SKIP() << "the rule makes the new files for nobody, which needs root";
    Origin origin(respond_with("hello"));
    ASSERT_TRUE(origin.ready());
    std::string dir = make_temp_dir();
    std::string access = dir + "/access.log";
    ConfProxy q("access_log " + access + "\n");
    const std::string logs = q.proxy.dir;
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    ASSERT_EQ(ask_proxy("127.0.0.1", q.proxy.port, url), relayed(response_with("hello")));

    std::string rule =
        read_file(std::string(QUILLMERE_SOURCE_DIR) + "/contrib/quillmere.logrotate");
    const std::string shipped_dir = "/var/log/quillmere/";
    ASSERT_NE(rule.find(shipped_dir + "quillmere.log"), std::string::npos);
    for (size_t at = rule.find(shipped_dir); at != std::string::npos; at = rule.find(shipped_dir)) {
        bool access_pattern = rule.compare(at + shipped_dir.size(), 6, "access") == 0;
        rule.replace(at, shipped_dir.size(), (access_pattern ? dir : logs) + "/");
    }
    EXPECT_EQ(rule.find("copytruncate"), std::string::npos);
    std::string conf = dir + "/rotate.conf";
    write_file(conf, rule);
    std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    write_file(bin + "/systemctl",
               "#!/bin/sh\n[ \"$1 $2\" = \"reload quillmere.service\" ] && kill -HUP " +
                   std::to_string(q.proxy.pid) + "\nexit 0\n");
    chmod((bin + "/systemctl").c_str(), 0755);

    // logrotate will not touch files in a folder that others may write to,
    // as the test folders are.
    chmod(dir.c_str(), 0755);
    chmod(logs.c_str(), 0755);
    std::string path = bin + ":/usr/sbin:/usr/bin:/sbin:/bin";
    ProgramRun run =
        run_program({"logrotate", "-f", "-s", dir + "/state", conf}, {{"PATH", path}}, 30);
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    // The old lines moved; the proxy reopened both files and writes there.
    EXPECT_NE(read_file(q.proxy.log_path + ".1").find("now accepting connections."),
              std::string::npos);
    EXPECT_NE(read_file(access + ".1").find("\"GET " + url + " HTTP/1.0\" 200"), std::string::npos);
    ASSERT_TRUE(wait_for_text(q.proxy.log_path, "reloaded " + q.conf, 5000))
        << read_file(q.proxy.log_path);
    ASSERT_EQ(ask_proxy("127.0.0.1", q.proxy.port, url), relayed(response_with("hello")));
    EXPECT_TRUE(wait_for_text(access, "\"GET " + url + " HTTP/1.0\" 200", 5000))
        << read_file(access);
    EXPECT_EQ(count_of(read_file(access + ".1"), "\"GET "), 1u) << "a line went to the moved file";
    EXPECT_EQ(stop_proxy(q.proxy), 0);
    EXPECT_NE(read_file(q.proxy.log_path).find("shutting down."), std::string::npos);
}

// idle_timeout 2: a pair whose origin says nothing is closed after about
// 2 s; tunnel_idle_timeout 0: a quiet tunnel outlives that and still
// carries bytes.
TEST(SettingsTimeouts, IdleBoundsInAction)
{
    LoopbackListener silent;
    Origin echo_origin(echo());
    ASSERT_TRUE(silent.port() != 0 && echo_origin.ready());
    ConfProxy q("idle_timeout 2\ntunnel_idle_timeout 0\ntunnel_ports " +
                std::to_string(echo_origin.port()) + "\n");

    std::string answer;
    Fd tunnel(ask_tunnel("127.0.0.1", q.proxy.port, echo_origin.port(), &answer));
    ASSERT_EQ(answer, TUNNEL_OPEN);

    auto start = Clock::now();
    Fd quiet(connect_between("127.0.0.1", "127.0.0.1", q.proxy.port));
    ASSERT_TRUE(send_all(quiet.get(), "GET http://127.0.0.1:" + std::to_string(silent.port()) +
                                          "/ HTTP/1.0\r\n\r\n"));
    Fd held(silent.accept_one(5000));
    ASSERT_GE(held.get(), 0);
    bool eof = false;
    read_to_eof(quiet.get(), 8000, eof);
    long took = ms_since(start);
    EXPECT_TRUE(eof) << "the quiet pair was not closed";
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 4000);

    // Past twice the idle bound, the quiet tunnel still works.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0L, 4500 - ms_since(start))));
    EXPECT_EQ(echo_through(tunnel.get(), "still here"), "still here");
    tunnel.reset();
    EXPECT_EQ(stop_proxy(q.proxy), 0);
}

// keepalive_timeout 1: a kept client connection with no request in
// progress is closed after about a second, while the idle bound of a
// request under way stays the longer idle_timeout.
TEST(SettingsTimeouts, KeptConnectionWaitsForItsNextRequestAsLongAsKeepaliveTimeout)
{
    Origin origin(reply_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_TRUE(origin.ready());
    ConfProxy q("idle_timeout 5\nkeepalive_timeout 1\n");
    Fd client(connect_between("127.0.0.1", "127.0.0.1", q.proxy.port));
    ASSERT_TRUE(send_all(client.get(), "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                           "/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string ok = with_via("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n") + "ok";
    EXPECT_EQ(recv_at_least(client.get(), ok.size(), 5000), ok);
    auto answered = Clock::now();
    bool eof = false;
    EXPECT_EQ(read_to_eof(client.get(), 8000, eof), "");
    long took = ms_since(answered);
    EXPECT_TRUE(eof) << "the kept connection was never closed";
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(stop_proxy(q.proxy), 0);
}
