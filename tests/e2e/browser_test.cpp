// Headless Chromium through the proxy: a page with an image and a script
// from a loopback origin, and the statistics page, dumped and captured as a
// screenshot.  Without a Chromium the tests are skipped, except under CI,
// where they fail.
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/browser.hpp"
#include "support/dump.hpp"
#include "support/guards.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/sockets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// ---- the origin -------------------------------------------------------------

const char* const PAGE =
    "<!DOCTYPE html>\n<html><head><title>through the proxy</title></head>\n<body>\n"
    "<p id=\"script\">script did not run</p>\n"
    "<p id=\"image\">image not checked</p>\n"
    "<img id=\"pic\" src=\"/pic.gif\" alt=\"pic\">\n"
    "<script src=\"/app.js\"></script>\n"
    "</body></html>\n";

// Writes one marker when it runs and another, with the image's size, once
// the page (the image included) has loaded.
const char* const SCRIPT =
    "document.getElementById('script').textContent = 'script ran: marker-7f3a';\n"
    "window.addEventListener('load', function () {\n"
    "  var pic = document.getElementById('pic');\n"
    "  document.getElementById('image').textContent =\n"
    "    'image loaded: ' + pic.naturalWidth + 'x' + pic.naturalHeight;\n"
    "});\n";

// A 1 by 1 GIF.
const std::string& picture()
{
    static const unsigned char bytes[] = {
        0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
    static const std::string gif(reinterpret_cast<const char*>(bytes), sizeof bytes);
    return gif;
}

// Reads one request head from fd, keeping what follows in pending.
bool read_head(int fd, std::string& pending, std::string& head, int timeout_ms = 10000)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t end = std::string::npos;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[16384];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        pending.append(buf, static_cast<size_t>(n));
    }
    head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    return true;
}

bool asks_to_close(const std::string& head)
{
    std::string low = head;
    for (char& c : low)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    for (size_t at = low.find("\nconnection:"); at != std::string::npos;
         at = low.find("\nconnection:", at + 1))
        if (low.substr(at, low.find('\n', at + 1) - at).find("close") != std::string::npos)
            return true;
    return false;
}

// An HTTP/1.1 origin for the page, its script and its image that keeps each
// connection alive until a request carries "Connection: close".  Every
// request head is recorded.
void site(int fd, Origin& origin)
{
    std::string pending;
    for (int served = 0; served < 50; served++) {
        std::string head;
        if (!read_head(fd, pending, head))
            return;
        origin.record(head);
        std::string target = head.substr(head.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        std::string status = "200 OK", type, body;
        if (target == "/index.html") {
            type = "text/html; charset=utf-8";
            body = PAGE;
        } else if (target == "/app.js") {
            type = "text/javascript";
            body = SCRIPT;
        } else if (target == "/pic.gif") {
            type = "image/gif";
            body = picture();
        } else {
            status = "404 Not Found";
            type = "text/plain";
            body = "not here\n";
        }
        send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nCache-Control: no-store\r\n\r\n" + body);
        if (asks_to_close(head))
            return;
    }
}

// The recorded head whose request line is "GET target HTTP/1.1", or "".
std::string head_for(const std::string& record, const std::string& target)
{
    size_t at = record.find("GET " + target + " HTTP/1.1\r\n");
    if (at == std::string::npos ||
        (at != 0 && (at < 4 || record.compare(at - 4, 4, "\r\n\r\n") != 0)))
        return "";
    return record.substr(at, record.find("\r\n\r\n", at) + 4 - at);
}

} // namespace

TEST(Browser, LoadsPageWithImageAndScriptThroughTheProxy)
{
    std::string chromium = find_chromium();
    REQUIRE_CHROMIUM(chromium);
    Origin origin(site);
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};

    ProgramRun run =
        run_chromium_through(chromium, proxy.port, {"--dump-dom"},
                             "http://127.0.0.1:" + std::to_string(origin.port()) + "/index.html");
    EXPECT_FALSE(run.timed_out) << "Chromium was still running after " << BROWSER_WATCHDOG_S
                                << " s";
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 3000);
    EXPECT_NE(run.out.find("script ran: marker-7f3a"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("image loaded: 1x1"), std::string::npos) << run.out;

    // Each of the three reached the origin in origin form, never told to
    // close: the origin's connections may be kept for the next.
    std::string record = origin.received();
    for (const char* target : {"/index.html", "/pic.gif", "/app.js"}) {
        SCOPED_TRACE(target);
        std::string head = head_for(record, target);
        EXPECT_FALSE(head.empty()) << record;
        EXPECT_EQ(count_of(head, "\r\nConnection: close\r\n"), 0u) << head;
    }
    EXPECT_GE(dumped_counter(proxy, "total requests handled"), 3);
    EXPECT_GE(dumped_counter(proxy, "total sockets opened"), 1);
    EXPECT_EQ(stop_proxy(proxy), 0);
}

TEST(Browser, ShowsTheStatisticsPage)
{
    std::string chromium = find_chromium();
    REQUIRE_CHROMIUM(chromium);
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};

    ProgramRun run =
        run_chromium_through(chromium, proxy.port, {"--dump-dom"}, "http://quillmere.stats/");
    EXPECT_FALSE(run.timed_out) << "Chromium was still running after " << BROWSER_WATCHDOG_S
                                << " s";
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 3000);
    EXPECT_NE(run.out.find("quillmere 1.1 run-time statistics"), std::string::npos) << run.out;

    const std::string shot = QUILLMERE_BUILD_DIR "/stats-page.png";
    unlink(shot.c_str());
    run = run_chromium_through(chromium, proxy.port,
                               {"--screenshot=" + shot, "--window-size=1024,768"},
                               "http://quillmere.stats/");
    EXPECT_FALSE(run.timed_out) << "Chromium was still running after " << BROWSER_WATCHDOG_S
                                << " s";
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 3000);
    std::string png = read_file(shot);
    ASSERT_GT(png.size(), 24u) << "no screenshot at " << shot;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The IHDR chunk: width and height, big-endian.
    auto be32 = [&png](size_t at) {
        return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
               (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
               (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
               static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
    };
    EXPECT_EQ(be32(16), 1024u);
    EXPECT_EQ(be32(20), 768u);

    // Both loads were answered by the proxy itself and counted.
    EXPECT_GE(dumped_counter(proxy, "total requests handled"), 2);
    EXPECT_EQ(stop_proxy(proxy), 0);
}
