// Several quillmere instances behind the tools clients already have, using
// the files shipped in contrib/ with only their addresses made loopback
// ones: HAProxy in TCP mode spreading requests over two instances and
// going on when one stops, and Chromium following the order of the PAC
// file when its first proxy is stopped.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/browser.hpp"
#include "support/dump.hpp"
#include "support/guards.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

// contrib/haproxy.cfg with its bind address made 127.0.0.1:front and its
// server lines, in order, pointed at 127.0.0.1 and the given ports; "" and
// a failed test when the file does not have one bind and a server line per
// port.
std::string haproxy_config(int front, const std::vector<int>& ports)
{
    std::istringstream in(read_file(QUILLMERE_SOURCE_DIR "/contrib/haproxy.cfg"));
    std::string out, line;
    size_t servers = 0;
    int binds = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first, name;
        words >> first >> name;
        if (first == "bind") {
            line = "    bind 127.0.0.1:" + std::to_string(front);
            binds++;
        } else if (first == "server" && servers < ports.size()) {
            std::string address, rest;
            words >> address;
            std::getline(words, rest);
            line = "    server " + name + " 127.0.0.1:" + std::to_string(ports[servers++]) + rest;
        } else if (first == "server") {
            servers++;
        }
        out += line + "\n";
    }
    EXPECT_EQ(binds, 1) << out;
    EXPECT_EQ(servers, ports.size()) << out;
    return binds == 1 && servers == ports.size() ? out : "";
}

// contrib/proxy.pac with its PROXY entries, in order, pointed at 127.0.0.1
// and the given ports.
std::string pac_file(const std::vector<int>& ports)
{
    std::string pac = read_file(QUILLMERE_SOURCE_DIR "/contrib/proxy.pac");
    size_t at = 0;
    for (int port : ports) {
        at = pac.find("PROXY ", at);
        if (at == std::string::npos) {
            ADD_FAILURE() << "contrib/proxy.pac has fewer PROXY entries than " << ports.size();
            return "";
        }
        at += 6;
        size_t end = pac.find_first_of(";\"", at);
        std::string address = "127.0.0.1:" + std::to_string(port);
        pac.replace(at, end - at, address);
        at += address.size();
    }
    EXPECT_EQ(pac.find("PROXY ", at), std::string::npos) << "more PROXY entries than proxies:\n"
                                                         << pac;
    return pac;
}

std::string base64(const std::string& bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        auto byte = [&bytes](size_t at) {
            return at < bytes.size() ? static_cast<unsigned>(static_cast<unsigned char>(bytes[at]))
                                     : 0u;
        };
        unsigned group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += digits[(group >> 18) & 63];
        out += digits[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return out;
}

// One request for the origin through port; whether the origin's body came.
bool fetch_through(int port, int origin_port, const std::string& body)
{
    Fd fd(connect_loopback(port));
    if (fd.get() < 0)
        return false;
    send_all(fd.get(),
             "GET http://127.0.0.1:" + std::to_string(origin_port) + "/ HTTP/1.0\r\n\r\n");
    std::string answer = recv_all(fd.get(), 5000);
    return answer.size() >= body.size() &&
           answer.compare(answer.size() - body.size(), body.size(), body) == 0;
}

} // namespace

TEST(SeveralInstances, HaproxySpreadsRequestsAndSurvivesAStoppedInstance)
{
    std::string haproxy = find_on_path("haproxy");
    // Debian installs it in /usr/sbin, which a user's PATH may lack.
    if (haproxy.empty() && access("/usr/sbin/haproxy", X_OK) == 0)
        haproxy = "/usr/sbin/haproxy";
    REQUIRE_PROGRAM(haproxy, "haproxy", "haproxy");
    const std::string body = "served by the origin\n";
    Origin origin(respond_with(body));
    Proxy a = start_proxy();
    ProxyStopper stop_a{a};
    Proxy b = start_proxy();
    ProxyStopper stop_b{b};

    int front = free_port();
    std::string dir = make_temp_dir();
    std::string config = haproxy_config(front, {a.port, b.port});
    ASSERT_FALSE(config.empty());
    std::ofstream(dir + "/haproxy.cfg") << config;
    Background balancer =
        start_program({haproxy, "-db", "-f", dir + "/haproxy.cfg"}, dir + "/haproxy.out");
    BackgroundStopper stop_balancer{balancer};
    ASSERT_GT(balancer.pid, 0);
    ASSERT_TRUE(wait_until([&] { return Fd(connect_loopback(front)).get() >= 0; }, 10000))
        << read_file(dir + "/haproxy.out");

    int served = 0;
    for (int i = 0; i < 100; i++)
        served += fetch_through(front, origin.port(), body) ? 1 : 0;
    EXPECT_EQ(served, 100);
    long at_a = dumped_counter(a, "total requests handled");
    long at_b = dumped_counter(b, "total requests handled");
    EXPECT_GT(at_a, 0);
    EXPECT_GT(at_b, 0);
    EXPECT_EQ(at_a + at_b, 100) << "the health checks must not count as requests";

    // Stopped by its pid; HAProxy tries the other instance at once and
    // takes the stopped one out at its next checks.
    EXPECT_EQ(stop_proxy(a), 0);
    served = 0;
    for (int i = 0; i < 30; i++)
        served += fetch_through(front, origin.port(), body) ? 1 : 0;
    EXPECT_EQ(served, 30) << read_file(dir + "/haproxy.out");
    EXPECT_EQ(dumped_counter(b, "total requests handled"), at_b + 30);
    EXPECT_EQ(stop_proxy(b), 0);
}

TEST(SeveralInstances, ChromiumFollowsThePacFileToTheSecondProxy)
{
    std::string chromium = find_chromium();
    REQUIRE_CHROMIUM(chromium);
    Proxy a = start_proxy();
    ProxyStopper stop_a{a};
    Proxy b = start_proxy();
    ProxyStopper stop_b{b};
    std::string pac = pac_file({a.port, b.port});
    ASSERT_FALSE(pac.empty());
    // A data: URL: Chromium without a network refuses a file:// PAC URL.
    const std::vector<std::string> proxy_args = {
        "--proxy-pac-url=data:application/x-ns-proxy-autoconfig;base64," + base64(pac)};

    // The statistics page is answered by whichever proxy the browser uses,
    // so no origin is needed and the browser resolves no name itself.
    ProgramRun run =
        run_headless_chromium(chromium, proxy_args, {"--dump-dom"}, "http://quillmere.stats/");
    EXPECT_FALSE(run.timed_out);
    EXPECT_NE(run.out.find("quillmere 1.1 run-time statistics"), std::string::npos)
        << run.err.substr(0, 3000);
    EXPECT_GE(dumped_counter(a, "total requests handled"), 1) << "the first proxy comes first";
    EXPECT_EQ(dumped_counter(b, "total requests handled"), 0);

    EXPECT_EQ(stop_proxy(a), 0);
    run = run_headless_chromium(chromium, proxy_args, {"--dump-dom"}, "http://quillmere.stats/");
    EXPECT_FALSE(run.timed_out);
    EXPECT_NE(run.out.find("quillmere 1.1 run-time statistics"), std::string::npos)
        << run.err.substr(0, 3000);
    EXPECT_GE(dumped_counter(b, "total requests handled"), 1);
    EXPECT_EQ(stop_proxy(b), 0);
}
