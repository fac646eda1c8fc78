// The load average as the proxy samples it, and the gate that refuses new
// clients while it is at or above the -w threshold.  A stand-in preloaded
// into the proxy gives the load each test chooses.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/dump.hpp"
#include "support/guards.hpp"
#include "support/load_stand_in.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

// The origin's answer as an admitted client gets it.
const std::string ORIGIN_REPLY = relayed(response_with("served"));
const std::string NO_LOAD = "calcload: unable to read the load average!";

// What a client that asks for url gets, read until the proxy closes.  (A
// refused client's request is left unread, so its close may come as a
// reset after the page.)
std::string fetch(int proxy_port, const std::string& url)
{
    Fd fd(connect_loopback(proxy_port));
    if (fd.get() < 0)
        return "<no connection>";
    send_all(fd.get(), "GET " + url + " HTTP/1.0\r\n\r\n");
    int end = 0;
    std::string reply = read_to_end(fd.get(), 3000, &end);
    return end == -1 ? reply + "<no end>" : reply;
}

std::string origin_url(const Origin& origin)
{
    return "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
}

// The load the statistics page shows ("1.05"), or what came instead of the
// page.
std::string shown_load(int proxy_port)
{
    const std::string label = "Current system load average: ";
    std::string page = fetch(proxy_port, "http://quillmere.stats/");
    size_t at = page.find(label);
    if (at == std::string::npos)
        return "<no statistics page: " + page.substr(0, page.find('\r')) + ">";
    at += label.size();
    return page.substr(at, page.find(' ', at) - at);
}

} // namespace

TEST(LoadSampling, GateAtJustBelowAndJustAboveTheLoad)
{
    struct Case {
        const char* threshold;
        bool admitted;
    };
    // The load is 1.05; -w and the sample are read the same way, so equal
    // text is an equal float.
    const Case cases[] = {{"1.05", false}, {"1.04", false}, {"1.06", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("-w ") + c.threshold);
        LoadStandIn sampler;
        sampler.print_load("1.05");
        Origin origin(respond_with("served"));
        Proxy proxy = start_proxy_with_env({"-w", c.threshold}, sampler.env());
        ProxyStopper stopper(proxy);
        ASSERT_GT(proxy.pid, 0);
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(fetch(proxy.port, origin_url(origin)),
                      c.admitted ? ORIGIN_REPLY : REFUSAL_PAGE);
        std::string log;
        ASSERT_TRUE(request_dump(proxy, log));
        EXPECT_EQ(dump_value(log, "connections refused due to load"), c.admitted ? 0 : 2);
        EXPECT_EQ(dump_value(log, "total connections handled"), c.admitted ? 4 : 0);
        EXPECT_EQ(origin.connections(), c.admitted ? 2 : 0);
        EXPECT_EQ(stop_proxy(proxy), 0);
    }
}

// SIGALRM takes a new sample at once: the gate and the statistics page
// follow the load up and down within a second.
TEST(LoadSampling, SigalrmTakesANewSample)
{
    LoadStandIn sampler;
    sampler.print_load("0.50");
    Origin origin(respond_with("served"));
    Proxy proxy = start_proxy_with_env({"-w", "2"}, sampler.env());
    ProxyStopper stopper(proxy);
    ASSERT_GT(proxy.pid, 0);
    EXPECT_EQ(shown_load(proxy.port), "0.50");
    EXPECT_EQ(fetch(proxy.port, origin_url(origin)), ORIGIN_REPLY);

    sampler.print_load("2.25");
    kill(proxy.pid, SIGALRM);
    EXPECT_TRUE(
        wait_until([&] { return fetch(proxy.port, origin_url(origin)) == REFUSAL_PAGE; }, 1000))
        << "clients were still admitted at a load of 2.25";

    sampler.print_load("1.75");
    kill(proxy.pid, SIGALRM);
    EXPECT_TRUE(wait_until([&] { return shown_load(proxy.port) == "1.75"; }, 1000))
        << "the page shows " << shown_load(proxy.port);
    EXPECT_EQ(fetch(proxy.port, origin_url(origin)), ORIGIN_REPLY);
    EXPECT_EQ(sampler.runs(), 3);
    EXPECT_EQ(stop_proxy(proxy), 0);
}

// A system that gives no load figure: the sampler logs that it could not
// read one and takes the load as 0, so the gate opens however high the last sample was.
TEST(LoadSampling, NoLoadFigure)
{
    LoadStandIn sampler;
    sampler.remove();
    Origin origin(respond_with("served"));
    Proxy proxy = start_proxy_with_env({"-w", "2"}, sampler.env());
    ProxyStopper stopper(proxy);
    ASSERT_GT(proxy.pid, 0);
    {
        SCOPED_TRACE("missing at start");
        std::string log = read_file(proxy.log_path);
        EXPECT_EQ(count_of(log, NO_LOAD), 1u) << log;
        EXPECT_LT(log.find(NO_LOAD), log.find("now accepting connections.")) << log;
        EXPECT_EQ(shown_load(proxy.port), "0.00");
    }

    sampler.print_load("3.00");
    kill(proxy.pid, SIGALRM);
    ASSERT_TRUE(
        wait_until([&] { return fetch(proxy.port, origin_url(origin)) == REFUSAL_PAGE; }, 1000))
        << "a load of 3.00 did not close the gate";
    {
        SCOPED_TRACE("gone after a high sample");
        sampler.remove();
        kill(proxy.pid, SIGALRM);
        EXPECT_TRUE(
            wait_until([&] { return count_of(read_file(proxy.log_path), NO_LOAD) == 2; }, 1000))
            << read_file(proxy.log_path);
        EXPECT_EQ(fetch(proxy.port, origin_url(origin)), ORIGIN_REPLY);
        EXPECT_EQ(shown_load(proxy.port), "0.00");
    }
    EXPECT_EQ(stop_proxy(proxy), 0);
}
