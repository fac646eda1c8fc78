// Headless Chromium through tunnels: an https:// page with an image from a
// TLS origin of the test's own, and a ws:// WebSocket echo, which Chromium
// tunnels through CONNECT whenever it has a proxy.  Each page writes what
// it saw into its DOM, which --dump-dom prints.  Without a Chromium the
// tests are skipped, except under CI, where they fail.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/browser.hpp"
#include "support/endpoints.hpp"
#include "support/guards.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/script_origin.hpp"
#include "support/sockets.hpp"

namespace {

// Writes, once the page and its image have loaded, how it was reached and
// the image's size.
const char* const PAGE =
    "<!DOCTYPE html>\n<html><head><title>https through the proxy</title></head>\n<body>\n"
    "<p id=\"scheme\">script did not run</p>\n"
    "<p id=\"image\">image not checked</p>\n"
    "<img id=\"pic\" src=\"/pic.png\" alt=\"pic\">\n"
    "<script>\n"
    "document.getElementById('scheme').textContent = 'reached over ' + location.protocol;\n"
    "window.addEventListener('load', function () {\n"
    "  var pic = document.getElementById('pic');\n"
    "  document.getElementById('image').textContent =\n"
    "    'image loaded: ' + pic.naturalWidth + 'x' + pic.naturalHeight;\n"
    "});\n"
    "</script>\n</body></html>\n";

// A PNG of 3 by 2 red pixels.
std::string picture()
{
    static const unsigned char bytes[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
        0x52, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0x12,
        0x16, 0xf1, 0x4d, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
        0xcf, 0xc0, 0x00, 0x41, 0x0c, 0x70, 0x16, 0x00, 0x41, 0xd2, 0x05, 0xfb, 0x87, 0xf0, 0xb9,
        0x48, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

} // namespace

TEST(TunnelBrowser, LoadsAnHttpsPageWithAnImage)
{
    std::string chromium = find_chromium();
    REQUIRE_CHROMIUM(chromium);
    std::string dir = make_temp_dir();
    ASSERT_TRUE(make_test_certificate(dir));
    std::string site = dir + "/site";
    ASSERT_EQ(mkdir(site.c_str(), 0755), 0);
    write_file(site + "/index.html", PAGE);
    write_file(site + "/pic.png", picture());
    ScriptOrigin origin("tls_origin.py", {dir + "/cert.pem", dir + "/key.pem", site});
    ASSERT_TRUE(origin.ready());
    ProxyGuard guard({"-t", std::to_string(origin.port())});

    ProgramRun run = run_chromium_through(
        chromium, guard.proxy.port, {"--ignore-certificate-errors", "--dump-dom"},
        "https://127.0.0.1:" + std::to_string(origin.port()) + "/index.html");
    EXPECT_FALSE(run.timed_out) << "Chromium was still running after " << BROWSER_WATCHDOG_S
                                << " s";
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 3000);
    EXPECT_NE(run.out.find("reached over https:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("image loaded: 3x2"), std::string::npos) << run.out << "\norigin:\n"
                                                                    << origin.output();
    // Both came through tunnels: the origin speaks nothing but TLS.
    std::string log = origin.output();
    EXPECT_NE(log.find("\"GET /index.html HTTP/1.1\" 200"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /pic.png HTTP/1.1\" 200"), std::string::npos) << log;
    EXPECT_GE(proxy_metric(nullptr, guard.proxy.port, "tunnels"), 1);
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}

TEST(TunnelBrowser, EchoesAWebSocketMessage)
{
    std::string chromium = find_chromium();
    REQUIRE_CHROMIUM(chromium);
    ScriptOrigin origin("ws_echo.py", {});
    ASSERT_TRUE(origin.ready());
    ProxyGuard guard({"-t", std::to_string(origin.port())});

    // The page comes with a plain GET through the proxy; its WebSocket
    // goes through a tunnel.  The origin holds the end of the page until
    // the socket is closed, which the page does once it has the echo.
    ProgramRun run =
        run_chromium_through(chromium, guard.proxy.port, {"--dump-dom"},
                             "http://127.0.0.1:" + std::to_string(origin.port()) + "/");
    EXPECT_FALSE(run.timed_out) << "Chromium was still running after " << BROWSER_WATCHDOG_S
                                << " s";
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 3000);
    EXPECT_NE(run.out.find("websocket echoed: echo-marker-51c9 \xc3\xa9"), std::string::npos)
        << run.out << "\norigin:\n"
        << origin.output();
    EXPECT_NE(origin.output().find("echo: echo-marker-51c9"), std::string::npos) << origin.output();
    EXPECT_EQ(proxy_metric(nullptr, guard.proxy.port, "tunnels"), 1);
    EXPECT_EQ(stop_proxy(guard.proxy), 0);
}
