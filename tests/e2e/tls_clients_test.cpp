// Real clients through the TLS port, each told to trust the test CA in
// its own way: Python urllib3's ProxyManager, pip and git with an
// https:// proxy URL, and headless Chromium loading a page of 100 images
// over kept connections; and a burst of 1,000 handshakes that leaves a
// plain client served.
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/browser.hpp"
#include "support/endpoints.hpp"
#include "support/guards.hpp"
#include "support/pip_index.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/python_server.hpp"
#include "support/script_origin.hpp"
#include "support/sockets.hpp"
#include "support/tls_client.hpp"
#include "support/tls_files.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A folder served by Python's http.server, with index.html.
struct Site {
    std::string dir = make_temp_dir();
    explicit Site(const std::string& index)
    {
        write_file(dir + "/index.html", index);
    }
};

} // namespace

TEST(TlsClients, PythonUrllib3ProxyManagerForHttpAndHttps)
{
    REQUIRE_PYTHON_MODULE("urllib3", "python3-urllib3");
    TestTlsPort pki;
    ASSERT_TRUE(pki.made);
    Site site("plain hello");
    PythonServer web(site.dir, 0x7f000001, 0, "HTTP/1.1");
    ASSERT_TRUE(web.ready());
    // The origin's certificate comes from the same test CA.
    ASSERT_TRUE(make_test_leaf(pki.dir, "lab", "origin"));
    ScriptOrigin tls("tls_origin.py", {pki.dir + "/origin.pem", pki.dir + "/origin.key", site.dir});
    ASSERT_TRUE(tls.ready());
    ConfProxy proxy(pki.lines() + "tunnel_ports " + std::to_string(tls.port()) + "\n");
    const char* script = R"(
import ssl, sys, urllib3
proxy_ctx = ssl.create_default_context(cafile=sys.argv[2])
pm = urllib3.ProxyManager(sys.argv[1], proxy_ssl_context=proxy_ctx, ca_certs=sys.argv[3])
for url in sys.argv[4:]:
    for _ in range(2):
        r = pm.request("GET", url, timeout=10, retries=False)
        print(r.status, r.data.decode().strip())
)";
    ProgramRun run = run_program({"python3", "-c", script, pki.url(), pki.ca(), pki.ca(),
                                  url_of("127.0.0.1", web.port(), ""),
                                  "https://127.0.0.1:" + std::to_string(tls.port()) + "/"},
                                 {}, 60);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "200 plain hello\n200 plain hello\n200 plain hello\n200 plain hello\n");
    // urllib3 checks a forwarding proxy with the target's settings
    // (ca_certs) and a tunnelling one with proxy_ssl_context.  One session
    // for the two http:// requests, kept; one for the tunnel's two.
    EXPECT_EQ(metric_value(proxy.metrics(), "tls_handshakes"), 2);
}

TEST(TlsClients, PipAndGitThroughAnHttpsProxyUrl)
{
    REQUIRE_PROGRAM(find_on_path("git"), "git", "git");
    REQUIRE_PYTHON_MODULE("pip", "python3-pip");
    TestTlsPort pki;
    ASSERT_TRUE(pki.made);
    std::string www = make_temp_dir();
    ASSERT_EQ(make_pip_index(www).status, 0);
    std::string repo = www + "/repo.git";
    ASSERT_EQ(run_program({"git", "init", "-q", "--bare", repo}, {}, 30).status, 0);
    ASSERT_EQ(run_program({"git", "-C", repo, "update-server-info"}, {}, 30).status, 0);
    PythonServer web(www, 0x7f000001, 0, "HTTP/1.1");
    ASSERT_TRUE(web.ready());
    ConfProxy proxy(pki.lines());

    // pip checks an https:// proxy against the system's store, which
    // SSL_CERT_FILE replaces.
    std::string target = make_temp_dir() + "/site";
    ProgramRun pip = pip_install(web.port(), pki.url(), target, {{"SSL_CERT_FILE", pki.ca()}});
    EXPECT_EQ(pip.status, 0) << pip.out << pip.err;
    struct stat st = {};
    EXPECT_EQ(stat((target + "/lanternfish").c_str(), &st), 0) << pip.out;

    ProgramRun git = run_program({"git", "-c", "http.proxy=" + pki.url(), "-c",
                                  "http.proxySSLCAInfo=" + pki.ca(), "ls-remote",
                                  url_of("127.0.0.1", web.port(), "repo.git")},
                                 {{"GIT_TERMINAL_PROMPT", "0"}}, 60);
    EXPECT_EQ(git.status, 0) << git.err;
    std::string page = proxy.metrics();
    EXPECT_GE(metric_value(page, "tls_handshakes"), 2) << page;
    EXPECT_EQ(page.find("quillmere_tls_handshake_failures_total{"), std::string::npos) << page;
}

TEST(TlsClients, ChromiumLoadsAPageOfAHundredImagesOverKeptConnections)
{
    std::string chromium = find_chromium();
    REQUIRE_CHROMIUM(chromium);
    TestTlsPort pki;
    ASSERT_TRUE(pki.made);
    // The page says how many of its images loaded once they all have.
    std::string page = "<!DOCTYPE html><html><head><title>images</title></head><body>"
                       "<p id=\"count\">not loaded</p>\n";
    for (int i = 0; i < 100; i++)
        page += "<img src=\"/img" + std::to_string(i) + ".gif\" width=\"1\" height=\"1\">\n";
    page += "<script>window.addEventListener('load', function () {"
            "var n = 0; for (var im of document.images) if (im.naturalWidth > 0) n++;"
            "document.getElementById('count').textContent = 'loaded ' + n + ' images';"
            "});</script></body></html>\n";
    Site site(page);
    static const unsigned char gif[] = {
        0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
    for (int i = 0; i < 100; i++)
        write_file(site.dir + "/img" + std::to_string(i) + ".gif",
                   std::string(reinterpret_cast<const char*>(gif), sizeof gif));
    PythonServer web(site.dir, 0x7f000001, 0, "HTTP/1.1");
    ASSERT_TRUE(web.ready());
    ConfProxy proxy(pki.lines());

    // Chromium is told the proxy's key by its hash, the way to trust one
    // certificate without a certificate store.
    ProgramRun spki =
        run_program({"sh", "-c",
                     "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform der | "
                     "openssl dgst -sha256 -binary | base64",
                     "sh", pki.dir + "/proxy.pem"},
                    {}, 30);
    ASSERT_EQ(spki.status, 0) << spki.err;
    std::string hash = spki.out.substr(0, spki.out.find('\n'));
    ProgramRun run = run_headless_chromium(
        chromium, {"--proxy-server=" + pki.url(), "--proxy-bypass-list=<-loopback>"},
        {"--ignore-certificate-errors-spki-list=" + hash, "--virtual-time-budget=10000",
         "--dump-dom"},
        url_of("127.0.0.1", web.port(), "index.html"));
    EXPECT_NE(run.out.find("loaded 100 images"), std::string::npos) << run.out << run.err;
    std::string metrics = proxy.metrics();
    long handshakes = metric_value(metrics, "tls_handshakes");
    EXPECT_GE(handshakes, 1) << metrics;
    // A browser opens at most six connections to a proxy: 101 requests
    // went over far fewer connections than requests.
    EXPECT_LE(handshakes, 10) << metrics;
    EXPECT_GE(metric_value(metrics, "requests"), 101) << metrics;
}

// A thousand TLS clients send their hellos at once; a plain client asking
// meanwhile is served while they wait their turn, not after all of them.
// How long it waited is printed: the benchmark, not this test, judges
// speed.
TEST(TlsClients, AThousandHandshakesLeaveAPlainClientServed)
{
    constexpr int BURST = 1000;
    allow_descriptors(3 * BURST + 200);
    TestTlsPort pki;
    ASSERT_TRUE(pki.made);
    ConfProxy proxy(pki.lines());
    std::string hello = client_hello_bytes();
    std::vector<int> fds;
    for (int i = 0; i < BURST; i++) {
        int fd = connect_loopback(pki.port);
        if (fd < 0)
            break;
        fds.push_back(fd);
    }
    ASSERT_EQ(fds.size(), static_cast<size_t>(BURST));
    for (int fd : fds)
        ASSERT_TRUE(send_all(fd, hello));
    auto asked = Clock::now();
    std::string answer = ask_proxy(nullptr, proxy.proxy.port, "http://quillmere.stats/", 10000);
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
    // The hellos answered by the time the plain client had its page.
    int answered = 0;
    for (int fd : fds) {
        pollfd p = {fd, POLLIN, 0};
        answered += poll(&p, 1, 0) == 1 ? 1 : 0;
    }
    printf("plain client served after %lld ms, with %d of %d hellos answered\n",
           static_cast<long long>(waited), answered, BURST);
    // Every hello is answered in the end: none was dropped.
    int eventually = 0;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    for (int fd : fds) {
        pollfd p = {fd, POLLIN, 0};
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        eventually += poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) == 1 ? 1 : 0;
    }
    EXPECT_EQ(eventually, BURST);
    for (int fd : fds)
        close(fd);
}
