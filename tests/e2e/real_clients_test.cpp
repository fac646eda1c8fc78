// Real clients through the proxy: curl, wget and Python's urllib fetching a
// binary file from Python's http.server and from an HTTP/1.1 origin of our
// own, a HEAD request, large POST bodies, and keep-alive clients whose
// origin never closes first.
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/bytes.hpp"
#include "support/guards.hpp"
#include "support/http_origin.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/python_server.hpp"
#include "support/relayed.hpp"
#include "support/sockets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// ---- fixtures ------------------------------------------------------------

const std::string& served_file()
{
    // Built on the first call and kept for the whole run. The fixed second argument goes with a
    // fixed size, so the origin's answer, the file on disk and the comparisons in the tests all
    // use this one string.
    static const std::string blob = binary_blob(1024 * 1024, 0x9e3779b9u);
    return blob;
}

// ---- origins ----------------------------------------------------------------

std::string response_head(const std::string& status, size_t length)
{
    // The length is the client's sole sign of where the body ends, since the connection may stay
    // open after it. No Connection line is added, which in HTTP/1.1 means the connection persists.
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// An HTTP/1.1 origin that keeps connections alive until a request carries
// "Connection: close": GET and HEAD of /blob.bin serve the file, POST
// /upload answers with the number of body bytes.  Each request head is
// recorded, followed by its body.
Origin::Handler file_origin()
{
    // One handler call serves one connection. The pending buffer is declared outside the request
    // loop, so the same buffer is handed to each read_request call on that connection.
    return [](int fd, Origin& origin) {
        std::string pending;
        // At most 50 requests are answered on one connection, so the loop ends even if no request
        // asks for a close.
        for (int served = 0; served < 50; served++) {
            HttpRequest req;
            if (!read_request(fd, pending, req, 10000))
                return;
            // Recorded before the answer goes out: a test reads received() as soon as its client
            // has finished, and a later record could arrive after that check.
            origin.record(req.head + req.body);
            if (req.target == "/blob.bin" && (req.method == "GET" || req.method == "HEAD")) {
                // HEAD gets the same Content-Length as GET, the size of the whole file, but no
                // body bytes after the head.
                send_all(fd, response_head("200 OK", served_file().size()) +
                                 (req.method == "GET" ? served_file() : ""));
            } else if (req.target == "/upload" && req.method == "POST") {
                // The count goes back to the client, so its standard output shows how much of the
                // body the origin took in.
                std::string answer = "received " + std::to_string(req.body.size()) + " bytes\n";
                send_all(fd, response_head("200 OK", answer.size()) + answer);
            } else {
                // A length of 0 completes the answer at its head, so the client does not wait for
                // a body and the connection can carry another request.
                send_all(fd, response_head("404 Not Found", 0));
            }
            // Looked at after the answer is sent, so a request that asks for a close still gets
            // its response.
            if (req.wants_close)
                return;
        }
    };
}

// ---- the clients --------------------------------------------------------------

enum class Client {
    // curl appears twice because the HTTP version it speaks changes what the proxy must send to
    // the origin.
    CURL_HTTP10,
    CURL_HTTP11,
    WGET,
    PYTHON
};

// The names become parts of googletest parameter names, so they must stay distinct and hold
// letters and digits, with no spaces or dashes.
const char* client_name(Client c)
{
    switch (c) {
    case Client::CURL_HTTP10: return "CurlHttp10";
    case Client::CURL_HTTP11: return "CurlHttp11";
    case Client::WGET: return "Wget";
    case Client::PYTHON: return "PythonUrllib";
    }
    return "";
}

// The program to look for on the PATH before a test runs. Both curl entries share one binary.
const char* client_tool(Client c)
{
    switch (c) {
    case Client::CURL_HTTP10:
    case Client::CURL_HTTP11: return "curl";
    case Client::WGET: return "wget";
    case Client::PYTHON: return "python3";
    }
    return "";
}

// With -c, sys.argv[0] is "-c", so the proxy is argv[1], the URL argv[2] and an optional file
// argv[3]. Without a file data is None and urllib sends a GET; with one it sends a POST. Writing
// to stdout.buffer keeps the bytes free of text encoding.
const char* const PYTHON_FETCH =
    "import sys, urllib.request as u\n"
    "o = u.build_opener(u.ProxyHandler({'http': sys.argv[1]}))\n"
    "data = open(sys.argv[3], 'rb').read() if len(sys.argv) > 3 else None\n"
    "r = u.Request(sys.argv[2], data=data, headers={'Content-Type': 'application/octet-stream'})\n"
    "sys.stdout.buffer.write(o.open(r, timeout=10).read())\n";

// Fetches url through the proxy with the client; with post_file set, POSTs
// that file's bytes.  Standard output is the body.
ProgramRun fetch(Client c, int proxy_port, const std::string& url,
                 const std::string& post_file = "", int timeout_s = 30)
{
    std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
    switch (c) {
    case Client::CURL_HTTP10:
    case Client::CURL_HTTP11:
        // curl honours -q only as its first argument; there it keeps a user's curlrc from changing
        // the run. -sS hides the progress meter but still prints errors, which the tests show from
        // run.err.
        argv = {"curl",       "-q", "-sS",
                "--max-time", "30", c == Client::CURL_HTTP10 ? "--http1.0" : "--http1.1",
                "-x",         proxy};
        // --data-binary sends the file as it is, whereas plain --data would strip its line ends.
        // The header replaces curl's default form type.
        if (!post_file.empty())
            argv.insert(argv.end(), {"--data-binary", "@" + post_file, "-H",
                                     "Content-Type: application/octet-stream"});
        argv.push_back(url);
        break;
    case Client::WGET:
        // --no-config shuts out a user's wgetrc, --tries=1 keeps a retry from hiding a failed
        // first attempt, and "-O -" sends the body to standard output.
        argv = {"wget", "--no-config", "-q", "--tries=1", "--timeout=30", "-O", "-"};
        if (!post_file.empty())
            argv.insert(argv.end(), {"--post-file=" + post_file,
                                     "--header=Content-Type: application/octet-stream"});
        argv.push_back(url);
        // wget takes its proxy from the environment, unlike the other clients, which get it as an
        // argument.
        env = {{"http_proxy", proxy}};
        break;
    case Client::PYTHON:
        argv = {"python3", "-c", PYTHON_FETCH, proxy, url};
        // The extra argument is what turns the script's GET into a POST.
        if (!post_file.empty())
            argv.push_back(post_file);
        break;
    }
    // timeout_s limits the run from outside, apart from the clients' own limits. A caller that
    // passes 10 stops curl or wget well before their own 30 seconds are up.
    return run_program(argv, env, timeout_s);
}

// The result includes the LF: for "ab\ncd" find gives 2 and the result is "ab\n". Without an LF,
// npos + 1 wraps to 0 and the result is empty, so an unfinished line never passes for a whole one.
std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n') + 1);
}

struct FetchCase {
    Client client;
    bool python_origin; // Python's http.server, else file_origin()
};

// Joins both fields so that each case has its own name, as googletest requires: {WGET, false}
// becomes "WgetFromOwnOrigin".
std::string fetch_case_name(const ::testing::TestParamInfo<FetchCase>& info)
{
    return std::string(client_name(info.param.client)) +
           (info.param.python_origin ? "FromPythonServer" : "FromOwnOrigin");
}

// googletest finds this through the argument's namespace, so it must stay beside FetchCase.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const FetchCase& c, std::ostream* os)
{
    *os << client_name(c.client) << (c.python_origin ? " from http.server" : " from own origin");
}

void PrintTo(Client c, std::ostream* os)
{
    *os << client_name(c);
}

// The fixtures hold no state. Each one gives a TEST_P its own suite name and parameter type.
class FetchBinaryFile : public ::testing::TestWithParam<FetchCase> {};

class PostLargeBody : public ::testing::TestWithParam<Client> {};

class KeepAliveOriginNeverCloses : public ::testing::TestWithParam<Client> {};

std::string plain_client_name(const ::testing::TestParamInfo<Client>& info)
{
    return client_name(info.param);
}

} // namespace

TEST_P(FetchBinaryFile, BodyArrivesUnchanged)
{
    FetchCase c = GetParam();
    if (find_on_path(client_tool(c.client)).empty())
        GTEST_SKIP() << client_tool(c.client) << " is not installed";
    // Needed apart from the check above, because a curl or wget case also depends on python3 when
    // it supplies the origin.
    if (c.python_origin && find_on_path("python3").empty())
        GTEST_SKIP() << "python3 is not installed (needed for its http.server)";

    std::string dir = make_temp_dir();
    write_file(dir + "/blob.bin", served_file());
    // Declared outside the branches so that the chosen server lives until the test ends. Just one
    // of the two is set, and the later checks must follow c.python_origin before using either.
    std::unique_ptr<PythonServer> python;
    std::unique_ptr<Origin> own;
    int origin_port = 0;
    if (c.python_origin) {
        python = std::make_unique<PythonServer>(dir);
        ASSERT_TRUE(python->ready()) << "python3 -m http.server did not start";
        origin_port = python->port();
    } else {
        own = std::make_unique<Origin>(file_origin());
        origin_port = own->port();
    }
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};

    ProgramRun run = fetch(c.client, proxy.port,
                           "http://127.0.0.1:" + std::to_string(origin_port) + "/blob.bin");
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(same_bytes(run.out, served_file()));

    // The request reached the origin rewritten into origin form.
    std::string version = c.client == Client::CURL_HTTP10 ? "HTTP/1.0" : "HTTP/1.1";
    // The client's own HTTP version must survive the proxy: curl with --http1.0 arrives as
    // HTTP/1.0, the other three as HTTP/1.1. Python's server shows it in its log line, our origin
    // in the recorded head.
    if (c.python_origin) {
        EXPECT_NE(python->log().find("\"GET /blob.bin " + version + "\" 200"), std::string::npos)
            << python->log();
    } else {
        // urllib puts "Connection: close" on its own requests, so for that client the check below
        // holds only if the proxy does not pass the line on.
        EXPECT_EQ(first_line(own->received()), "GET /blob.bin " + version + "\r\n");
        // Asked to keep the connection: an HTTP/1.0 request says so.
        EXPECT_EQ(own->received().find("Connection: close"), std::string::npos) << own->received();
        if (version == "HTTP/1.0") {
            EXPECT_NE(own->received().find("\r\nConnection: keep-alive\r\n" + via_line() + "\r\n"),
                      std::string::npos)
                << own->received();
        }
        // A second connection would mean that the single fetch was retried or split.
        EXPECT_EQ(own->connections(), 1);
    }
    EXPECT_EQ(stop_proxy(proxy), 0);
}

// Four clients times two origins, eight cases in all.
INSTANTIATE_TEST_SUITE_P(
    RealClients, FetchBinaryFile,
    ::testing::Values(FetchCase{Client::CURL_HTTP10, true}, FetchCase{Client::CURL_HTTP11, true},
                      FetchCase{Client::WGET, true}, FetchCase{Client::PYTHON, true},
                      FetchCase{Client::CURL_HTTP10, false}, FetchCase{Client::CURL_HTTP11, false},
                      FetchCase{Client::WGET, false}, FetchCase{Client::PYTHON, false}),
    fetch_case_name);

TEST(RealClients, CurlHeadGetsTheHeadersOnly)
{
    if (find_on_path("curl").empty())
        GTEST_SKIP() << "curl is not installed";
    Origin origin(file_origin());
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};
    ProgramRun run =
        run_program({"curl", "-q", "-sS", "-I", "--max-time", "30", "-x",
                     "http://127.0.0.1:" + std::to_string(proxy.port),
                     "http://127.0.0.1:" + std::to_string(origin.port()) + "/blob.bin"},
                    {}, 30);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(first_line(run.out), "HTTP/1.1 200 OK\r\n");
    // The length of the file must reach the client although no body follows it.
    EXPECT_NE(run.out.find("Content-Length: " + std::to_string(served_file().size()) + "\r\n"),
              std::string::npos)
        << run.out;
    // The output must end with the first empty line: if that starts at offset 96, the size must be
    // 100. With no empty line at all, npos + 4 wraps to 3 and a normal head fails the check.
    EXPECT_EQ(run.out.size(), run.out.find("\r\n\r\n") + 4) << "a body came after the headers";
    EXPECT_EQ(first_line(origin.received()), "HEAD /blob.bin HTTP/1.1\r\n");
    EXPECT_EQ(origin.received().find("Connection: close"), std::string::npos) << origin.received();
    EXPECT_EQ(stop_proxy(proxy), 0);
}

TEST_P(PostLargeBody, OriginReceivesTheBodyUnchanged)
{
    Client client = GetParam();
    if (find_on_path(client_tool(client)).empty())
        GTEST_SKIP() << client_tool(client) << " is not installed";
    // 300 * 1024 + 17 is 307217 bytes, so the origin should answer "received 307217 bytes".
    const std::string body = binary_blob(300 * 1024 + 17, 0x2545f491u);
    std::string dir = make_temp_dir();
    write_file(dir + "/post.bin", body);
    Origin origin(file_origin());
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};

    ProgramRun run =
        fetch(client, proxy.port, "http://127.0.0.1:" + std::to_string(origin.port()) + "/upload",
              dir + "/post.bin");
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "received " + std::to_string(body.size()) + " bytes\n") << run.err;

    // The record is the head followed directly by the body. The first empty line ends the head;
    // the binary body might hold the same four bytes, so the search must run from the front.
    std::string got = origin.received();
    size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got.substr(0, 500);
    std::string head = got.substr(0, head_end + 4);
    // "POST /upload " is 13 characters. The version after it is left out of the comparison because
    // it differs between the clients.
    EXPECT_EQ(first_line(head).substr(0, 13), "POST /upload ") << head;
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
    EXPECT_TRUE(same_bytes(got.substr(head_end + 4), body));
    EXPECT_EQ(stop_proxy(proxy), 0);
}

INSTANTIATE_TEST_SUITE_P(RealClients, PostLargeBody,
                         ::testing::Values(Client::CURL_HTTP10, Client::CURL_HTTP11, Client::WGET,
                                           Client::PYTHON),
                         plain_client_name);

// The origin answers with Content-Length and then waits for the other side
// to close: the client must get the whole body (its last bytes hold no LF)
// and finish by itself; the origin's connection waits in the pool and is
// closed when the proxy stops.
TEST_P(KeepAliveOriginNeverCloses, WholeBodyArrivesAndClientFinishes)
{
    Client client = GetParam();
    if (find_on_path(client_tool(client)).empty())
        GTEST_SKIP() << client_tool(client) << " is not installed";
    // One long body and two very short ones, each with a fresh origin and proxy, so that no
    // connection or count carries over.
    const std::vector<std::string> bodies = {served_file(), "tail", "x"};
    for (const auto& body : bodies) {
        SCOPED_TRACE("body of " + std::to_string(body.size()) + " bytes");
        // Declared before the origin, whose handler holds a reference to it, so that it is
        // destroyed after the origin.
        std::atomic<int> closed_by_peer{0};
        Origin origin([&](int fd, Origin& self) {
            std::string pending;
            HttpRequest req;
            if (!read_request(fd, pending, req))
                return;
            self.record(req.head);
            send_all(fd, response_head("200 OK", body.size()) + body);
            // Never closes first: waits for end of stream from the proxy.
            recv_all(fd, 15000);
            // Tells an end of stream from a wait that ran out. At the end of the stream poll
            // reports the socket readable at once and read returns 0; if the peer is still
            // connected and silent, poll returns 0 and the count stays as it was.
            pollfd p = {fd, POLLIN, 0};
            char byte = 0;
            if (poll(&p, 1, 0) == 1 && read(fd, &byte, 1) == 0)
                closed_by_peer++;
        });
        Proxy proxy = start_proxy();
        ProxyStopper stopper{proxy};
        // The hang guard: a client still waiting for the tail after 10 s is
        // killed and fails the test.
        ProgramRun run = fetch(client, proxy.port,
                               "http://127.0.0.1:" + std::to_string(origin.port()) + "/ka", "", 10);
        EXPECT_FALSE(run.timed_out) << "the client was still waiting for the body after 10 s";
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(same_bytes(run.out, body));

        // Must be checked before stop_proxy, since stopping is what closes the pooled connection
        // and raises the count to 1.
        EXPECT_EQ(closed_by_peer.load(), 0) << "the origin's connection was not kept";
        EXPECT_EQ(stop_proxy(proxy), 0);
        auto deadline = Clock::now() + std::chrono::seconds(10);
        // The handler raises the count on its own time after the close, so the test polls every 10
        // ms for up to 10 seconds instead of checking once.
        while (closed_by_peer.load() == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(closed_by_peer.load(), 1) << "the proxy did not close the origin when it stopped";
    }
}

INSTANTIATE_TEST_SUITE_P(RealClients, KeepAliveOriginNeverCloses,
                         ::testing::Values(Client::CURL_HTTP11, Client::WGET), plain_client_name);
