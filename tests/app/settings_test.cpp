// The settings file laid under the command line into Config and the time
// bounds, at start and on reload: the command line wins, a setting taken
// out returns to its default, a broken file changes nothing.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "app/config.hpp"
#include "app/route_settings.hpp"
#include "app/settings.hpp"
#include "app/tls_settings.hpp"
#include "conn/timeouts.hpp"
#include "http/proxy_auth.hpp"
#include "log/log.hpp"
#include "log/stats.hpp"
#include "log/tls_stats.hpp"
#include "net/tls_context.hpp"
#include "support/capture.hpp"
#include "support/process.hpp"
#include "support/tls_files.hpp"

namespace {

// Writes each range as low-high, joined by commas. A single port has equal ends, so 443 gives
// "443-443", and an empty list gives "".
std::string tunnel_text(const PortList& list)
{
    std::string text;
    for (size_t i = 0; i < list.count; i++)
        text += (i ? "," : "") + std::to_string(list.items[i].low) + "-" +
                std::to_string(list.items[i].high);
    return text;
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_temp_dir();
        conf_ = dir_ + "/q.conf";
        log_ = dir_ + "/q.log";
        saved_config_ = Config;
        saved_timeouts_ = timeouts;
        saved_stats_ = Stats;
        Config.clients = {};
        Config.refused_destinations = {};
        Config.tunnel_ports = {};
        default_client_networks(Config.clients);
        // As if -l named the test's log.
        Config.logfile_name = log_.c_str();
        options_given = SET_LOG;
        log_file = fopen(log_.c_str(), "ae");
        config_file_name = conf_.c_str();
    }
    void TearDown() override
    {
        // Put the file's strings back to the defaults so nothing of it stays.
        write_file(conf_, "");
        options_given = SET_LOG;
        StderrCapture quiet;
        reload_settings();
        fclose(log_file);
        log_file = nullptr;
        network_list_free(Config.clients);
        network_list_free(Config.refused_destinations);
        port_list_free(Config.tunnel_ports);
        Config = saved_config_;
        timeouts = saved_timeouts_;
        Stats = saved_stats_;
        config_file_name = nullptr;
        check_config_only = false;
        options_given = 0;
        tls_port = 0;
        tls_context_install(nullptr, {});
        TlsStats = {};
    }

    // Returns what load_settings returns: the tests expect -1 when the start goes on, 0 for a good
    // file in check-only mode, and 78 for errors.
    int load(const std::string& text)
    {
        write_file(conf_, text);
        StderrCapture capture;
        int result = load_settings();
        err_ = capture.text();
        return result;
    }
    // There is no result to return; a test judges a reload by Config, timeouts, Stats, err_ and
    // the log.
    void reload(const std::string& text)
    {
        write_file(conf_, text);
        StderrCapture capture;
        reload_settings();
        err_ = capture.text();
    }

    std::string dir_, conf_, log_, err_;
    ConfigRecord saved_config_;
    Timeouts saved_timeouts_;
    StatsRecord saved_stats_;
};

} // namespace

TEST_F(SettingsTest, CommandLineWinsAndDefaultsComeBack)
{
    // As if -s cmd.test and -w 3 were given.
    options_given |= SET_STATHOST | SET_MAX_LOAD;
    Config.stathost = "cmd.test";
    Config.max_load = 3.0f;
    ASSERT_EQ(
        load(
            "stathost file.test\nmax_load 1\ntunnel_ports 443\nidle_timeout 2\nconnect_timeout 3s\n"
            "allow_clients 127.0.0.2\nport 3128\n"),
        -1);
    EXPECT_EQ(err_, "");
    EXPECT_STREQ(Config.stathost, "cmd.test");
    EXPECT_FLOAT_EQ(Config.max_load, 3.0f);
    EXPECT_EQ(Config.port, 3128);
    EXPECT_EQ(tunnel_text(Config.tunnel_ports), "443-443");
    // allow_clients in the file replaces the default networks instead of adding to them.
    EXPECT_EQ(Config.clients.count, 1u);
    // A plain number is in seconds, so 2 becomes 2000 ms; "3s" for connect_timeout gives 3000 in
    // the same way.
    EXPECT_EQ(timeouts.idle_ms, 2000);
    EXPECT_EQ(timeouts.tunnel_idle_ms, 2000) << "the tunnel bound follows the idle bound";
    EXPECT_EQ(timeouts.keepalive_ms, 2000);
    EXPECT_EQ(timeouts.connect_ms, 3000);
    EXPECT_EQ(timeouts.lookup_ms, 5000);

    // Taken out of the file, each returns to its default; the port is not
    // changed by a reload, and the log says so.
    reload("tunnel_idle_timeout 0\n");
    EXPECT_EQ(Config.tunnel_ports.count, 0u);
    EXPECT_EQ(Config.clients.count, 8u);
    EXPECT_EQ(Config.port, 3128);
    EXPECT_STREQ(Config.stathost, "cmd.test");
    EXPECT_EQ(timeouts.idle_ms, 60000);
    // An explicit 0 is kept, so the tunnel bound no longer follows the idle bound, which is back
    // at 60000.
    EXPECT_EQ(timeouts.tunnel_idle_ms, 0);
    EXPECT_EQ(timeouts.connect_ms, 10000);
    std::string log = read_file(log_);
    EXPECT_NE(log.find(": reload leaves port as they were: they take effect on a restart\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(": reloaded " + conf_ + "\n"), std::string::npos) << log;
    // The counters are compared with the saved ones because SetUp does not reset Stats.
    EXPECT_EQ(Stats.reloads, saved_stats_.reloads + 1);
    EXPECT_EQ(Stats.reload_failures, saved_stats_.reload_failures);
}

TEST_F(SettingsTest, BrokenFileOnReloadChangesNothing)
{
    ASSERT_EQ(load("tunnel_ports 443\nstathost st.test\nlookup_timeout 2\n"), -1);
    // The first three lines are good and differ from the loaded values, so a reload that applied
    // settings line by line would show up below.
    reload("tunnel_ports 80\nstathost other.test\nlookup_timeout 1\nbogus 1\nidle_timeout x\n");
    EXPECT_EQ(tunnel_text(Config.tunnel_ports), "443-443");
    EXPECT_STREQ(Config.stathost, "st.test");
    EXPECT_EQ(timeouts.lookup_ms, 2000);
    EXPECT_EQ(Stats.reload_failures, saved_stats_.reload_failures + 1);
    const std::string errors = conf_ + ":4: unknown setting \"bogus\"\n" + conf_ +
                               ":5: bad value \"x\" for idle_timeout\n";
    EXPECT_EQ(err_, errors);
    std::string log = read_file(log_);
    EXPECT_NE(log.find(": " + conf_ + ":4: unknown setting \"bogus\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": reload of " + conf_ + " failed: the settings stay as they were\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("reloaded"), std::string::npos);
}

TEST_F(SettingsTest, CheckOnlyAndStartErrors)
{
    check_config_only = true;
    EXPECT_EQ(load("port 3128\n"), 0);
    EXPECT_EQ(load("port 65536\nport 1\n"), 78);
    EXPECT_EQ(err_, conf_ + ":1: bad value \"65536\" for port\n" + conf_ +
                        ":2: port given twice, first on line 1\n");
    unlink(conf_.c_str());
    StderrCapture capture;
    EXPECT_EQ(load_settings(), 78);
    EXPECT_EQ(capture.text(), conf_ + ": unable to read: No such file or directory\n");
}

// The SOCKS port needs its own socket: taken at start, not on a reload,
// and never the HTTP port, which the command line may have named.
TEST_F(SettingsTest, SocksPortAndHandshakeBound)
{
    ASSERT_EQ(load("socks_port 1080\nsocks_handshake_timeout 2\n"), -1);
    EXPECT_EQ(err_, "");
    EXPECT_EQ(Config.socks_port, 1080);
    EXPECT_EQ(timeouts.socks_handshake_ms, 2000);
    reload("socks_port 1081\n");
    EXPECT_EQ(Config.socks_port, 1080);
    EXPECT_EQ(timeouts.socks_handshake_ms, 10000) << "the bound is back at its default";
    std::string log = read_file(log_);
    EXPECT_NE(log.find(": reload leaves socks_port as they were: they take effect on a restart\n"),
              std::string::npos)
        << log;

    Config.socks_port = 0;
    EXPECT_EQ(load("port 3128\nsocks_port 3128\n"), 78);
    EXPECT_EQ(err_, conf_ + ": socks_port 3128 is also the HTTP port\n");
    // As if -p 1080 were given.
    options_given |= SET_PORT;
    Config.port = 1080;
    Config.socks_port = 0;
    EXPECT_EQ(load("port 3128\nsocks_port 1080\n"), 78);
    EXPECT_EQ(err_, conf_ + ": socks_port 1080 is also the HTTP port\n");
}

TEST_F(SettingsTest, ReloadReplacesTheRoutesWhole)
{
    // Lists the live routes in order, with the parent's label or "direct" for each, so one
    // comparison covers count, order and kind.
    auto labels = [] {
        std::string text;
        for (size_t i = 0; i < host_rules.count; i++)
            text += std::string(i ? " " : "") + (host_rules.lines[i].kind == ROUTE_PARENT
                                                     ? host_rules.lines[i].label.data()
                                                     : "direct");
        return text;
    };
    ASSERT_EQ(
        load("parent a:Secret1@old.test:3128\ndirect for .corp.test\nrefuse_hosts ads.test\n"), -1);
    EXPECT_EQ(labels(), "old.test:3128 direct");
    EXPECT_TRUE(host_refused(host_rules, "ads.test"));

    reload("parent new1.test:1 for *.example.org\nparent new2.test:2\nallow_hosts .test\n");
    EXPECT_EQ(labels(), "new1.test:1 new2.test:2");
    EXPECT_FALSE(host_refused(host_rules, "ads.test")) << "the old refuse list is gone";
    // The new file has an allow list, so a name outside .test is now refused.
    EXPECT_TRUE(host_refused(host_rules, "example.net"));

    // A broken file changes nothing, and its messages never show the
    // password of the line they judge.
    reload("parent u:Secret2@broken.test:0\nparent fine.test:1\n");
    EXPECT_EQ(labels(), "new1.test:1 new2.test:2");
    EXPECT_EQ(err_, conf_ + ":1: bad parent \"...@broken.test:0\": a port is 1 to 65535\n");
    std::string log = read_file(log_);
    // The log holds everything since the first load, so this covers Secret1 as well as Secret2.
    EXPECT_EQ(log.find("Secret"), std::string::npos) << log;

    // An empty file is a valid one: it clears the routes, and without an allow list example.net is
    // no longer refused.
    reload("");
    EXPECT_EQ(host_rules.count, 0u);
    EXPECT_FALSE(host_refused(host_rules, "example.net"));
}

// The parser table's built-in values, which the manual pages and
// contrib/quillmere.conf are checked against, are the defaults the
// program applies: a file that writes each of them leaves everything as
// an empty file does.
TEST_F(SettingsTest, EveryBuiltInValueOfTheTableIsTheDefault)
{
    struct Snapshot {
        std::string text;
        Timeouts bounds;
    };
    auto snapshot = [] {
        std::string text =
            std::to_string(Config.port) + " " + Config.logfile_name + " " + Config.stathost + " " +
            Config.user + " " + std::to_string(Config.max_load) + " " +
            std::to_string(Config.bind_given) + " " + std::to_string(Config.reuse_port) + " " +
            (Config.access_log_name != nullptr ? Config.access_log_name : "-") + " " +
            tunnel_text(Config.tunnel_ports) + " " +
            std::to_string(Config.refused_destinations.count) + " clients";
        for (size_t i = 0; i < Config.clients.count; i++) {
            char shown[INET6_ADDRSTRLEN];
            const Network& n = Config.clients.items[i];
            inet_ntop(n.family, n.addr, shown, sizeof shown);
            text += std::string(" ") + shown + "/" + std::to_string(n.prefix);
        }
        return Snapshot{text, timeouts};
    };
    auto same_bounds = [](const Timeouts& a, const Timeouts& b) {
        return a.idle_ms == b.idle_ms && a.tunnel_idle_ms == b.tunnel_idle_ms &&
               a.keepalive_ms == b.keepalive_ms && a.connect_ms == b.connect_ms &&
               a.lookup_ms == b.lookup_ms && a.attempt_ms == b.attempt_ms &&
               a.tls_handshake_ms == b.tls_handshake_ms;
    };

    std::string every_default;
    SettingInfo info;
    size_t written = 0;
    for (size_t i = 0; setting_info(i, &info); i++) {
        if (strcmp(info.name, "auth_realm") == 0) {
            EXPECT_STREQ(info.built_in, DEFAULT_AUTH_REALM);
        }
        if (info.built_in != nullptr) {
            every_default += std::string(info.name) + " " + info.built_in + "\n";
            written++;
        }
    }
    EXPECT_GE(written, 9u) << every_default;

    // Nothing from the command line this time, so the log name counts too.
    options_given = 0;
    ASSERT_EQ(load(""), -1) << err_;
    Snapshot empty = snapshot();
    ASSERT_EQ(load(every_default), -1) << err_;
    Snapshot defaults = snapshot();
    EXPECT_EQ(defaults.text, empty.text) << every_default;
    EXPECT_TRUE(same_bounds(defaults.bounds, empty.bounds)) << every_default;
    EXPECT_TRUE(same_bounds(empty.bounds, Timeouts{}));

    // Back to the test's own log for the tear-down's reload.
    ASSERT_EQ(load("log " + log_ + "\n"), -1) << err_;
    options_given = SET_LOG;
}

// The log names every setting of the file that an option overrides, at
// start and after each valid reload, and -n says it too; a setting the
// command line gives and the file leaves out is no override.
TEST_F(SettingsTest, OverriddenSettingsAreNamedAtStartAndOnReload)
{
    // As if -t 80, -s cmd.test and -p 81 were given (and -l, by SetUp).
    options_given |= SET_TUNNEL_PORTS | SET_STATHOST | SET_PORT;
    const std::string file = "tunnel_ports 443,8443\nstathost file.test\nidle_timeout 5\n"
                             "log /nowhere/q.log\n";
    // In the order of the parser's table.
    const std::string lines = "log from the file is overridden by -l\n"
                              "stathost from the file is overridden by -s\n"
                              "tunnel_ports from the file is overridden by -t\n";
    auto logged = [&] {
        std::string text;
        // Each line after its "DATE: " stamp.
        std::string log = read_file(log_);
        for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = log.substr(at, end - at);
            if (line.find(" overridden by ") != std::string::npos)
                text += line.substr(line.find(": ") + 2) + "\n";
        }
        return text;
    };

    check_config_only = true;
    int checked;
    std::string out;
    {
        // gtest writes to standard output too: nothing is judged inside.
        StderrCapture capture(stdout);
        checked = load(file);
        out = capture.text();
    }
    EXPECT_EQ(checked, 0) << err_;
    EXPECT_EQ(out, lines + conf_ + ": ok\n");
    check_config_only = false;

    ASSERT_EQ(load(file), -1) << err_;
    log_overridden_settings();
    EXPECT_EQ(logged(), lines);

    // A reload names them again, after the reopened logs; one the file no
    // longer gives is no longer named, and a broken file names nothing.
    reload("stathost file.test\nidle_timeout 5\n");
    EXPECT_EQ(logged(), lines + "stathost from the file is overridden by -s\n");
    reload("stathost file.test\nbogus 1\n");
    EXPECT_EQ(logged(), lines + "stathost from the file is overridden by -s\n");
    EXPECT_EQ(timeouts.idle_ms, 5000);
}

// The certificate and key: read at start, where a fault ends it with 78
// (and -n too), and on reload, where a fault is logged and the pair in
// use stays; the log names the leaf and its days each time.
TEST_F(SettingsTest, TlsPairAtStartAndOnReload)
{
    ASSERT_TRUE(make_test_ca(dir_, "lab") && make_test_leaf(dir_, "lab", "proxy") &&
                make_test_leaf(dir_, "lab", "other") &&
                make_test_leaf(dir_, "lab", "old", "P-256", -1));
    auto lines = [&](const std::string& leaf, const std::string& key) {
        return "tls_port 8443\ntls_cert " + dir_ + "/" + leaf + ".pem\ntls_key " + dir_ + "/" +
               key + ".key\n";
    };
    const std::string cert = dir_ + "/proxy.pem";

    EXPECT_EQ(load(lines("proxy", "other")), 78);
    EXPECT_EQ(err_, dir_ + "/other.key: does not match the certificate in " + cert + "\n");
    EXPECT_EQ(tls_port, 0);
    EXPECT_EQ(load("port 8443\n" + lines("proxy", "proxy")), 78);
    EXPECT_EQ(err_, conf_ + ": tls_port 8443 is also the HTTP port\n");
    // A start that fails exits: nothing puts the port back but the test.
    Config.port = DEFAULT_PORT;
    check_config_only = true;
    EXPECT_EQ(load(lines("proxy", "other")), 78);
    EXPECT_EQ(load(lines("proxy", "proxy")), 0);
    check_config_only = false;

    ASSERT_EQ(load("tls_handshake_timeout 3\n" + lines("proxy", "proxy")), -1);
    EXPECT_EQ(tls_port, 8443);
    EXPECT_EQ(timeouts.tls_handshake_ms, 3000);
    ASSERT_NE(tls_certificate(), nullptr);
    EXPECT_STREQ(tls_certificate()->subject, "CN=proxy");
    EXPECT_EQ(TlsStats.certificate_expiry, tls_certificate()->not_after);
    log_tls_certificate();
    EXPECT_TRUE(wait_for_text(log_, ": TLS certificate \"CN=proxy\": ", 0));

    // The key of another certificate: logged, and the pair stays.  The
    // rest of the file applies.
    reload(lines("proxy", "other"));
    std::string log = read_file(log_);
    EXPECT_NE(
        log.find(": " + dir_ + "/other.key: does not match the certificate in " + cert + "\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find(": the TLS port keeps the certificate and key it had\n"), std::string::npos);
    EXPECT_STREQ(tls_certificate()->subject, "CN=proxy");
    EXPECT_EQ(timeouts.tls_handshake_ms, 10000);

    // An expired pair loads, and the log says it is no use.
    reload(lines("old", "old"));
    EXPECT_STREQ(tls_certificate()->subject, "CN=old");
    EXPECT_NE(read_file(log_).find(": TLS certificate \"CN=old\" expired 1 day ago: clients will "
                                   "refuse it\n"),
              std::string::npos);
    EXPECT_LT(TlsStats.certificate_expiry, time(nullptr));

    // The port stays as it was started.
    reload("tls_port 9443\ntls_cert " + cert + "\ntls_key " + dir_ + "/proxy.key\n");
    EXPECT_EQ(tls_port, 8443);
    EXPECT_NE(read_file(log_).find("reload leaves tls_port as they were"), std::string::npos);
}
