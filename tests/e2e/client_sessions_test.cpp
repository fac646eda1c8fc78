// Real clients that make many requests in one run through the proxy: curl
// with twenty URLs (none of them may stall on a kept connection), a Python
// requests Session over two origins, wget mirroring a site, pip installing
// from a local index, git pushing over smart HTTP again and again, and
// Chromium loading a page of a hundred images.  Every answer must arrive
// whole, the proxy must count every request, and the client connections
// it accepted (its debug dump's count) must be as few as the client wants:
// one for the whole run where the client keeps its connection.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/browser.hpp"
#include "support/bytes.hpp"
#include "support/dump.hpp"
#include "support/guards.hpp"
#include "support/http_origin.hpp"
#include "support/pip_index.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/python_server.hpp"
#include "support/script_origin.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// ---- the proxy's side ---------------------------------------------------------

// Client connections the proxy has accepted so far (the debug dump opens
// none), or -1.
long accepted(const Proxy& proxy)
{
    return dumped_counter(proxy, "total sockets listened");
}

// The proxy's count of requests handled once it reaches want, or what it
// is after 3 s.
long requests_handled(const Proxy& proxy, long want)
{
    long n = -1;
    wait_until(
        [&] {
            n = dumped_counter(proxy, "total requests handled");
            return n >= want;
        },
        3000);
    return n;
}

// ---- fixtures -------------------------------------------------------------------

// Environment for git that reads no configuration but the repository's.
std::vector<std::pair<std::string, std::string>> git_env(const std::string& home)
{
    return {{"HOME", home},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_GLOBAL", "/dev/null"},
            {"GIT_TERMINAL_PROMPT", "0"},
            {"GIT_AUTHOR_NAME", "tester"},
            {"GIT_AUTHOR_EMAIL", "tester@example.invalid"},
            {"GIT_COMMITTER_NAME", "tester"},
            {"GIT_COMMITTER_EMAIL", "tester@example.invalid"},
            {"LC_ALL", "C"}};
}

// Runs git with args, expecting success; its standard output.
std::string git(const std::string& home, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramRun run = run_program(argv, git_env(home), 60);
    EXPECT_EQ(run.status, 0) << "git " << args[0] << ": " << run.err;
    return run.out;
}

// How often "GET " + path_prefix starts a request line in http.server's log.
size_t logged_gets(const std::string& log, const std::string& path_prefix)
{
    return count_of(log, "\"GET " + path_prefix);
}

// An origin of our own that answers any GET with a body naming the
// origin and the target, keeping the connection until asked to close.
Origin::Handler named_origin(const std::string& name)
{
    return [name](int fd, Origin& origin) {
        std::string pending;
        for (int served = 0; served < 100; served++) {
            HttpRequest req;
            if (!read_request(fd, pending, req, 10000))
                return;
            origin.record(req.head);
            std::string body = name + " answers " + req.target + "\n";
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
            if (req.wants_close)
                return;
        }
    };
}

} // namespace

// curl with twenty URLs over two origins, each answered in one write: on
// a kept connection no answer may stall, and every count must match.
TEST(ClientSessions, CurlTransfersOnAKeptConnectionDoNotStall)
{
    std::string curl = find_on_path("curl");
    REQUIRE_PROGRAM(curl, "curl", "curl");
    Origin first(named_origin("first"));
    Origin second(named_origin("second"));
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};

    // Each transfer's time goes to standard error, after any message.
    std::vector<std::string> argv = {
        "curl",       "-q",
        "-sS",        "--http1.1",
        "--max-time", "30",
        "-w",         "%{stderr}time %{time_total}\n",
        "-x",         "http://127.0.0.1:" + std::to_string(proxy.port)};
    std::string want;
    for (int i = 0; i < 20; i++) {
        bool even = i % 2 == 0;
        std::string path = "/item/" + std::to_string(i);
        argv.push_back("http://127.0.0.1:" + std::to_string((even ? first : second).port()) + path);
        want += std::string(even ? "first" : "second") + " answers " + path + "\n";
    }
    ProgramRun run = run_program(argv, {}, 40);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, want);
    EXPECT_EQ(count_of(first.received(), "GET /item/"), 10u) << first.received();
    EXPECT_EQ(count_of(second.received(), "GET /item/"), 10u) << second.received();
    // The origins write each answer at once.  Passed on as a head and a
    // body in two writes on a kept connection without TCP_NODELAY, the body
    // would wait for the client's delayed acknowledgement (40 ms).
    std::vector<double> times;
    for (size_t at = run.err.find("time "); at != std::string::npos;
         at = run.err.find("time ", at + 5))
        times.push_back(std::strtod(run.err.c_str() + at + 5, nullptr));
    ASSERT_EQ(times.size(), 20u) << run.err;
    std::sort(times.begin(), times.end());
    EXPECT_LT(times[10], 0.025) << "the median transfer took " << times[10] << " s; the slowest "
                                << times.back() << " s";

    long connections = accepted(proxy);
    EXPECT_EQ(connections, 1) << "curl reuses its proxy connection for every URL";
    EXPECT_EQ(requests_handled(proxy, 20), 20);
    EXPECT_EQ(stop_proxy(proxy), 0);
}

// Twenty GETs from one Session, alternating between an HTTP/1.0 and an
// HTTP/1.1 http.server, each body checked against the file it serves.
TEST(ClientSessions, PythonRequestsSessionAlternatesTwoOrigins)
{
    REQUIRE_PYTHON_MODULE("requests", "python3-requests");
    std::string dirs[2] = {make_temp_dir(), make_temp_dir()};
    for (int o = 0; o < 2; o++)
        for (int i = 0; i < 10; i++)
            write_file(dirs[o] + "/f" + std::to_string(i) + ".bin",
                       binary_blob(static_cast<size_t>(1 + i * 7919 + o * 40000),
                                   static_cast<uint32_t>(0x1234567 + 31 * i + o)));
    PythonServer http10(dirs[0]);
    PythonServer http11(dirs[1], 0x7f000001, 0, "HTTP/1.1");
    ASSERT_TRUE(http10.ready() && http11.ready()) << "python3 -m http.server did not start";
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};

    const char* const script = "import sys, requests\n"
                               "proxy, bases, dirs = sys.argv[1], sys.argv[2:4], sys.argv[4:6]\n"
                               "s = requests.Session()\n"
                               "s.trust_env = False\n"
                               "s.proxies = {'http': proxy}\n"
                               "for i in range(20):\n"
                               "    o, name = i % 2, 'f%d.bin' % (i // 2)\n"
                               "    want = open(dirs[o] + '/' + name, 'rb').read()\n"
                               "    r = s.get(bases[o] + '/' + name, timeout=10)\n"
                               "    if r.status_code != 200 or r.content != want:\n"
                               "        sys.exit('%s: status %d, %d bytes, want %d' % (r.url, "
                               "r.status_code, len(r.content), len(want)))\n"
                               "print('all 20 right')\n";
    ProgramRun run =
        run_program({"python3", "-c", script, "http://127.0.0.1:" + std::to_string(proxy.port),
                     "http://127.0.0.1:" + std::to_string(http10.port()),
                     "http://127.0.0.1:" + std::to_string(http11.port()), dirs[0], dirs[1]},
                    {}, 60);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "all 20 right\n") << run.err;
    EXPECT_EQ(logged_gets(http10.log(), "/f"), 10u) << http10.log();
    EXPECT_EQ(logged_gets(http11.log(), "/f"), 10u) << http11.log();

    long connections = accepted(proxy);
    EXPECT_EQ(connections, 1) << "the Session keeps one connection to the proxy";
    EXPECT_EQ(requests_handled(proxy, 20), 20);
    EXPECT_EQ(stop_proxy(proxy), 0);
}

// A site of 17 files two links deep: the front page, four section pages,
// four files beside them and two in each section, binary ones among them.
TEST(ClientSessions, WgetMirrorsSeventeenFilesTwoLevelsDeep)
{
    std::string wget = find_on_path("wget");
    REQUIRE_PROGRAM(wget, "wget", "wget");
    REQUIRE_PYTHON_MODULE("http.server", "python3");
    std::string site = make_temp_dir();
    std::vector<std::pair<std::string, std::string>> files;
    std::string front = "<!DOCTYPE html>\n<html><body>\n";
    for (int s = 0; s < 4; s++) {
        std::string sec = "s" + std::to_string(s);
        front += "<a href=\"" + sec + "/index.html\">section " + sec + "</a>\n";
        front += "<img src=\"pic" + std::to_string(s) + ".bin\">\n";
        files.emplace_back(
            "pic" + std::to_string(s) + ".bin",
            binary_blob(static_cast<size_t>(100 + s * 65536), static_cast<uint32_t>(0x5151 + s)));
        files.emplace_back(sec + "/index.html",
                           "<!DOCTYPE html>\n<html><body>\n<a href=\"../index.html\">up</a>\n"
                           "<a href=\"a.bin\">a</a>\n<a href=\"b.txt\">b</a>\n</body></html>\n");
        files.emplace_back(sec + "/a.bin", binary_blob(static_cast<size_t>(3000 * (s + 1) + 1),
                                                       static_cast<uint32_t>(0x777 + s)));
        files.emplace_back(sec + "/b.txt",
                           std::string(static_cast<size_t>(200 + s), static_cast<char>('k' + s)) +
                               "\n");
    }
    front += "</body></html>\n";
    files.emplace_back("index.html", front);
    ASSERT_EQ(files.size(), 17u);
    for (int s = 0; s < 4; s++)
        std::filesystem::create_directory(site + "/s" + std::to_string(s));
    for (const auto& [path, bytes] : files)
        write_file(site + "/" + path, bytes);
    PythonServer origin(site, 0x7f000001, 0, "HTTP/1.1");
    ASSERT_TRUE(origin.ready()) << "python3 -m http.server did not start";
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};

    std::string out = make_temp_dir();
    ProgramRun run =
        run_program({"wget", "--no-config", "-q", "--tries=1", "--timeout=10", "-r", "-l", "2",
                     "-nH", "-e", "robots=off", "-P", out,
                     "http://127.0.0.1:" + std::to_string(origin.port()) + "/index.html"},
                    {{"http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port)}}, 60);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    size_t fetched = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out))
        if (entry.is_regular_file())
            fetched++;
    EXPECT_EQ(fetched, 17u);
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(same_bytes(read_file(out + "/" + path), bytes));
    }
    EXPECT_EQ(logged_gets(origin.log(), "/"), 17u) << origin.log();

    long connections = accepted(proxy);
    EXPECT_EQ(connections, 1) << "wget keeps its connection to the proxy";
    EXPECT_EQ(requests_handled(proxy, 17), 17);
    EXPECT_EQ(stop_proxy(proxy), 0);
}

// pip resolves lanternfish and its dependency gillnet (two versions on
// offer) from a simple index made here and installs both into a folder.
TEST(ClientSessions, PipInstallsFromALocalIndex)
{
    REQUIRE_PYTHON_MODULE("pip", "python3-pip");
    std::string index = make_temp_dir();
    ProgramRun made = make_pip_index(index);
    ASSERT_EQ(made.status, 0) << made.err;
    PythonServer origin(index, 0x7f000001, 0, "HTTP/1.1");
    ASSERT_TRUE(origin.ready()) << "python3 -m http.server did not start";
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};

    std::string target = make_temp_dir() + "/site";
    ProgramRun run =
        pip_install(origin.port(), "http://127.0.0.1:" + std::to_string(proxy.port), target);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    ProgramRun use = run_program({"python3", "-c",
                                  "import sys; sys.path.insert(0, sys.argv[1]); import "
                                  "lanternfish; print(lanternfish.VALUE)",
                                  target},
                                 {}, 30);
    EXPECT_EQ(use.out, "lanternfish 1.0 on gillnet 2.0\n") << use.err;
    EXPECT_TRUE(std::filesystem::is_directory(target + "/gillnet-2.0.dist-info"));
    std::string log = origin.log();
    EXPECT_EQ(logged_gets(log, "/simple/lanternfish/"), 1u) << log;
    EXPECT_EQ(logged_gets(log, "/simple/gillnet/"), 1u) << log;
    EXPECT_EQ(logged_gets(log, "/packages/lanternfish-1.0-py3-none-any.whl"), 1u) << log;
    EXPECT_EQ(logged_gets(log, "/packages/gillnet-2.0-py3-none-any.whl"), 1u) << log;

    long connections = accepted(proxy);
    long requests = static_cast<long>(logged_gets(log, "/"));
    EXPECT_EQ(connections, 1) << "pip keeps its connection to the proxy";
    EXPECT_EQ(requests_handled(proxy, requests), requests);
    EXPECT_EQ(stop_proxy(proxy), 0);
}

// 200 commits pushed one at a time to a bare repository served by git
// http-backend, the first with 2 MiB that do not compress (a body larger
// than git's post buffer, so it goes chunked); the loop also stops after
// 50 s (it takes about 15 s, under the sanitizers too).  Every push must
// succeed and the repository end up with them all.
TEST(ClientSessions, TwoHundredGitPushesOverSmartHttp)
{
    std::string git_path = find_on_path("git");
    REQUIRE_PROGRAM(git_path, "git", "git");
    REQUIRE_PYTHON_MODULE("http.server", "python3");
    std::string dir = make_temp_dir();
    std::string home = dir + "/home";
    std::filesystem::create_directory(home);
    git(home, {"init", "-q", "--bare", "-b", "main", dir + "/served/repo.git"});
    git(home, {"-C", dir + "/served/repo.git", "config", "http.receivepack", "true"});
    git(home, {"init", "-q", "-b", "main", dir + "/work"});
    write_file(dir + "/work/blob.bin", binary_blob(2 * 1024 * 1024, 0xc0ffee11u));
    git(home, {"-C", dir + "/work", "add", "blob.bin"});
    ScriptOrigin origin("git_http_origin.py", {dir + "/served"});
    ASSERT_TRUE(origin.ready());
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};

    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/repo.git";
    const std::string proxy_option = "http.proxy=http://127.0.0.1:" + std::to_string(proxy.port);
    constexpr int PUSHES = 200;
    auto deadline = Clock::now() + std::chrono::seconds(50);
    int pushed = 0, failed = 0;
    std::string first_failure;
    for (int i = 0; i < PUSHES && Clock::now() < deadline; i++) {
        git(home, {"-C", dir + "/work", "commit", "-q", "--allow-empty", "-m",
                   "push " + std::to_string(i)});
        ProgramRun run = run_program(
            {"git", "-C", dir + "/work", "-c", proxy_option, "push", "-q", url, "HEAD:main"},
            git_env(home), 30);
        if (run.status == 0 && !run.timed_out) {
            pushed++;
        } else {
            failed++;
            if (first_failure.empty())
                first_failure = "push " + std::to_string(i) + ": status " +
                                std::to_string(run.status) + "\n" + run.err;
        }
    }
    EXPECT_EQ(pushed, PUSHES) << "the loop ran out of time after " << pushed + failed << " pushes";
    EXPECT_EQ(failed, 0) << first_failure << "\norigin:\n" << origin.output().substr(0, 3000);
    EXPECT_EQ(git(home, {"-C", dir + "/served/repo.git", "rev-parse", "main"}),
              git(home, {"-C", dir + "/work", "rev-parse", "HEAD"}));
    EXPECT_EQ(git(home, {"-C", dir + "/served/repo.git", "rev-list", "--count", "main"}),
              std::to_string(PUSHES) + "\n");
    EXPECT_EQ(git(home, {"-C", dir + "/served/repo.git", "cat-file", "-s", "HEAD~199:blob.bin"}),
              std::to_string(2 * 1024 * 1024) + "\n");

    long connections = accepted(proxy);
    long requests = static_cast<long>(count_of(origin.output(), "\"GET /repo.git/") +
                                      count_of(origin.output(), "\"POST /repo.git/"));
    EXPECT_GE(requests, 2L * (pushed + failed));
    EXPECT_EQ(connections, pushed + failed)
        << "each git push keeps one connection for its requests";
    EXPECT_EQ(requests_handled(proxy, requests), requests);
    EXPECT_EQ(stop_proxy(proxy), 0);
}

// A page of 100 images, each an SVG of its own width: the page's script
// checks every image's natural width once all have loaded.
TEST(ClientSessions, ChromiumLoadsAHundredImages)
{
    std::string chromium = find_chromium();
    REQUIRE_CHROMIUM(chromium);
    REQUIRE_PYTHON_MODULE("http.server", "python3");
    constexpr int IMAGES = 100;
    std::string site = make_temp_dir();
    std::filesystem::create_directory(site + "/img");
    std::string page = "<!DOCTYPE html>\n<html><head><title>images</title></head><body>\n"
                       "<p id=\"result\">not loaded</p>\n";
    for (int i = 0; i < IMAGES; i++) {
        std::string w = std::to_string(i + 1);
        write_file(site + "/img/" + std::to_string(i) + ".svg",
                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w +
                       "\" height=\"3\"><rect width=\"" + w +
                       "\" height=\"3\" fill=\"#36c\"/></svg>\n");
        page += "<img src=\"/img/" + std::to_string(i) + ".svg\">\n";
    }
    page +=
        "<script>\n"
        "window.addEventListener('load', function () {\n"
        "  var images = document.images, good = 0, bad = [];\n"
        "  for (var i = 0; i < images.length; i++)\n"
        "    if (images[i].complete && images[i].naturalWidth === i + 1) good++; else "
        "bad.push(i);\n"
        "  document.getElementById('result').textContent = 'images loaded: ' + good + ' of ' +\n"
        "    images.length + (bad.length ? ', wrong: ' + bad.join(' ') : '');\n"
        "});\n"
        "</script>\n</body></html>\n";
    write_file(site + "/index.html", page);
    PythonServer origin(site, 0x7f000001, 0, "HTTP/1.1");
    ASSERT_TRUE(origin.ready()) << "python3 -m http.server did not start";
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};

    ProgramRun run =
        run_chromium_through(chromium, proxy.port, {"--dump-dom"},
                             "http://127.0.0.1:" + std::to_string(origin.port()) + "/index.html");
    EXPECT_FALSE(run.timed_out) << "Chromium was still running after " << BROWSER_WATCHDOG_S
                                << " s";
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 3000);
    EXPECT_NE(run.out.find("images loaded: 100 of 100</p>"), std::string::npos)
        << run.out.substr(0, 400);
    EXPECT_EQ(logged_gets(origin.log(), "/img/"), static_cast<size_t>(IMAGES)) << origin.log();

    // Chromium's own background fetches (its clock, its updates) go to the
    // proxy too, and fail here, and it may open a connection ahead that it
    // never uses: the counts allow for a few of each.
    long connections = accepted(proxy);
    long requests = static_cast<long>(logged_gets(origin.log(), "/"));
    long handled = requests_handled(proxy, requests);
    EXPECT_GE(handled, requests);
    EXPECT_LE(connections, 10) << "the page's " << requests << " requests took " << connections
                               << " client connections";
    EXPECT_LE(handled, requests + 4);
    EXPECT_EQ(stop_proxy(proxy), 0);
}
