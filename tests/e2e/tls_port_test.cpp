// The TLS port end to end, with a test CA made by openssl at test time:
// curl through an https:// proxy URL to http:// and https:// URLs (TLS in
// TLS) with and without credentials, a client that trusts another CA, the
// answers to the wrong protocol on either port, a hello cut short that
// the handshake bound ends while others are served, and a reload that
// brings a new certificate to new clients while an old tunnel goes on.
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/dump.hpp"
#include "support/endpoints.hpp"
#include "support/guards.hpp"
#include "support/http_origin.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/script_origin.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"
#include "support/tls_client.hpp"
#include "support/tls_files.hpp"

namespace {

// An HTTP/1.1 origin that answers each request with "hello".
Origin::Handler hello_origin()
{
    // pending lives outside the loop because it is handed to every read_request on the connection,
    // so a kept connection can ask again and again. The handler returns once read_request gives
    // false. Content-Length must stay equal to the five bytes of "hello".
    return [](int fd, Origin&) {
        std::string pending;
        HttpRequest req;
        while (read_request(fd, pending, req, 10000))
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    };
}

// Sends back whatever comes, until the end of the stream.
Origin::Handler echo_origin()
{
    // read gives 0 at the end of the stream and -1 on an error, and both end the loop. The string
    // is built with an explicit length, so zero bytes are echoed too.
    return [](int fd, Origin&) {
        char buf[16384];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            if (!send_all(fd, std::string(buf, static_cast<size_t>(n))))
                return;
    };
}

// The sum of the series of a labelled counter on a metrics page.
long series_sum(const std::string& page, const std::string& name)
{
    long sum = 0;
    // The leading newline ties the match to the start of a line, so a comment line that merely
    // names the counter is not taken. The brace ends the name: "tls_handshake" would not match
    // tls_handshake_failures.
    std::string prefix = "\nquillmere_" + name + "_total{";
    for (size_t at = page.find(prefix); at != std::string::npos; at = page.find(prefix, at + 1)) {
        // The value follows the closing brace and a space, hence the + 2: from {reason="x"} 3
        // strtol reads 3 and stops at the line's end. With no series on the page the sum is 0,
        // which the callers take as no failures.
        size_t value = page.find("} ", at);
        sum += strtol(page.c_str() + value + 2, nullptr, 10);
    }
    return sum;
}

// What a raw connection to port gets back for bytes, to the end.
std::string answer_to(int port, const std::string& bytes, bool* eof)
{
    // A failed connect or send returns "" and leaves *eof as it was, so callers set it to false
    // beforehand.
    Fd fd(connect_loopback(port));
    if (fd.get() < 0 || !send_all(fd.get(), bytes))
        return "";
    return read_to_eof(fd.get(), 5000, *eof);
}

std::string tls_stats_request()
{
    // Connection: close asks the proxy to end the connection after the answer, which is what lets
    // a client's recv_to_end finish.
    return "GET http://quillmere.stats/ HTTP/1.1\r\nHost: quillmere.stats\r\nConnection: "
           "close\r\n\r\n";
}

} // namespace

TEST(TlsPort, CurlToHttpAndHttpsUrlsWithAndWithoutCredentials)
{
    REQUIRE_PROGRAM(find_on_path("curl"), "curl", "curl");
    REQUIRE_PROGRAM(find_on_path("htpasswd"), "htpasswd", "apache2-utils");
    TestTlsPort pki;
    ASSERT_TRUE(pki.made);
    TlsSite tls("index.html", "tls hello");
    ASSERT_TRUE(tls.ready());
    const std::string& dir = tls.dir;
    Origin origin(hello_origin());
    // -n prints the entry instead of writing a file, -b takes the password from the command line,
    // and -B with -C 5 makes a bcrypt hash of low cost, so that checking it takes little time.
    ProgramRun hash =
        run_program({"htpasswd", "-n", "-b", "-B", "-C", "5", "alice", "s3cret"}, {}, 60);
    ASSERT_EQ(hash.status, 0) << hash.err;
    write_file(dir + "/passwd", hash.out.substr(0, hash.out.find('\n') + 1));
    // The counters are read from 127.0.0.7, which needs no credentials.
    ConfProxy proxy(pki.lines() + "auth_file " + dir + "/passwd\nauth_exempt 127.0.0.7\n" +
                    "tunnel_ports " + std::to_string(tls.port()) + "\n");

    const std::string http_url = url_of("127.0.0.1", origin.port(), "");
    const std::string https_url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";
    struct Case {
        std::string url;
        std::string user; // "" sends no credentials
        std::string body;
        std::string codes; // answer, and the CONNECT's answer
    };
    const Case cases[] = {
        {http_url, "alice:s3cret", "hello", "200 000"},
        {https_url, "alice:s3cret", "tls hello", "200 200"},
        {http_url, "", "", "407 000"},
        {https_url, "", "", "000 407"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.user);
        std::vector<std::string> argv = {"curl",
                                         "--silent",
                                         "--max-time",
                                         "20",
                                         "-x",
                                         pki.url(),
                                         "--proxy-cacert",
                                         pki.ca(),
                                         "--cacert",
                                         dir + "/cert.pem",
                                         "-w",
                                         "\n%{http_code} %{http_connect}"};
        if (!c.user.empty())
            argv.insert(argv.end(), {"-U", c.user});
        argv.push_back(c.url);
        ProgramRun run = run_program(argv, {}, 30);
        // The -w format begins with a newline, so the last newline in the output parts the body
        // from the codes: "hello\n200 000" gives "hello" and "200 000".
        std::string codes = run.out.substr(run.out.rfind('\n') + 1);
        EXPECT_EQ(codes, c.codes) << run.err;
        // An empty body in a case means that the body is not compared, not that it has to be
        // empty.
        if (!c.body.empty()) {
            EXPECT_EQ(run.out.substr(0, run.out.rfind('\n')), c.body);
        }
    }
    std::string page = ask_proxy("127.0.0.7", proxy.proxy.port, "http://quillmere.stats/metrics");
    // One handshake for each of the four curl runs, as separate processes share no session. The
    // refused runs count as well, since their 407 comes inside a finished TLS session. Reading
    // this page over the plain port adds none.
    EXPECT_EQ(metric_value(page, "tls_handshakes"), 4) << page;
    EXPECT_EQ(series_sum(page, "tls_handshake_failures"), 0) << page;
}

TEST(TlsPort, AnotherCaFailsAndIsCountedAndTicketsResume)
{
    REQUIRE_PROGRAM(find_on_path("curl"), "curl", "curl");
    TestTlsPort pki;
    // The second CA signs nothing here: the proxy keeps its certificate from the first, and curl
    // is given only the other one to trust.
    ASSERT_TRUE(pki.made && make_test_ca(pki.dir, "other"));
    ConfProxy proxy(pki.lines());
    ProgramRun run =
        run_program({"curl", "--silent", "--max-time", "10", "-x", pki.url(), "--proxy-cacert",
                     pki.dir + "/other-ca.pem", "http://quillmere.stats/"},
                    {}, 20);
    EXPECT_EQ(run.status, 60) << "curl's exit for a certificate it cannot verify";
    std::string page;
    // curl may exit before the proxy has counted the failure, so the page is fetched again until
    // the count shows or the time is up. page is declared outside the lambda so that the last one
    // fetched can be printed and checked below.
    EXPECT_TRUE(wait_until(
        [&] {
            page = proxy.metrics();
            return series_sum(page, "tls_handshake_failures") == 1;
        },
        3000))
        << page;
    EXPECT_EQ(metric_value(page, "tls_handshakes"), 0);
    EXPECT_NE(read_file(proxy.proxy.log_path).find("TLS handshake with 127.0.0.1 failed: "),
              std::string::npos);

    TlsClient first(pki.port, pki.ca());
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.alpn_selected(), "");
    ASSERT_TRUE(first.send(tls_stats_request()));
    EXPECT_NE(first.recv_to_end().find("200"), std::string::npos);
    // An ALPN list holds each name behind a length byte: 8, then the eight letters of http/1.1,
    // nine bytes in all. The session is taken after first has read to the end, because in TLS 1.3
    // tickets arrive after the handshake.
    TlsClient again(pki.port, pki.ca(), std::string("\x08http/1.1", 9), first.session());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again.resumed());
    EXPECT_EQ(again.alpn_selected(), "http/1.1");
    page = proxy.metrics();
    // A resumed handshake counts in both numbers: first and again make two, again alone makes one,
    // and curl's failed attempt is in neither.
    EXPECT_EQ(metric_value(page, "tls_handshakes"), 2) << page;
    EXPECT_EQ(metric_value(page, "tls_resumed"), 1) << page;
}

TEST(TlsPort, EachPortAnswersTheOtherProtocol)
{
    TestTlsPort pki;
    ASSERT_TRUE(pki.made);
    ConfProxy proxy(pki.lines());
    std::string body = "Port " + std::to_string(pki.port) +
                       " of this proxy speaks TLS: set the proxy as https://, not http://.\n";
    // The length is computed from the body because the port number in it can vary in digits. The
    // whole answer is compared, so a change to any header in the proxy must be made here too.
    std::string plain_answer = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (const char* request : {"GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n",
                                "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n"}) {
        SCOPED_TRACE(request);
        bool eof = false;
        EXPECT_EQ(answer_to(pki.port, request, &eof), plain_answer);
        EXPECT_TRUE(eof);
    }
    bool eof = false;
    std::string page = answer_to(proxy.proxy.port, client_hello_bytes(), &eof);
    // rfind with position 0 can match only at the start, so this checks the status line and leaves
    // the rest of the page free.
    EXPECT_EQ(page.rfind("HTTP/1.0 400 This port speaks plain HTTP, not TLS!\r\n", 0), 0u) << page;
    EXPECT_TRUE(eof);
}

TEST(TlsPort, AHelloCutShortEndsAtTheBoundWhileOthersAreServed)
{
    TestTlsPort pki;
    ASSERT_TRUE(pki.made);
    ConfProxy proxy(pki.lines() + "tls_handshake_timeout 1\n");
    Fd half(connect_loopback(pki.port));
    // Twenty bytes go past the five-byte record header, so the proxy has seen the start of a TLS
    // record and has to wait for the rest.
    ASSERT_TRUE(send_all(half.get(), client_hello_bytes().substr(0, 20)));
    // This client connects while the half hello is still pending, so a proxy that waited on one
    // handshake at a time would hold it up.
    TlsClient other(pki.port, pki.ca());
    ASSERT_TRUE(other.ok()) << other.error();
    ASSERT_TRUE(other.send(tls_stats_request()));
    EXPECT_NE(other.recv_to_end().find("200"), std::string::npos);
    bool eof = false;
    // The wait of 4000 ms leaves room beyond the bound of one second. The empty result means that
    // the proxy closes without sending anything, not even an alert.
    EXPECT_EQ(read_to_eof(half.get(), 4000, eof), "");
    EXPECT_TRUE(eof) << "the half hello is closed at the bound";
    std::string page = proxy.metrics();
    EXPECT_EQ(metric_value(page, "tls_handshake_failures", "reason=\"handshake_timeout\""), 1)
        << page;
}

TEST(TlsPort, AReloadBringsANewCertificateAndATunnelGoesOn)
{
    TestTlsPort pki;
    ASSERT_TRUE(pki.made && make_test_ca(pki.dir, "next") &&
                make_test_leaf(pki.dir, "next", "renewed"));
    Origin echo(echo_origin());
    // The same text is given to the reload below, so the certificate files are all that changes.
    std::string text = pki.lines() + "tunnel_ports " + std::to_string(echo.port()) + "\n";
    ConfProxy proxy(text);

    TlsClient tunnel(pki.port, pki.ca());
    ASSERT_TRUE(tunnel.ok()) << tunnel.error();
    std::string target = "127.0.0.1:" + std::to_string(echo.port());
    ASSERT_TRUE(tunnel.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    EXPECT_NE(tunnel.recv_until("\r\n\r\n").find(" 200 "), std::string::npos);
    // Makes 64 KiB of letters and an end mark. The tag shifts the letters: '1' is 49, and 49 % 26
    // = 23, so that pattern starts with 'x', while '2' starts with 'y'. The mark's '<' never
    // occurs among the letters, so recv_until cannot stop early. The size is more than one TLS
    // record can hold.
    auto pattern = [](char tag) {
        std::string bytes;
        for (int i = 0; i < 64 * 1024; i++)
            bytes += static_cast<char>('a' + (i * 7 + tag) % 26);
        return bytes + "<end " + tag + ">";
    };
    std::string before = pattern('1');
    ASSERT_TRUE(tunnel.send(before));
    EXPECT_EQ(tunnel.recv_until("<end 1>"), before);

    // The renewed pair takes the place of the old files, as an ACME
    // client's renewal does.
    write_file(pki.dir + "/proxy.pem", read_file(pki.dir + "/renewed.pem"));
    // Between the two writes the certificate and key on disk do not match, so the reload has to
    // come after both.
    write_file(pki.dir + "/proxy.key", read_file(pki.dir + "/renewed.key"));
    ASSERT_TRUE(proxy.reload(text));
    EXPECT_NE(read_file(proxy.proxy.log_path).find(": TLS certificate \"CN=renewed\": "),
              std::string::npos);
    TlsClient fresh(pki.port, pki.dir + "/next-ca.pem");
    EXPECT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_NE(fresh.peer_subject().find("CN=renewed"), std::string::npos);
    // This client trusts only the old CA, so its failure shows that the old certificate is no
    // longer handed to new connections.
    TlsClient stale(pki.port, pki.ca());
    EXPECT_FALSE(stale.ok());

    // The tunnel opened before the reload is used again, with a different pattern so that leftover
    // bytes of the first echo could not pass for this one.
    std::string after = pattern('2');
    ASSERT_TRUE(tunnel.send(after));
    EXPECT_EQ(tunnel.recv_until("<end 2>"), after);
}

// Two pipelined requests over one session, the second for 8 MiB that the
// client reads only after a pause (the proxy's output waits meanwhile),
// arrive whole and in order, and the close that ends the connection is a
// close_notify.
TEST(TlsPort, PipelinedRequestsAndABodyHeldBackArriveWholeAndEndWithCloseNotify)
{
    TestTlsPort pki;
    ASSERT_TRUE(pki.made);
    std::string big;
    // The shift binds tighter than the comparison, so the loop stops at 8388608 bytes. (i * 13) %
    // 26 is 0 for even i and 13 for odd, so the body alternates 'a' and 'n'.
    for (size_t i = 0; big.size() < 8u << 20; i++)
        big += static_cast<char>('a' + (i * 13) % 26);
    // big is captured by reference and not copied, so it has to be declared before the origin and
    // outlive it.
    Origin origin([&big](int fd, Origin&) {
        std::string pending;
        HttpRequest req;
        for (int n = 0; n < 2 && read_request(fd, pending, req, 10000); n++) {
            // The space after /big marks the end of the request's target, before the HTTP version.
            std::string body = req.head.find("/big ") != std::string::npos ? big : "small";
            if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body))
                return;
        }
    });
    ConfProxy proxy(pki.lines());
    TlsClient client(pki.port, pki.ca());
    ASSERT_TRUE(client.ok()) << client.error();
    std::string host = "127.0.0.1:" + std::to_string(origin.port());
    // Both requests leave in one send. Only the second carries Connection: close, so the session
    // has to stay open after the first answer.
    ASSERT_TRUE(client.send("GET http://" + host + "/small HTTP/1.1\r\nHost: " + host +
                            "\r\n\r\nGET http://" + host + "/big HTTP/1.1\r\nHost: " + host +
                            "\r\nConnection: close\r\n\r\n"));
    // Long enough for the proxy's output to fill the socket and wait.
    usleep(300 * 1000);
    bool clean = false;
    std::string got = client.recv_to_end(&clean);
    // The search starts at 1 to pass over the first answer's own status line at 0.
    size_t second = got.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos) << got.substr(0, 200);
    EXPECT_NE(got.substr(0, second).find("\r\n\r\nsmall"), std::string::npos);
    size_t body = got.find("\r\n\r\n", second);
    ASSERT_NE(body, std::string::npos);
    // Comparing through npos also catches extra or absent bytes at the end. EXPECT_TRUE on the
    // result, not EXPECT_EQ on the strings, keeps 8 MiB out of a failure message.
    EXPECT_TRUE(got.compare(body + 4, std::string::npos, big) == 0)
        << "the 8 MiB body differs; " << got.size() - body - 4 << " bytes came";
    EXPECT_TRUE(clean) << "the proxy's close is a close_notify";
}
