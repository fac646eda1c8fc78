// The TLS server context: the pair it loads and each fault it names, and
// what a handshake against it agrees on (versions, ALPN, tickets), with
// both ends in memory.
#include <ctime>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <vector>

#include "net/tls_context.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/tls_files.hpp"

namespace {

// Holds the result of one load for a scope and frees ctx at its end, so a test that hands the
// context on must null ctx first.
struct Loaded {
    SSL_CTX* ctx = nullptr;
    TlsCertificate leaf = {};
    std::string fault; // "FILE: what"

    Loaded(const std::string& cert, const std::string& key)
    {
        const char* at_fault = nullptr;
        char what[1200] = "";
        ctx = tls_context_new(cert.c_str(), key.c_str(), &leaf, &at_fault, what, sizeof what);
        // at_fault is read only after a failed load, and the call must have set it by then: a
        // string built from a null pointer is undefined behaviour.
        if (ctx == nullptr)
            fault = std::string(at_fault) + ": " + what;
    }
    ~Loaded()
    {
        tls_context_free(ctx);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
};

// The files every test here shares, made once.
class TlsContext : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new std::string(make_temp_dir());
        const std::string& d = *dir_;
        // Each CA comes before the leaves it signs, and && stops at the first failure, which
        // leaves made_ false. The -1 makes "old" a leaf that has already expired.
        made_ = make_test_ca(d, "main") && make_test_ca(d, "other") &&
                make_test_leaf(d, "main", "proxy") && make_test_leaf(d, "main", "second") &&
                make_test_leaf(d, "main", "old", "P-256", -1);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
    }
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test works on files that
        // were not made.
        ASSERT_TRUE(made_);
    }
    static std::string path(const std::string& name)
    {
        return *dir_ + "/" + name;
    }
    // Null outside the suite's set-up and tear-down; path() dereferences it unchecked.
    static std::string* dir_;
    static bool made_;
};

std::string* TlsContext::dir_ = nullptr;
bool TlsContext::made_ = false;

// What the client asks for: an empty alpn offers no protocol, version 0 leaves the library's
// range, and resume is only borrowed.
struct ClientWish {
    std::string alpn; // wire form
    int max_version = 0;
    SSL_SESSION* resume = nullptr;
};

struct Outcome {
    bool done = false;
    std::string server_reason; // the library's reason on the server's side
    std::string alpn;
    bool resumed = false;
    SSL_SESSION* session = nullptr; // owned by the caller
};

// The empty string means that the side is merely waiting for its peer; anything else is a real
// failure, with "failed" standing in when the library gives no reason.
std::string reason_of(SSL* ssl, int ret)
{
    int err = SSL_get_error(ssl, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        return "";
    // Both ends run on one thread and so share its error queue. Clearing what is left keeps one
    // side's error from being taken for the other's at the next SSL_get_error.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "failed";
}

// A handshake of a client with wish against a server session of ctx, the
// two joined by a pair of memory BIOs, and a little data after it so that
// the client takes its tickets.
Outcome handshake(SSL_CTX* ctx, const ClientWish& wish)
{
    Outcome out;
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    // Minimum and maximum are both pinned, so the client offers this version alone. Security level
    // 0 lets it offer TLS 1.1 at all, so that the refusal comes from the server.
    if (wish.max_version != 0) {
        SSL_CTX_set_min_proto_version(client_ctx, wish.max_version);
        SSL_CTX_set_max_proto_version(client_ctx, wish.max_version);
        SSL_CTX_set_security_level(client_ctx, 0);
    }
    SSL* client = SSL_new(client_ctx);
    SSL* server = SSL_new(ctx);
    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    // What one end writes the other reads; size 0 takes the default buffer. Each SSL then owns its
    // end, so SSL_free releases the BIOs too.
    BIO_new_bio_pair(&client_end, 0, &server_end, 0);
    SSL_set_bio(client, client_end, client_end);
    SSL_set_bio(server, server_end, server_end);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    if (!wish.alpn.empty())
        SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char*>(wish.alpn.data()),
                            static_cast<unsigned>(wish.alpn.size()));
    // The SSL takes a reference of its own, so the caller can offer the same session again and
    // still has to free it.
    if (wish.resume != nullptr)
        SSL_set_session(client, wish.resume);
    bool client_done = false;
    bool server_done = false;
    std::string client_reason;
    // Each round lets both sides go as far as their input allows. In a full TLS 1.3 handshake the
    // client sends its hello and waits, the server answers and waits, and in the second round both
    // finish. The limit of 50 ends an exchange that makes no progress.
    for (int round = 0; round < 50 && !(client_done && server_done); round++) {
        if (!client_done) {
            int r = SSL_do_handshake(client);
            client_done = r == 1;
            client_reason = client_done ? "" : reason_of(client, r);
        }
        if (!server_done) {
            int r = SSL_do_handshake(server);
            server_done = r == 1;
            out.server_reason = server_done ? "" : reason_of(server, r);
        }
        // Stops at the first real failure. When the server refuses the hello in round 0, the
        // client has only been waiting, so server_reason holds the cause and client_reason is
        // empty.
        if (!client_reason.empty() || !out.server_reason.empty())
            break;
    }
    out.done = client_done && server_done;
    if (out.done) {
        char byte = 'x';
        // TLS 1.3 sends tickets after the handshake, and the client processes them only while
        // reading. Without this byte, the session fetched below could not be resumed.
        SSL_write(server, &byte, 1);
        SSL_read(client, &byte, 1);
        const unsigned char* proto = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(server, &proto, &len);
        out.alpn = proto != nullptr ? std::string(reinterpret_cast<const char*>(proto), len) : "";
        out.resumed = SSL_session_reused(server) == 1;
        out.session = SSL_get1_session(client);
        // A session freed without a close is not offered again.
        SSL_set_shutdown(client, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_ctx);
    ERR_clear_error();
    return out;
}

// The first byte is the length of the name: 2 for h2, 8 for http/1.1, hence 3 and 9 bytes in all.
// The hex escape ends at the h, which is no hex digit.
const std::string H2 = std::string("\x02h2", 3);
const std::string HTTP11 = std::string("\x08http/1.1", 9);

} // namespace

TEST_F(TlsContext, APairLoadsAndDescribesItsLeaf)
{
    Loaded pair(path("proxy.pem"), path("proxy.key"));
    ASSERT_NE(pair.ctx, nullptr) << pair.fault;
    EXPECT_STREQ(pair.leaf.subject, "CN=proxy");
    time_t now = time(nullptr);
    EXPECT_GT(pair.leaf.not_after, now + 86400);
    EXPECT_LE(pair.leaf.not_after, now + 2 * 86400 + 60);
    // The leaf was made for two days when the suite began: within the same second 2 whole days are
    // left, after that 1.
    long days = tls_days_left(pair.leaf, now);
    EXPECT_TRUE(days == 1 || days == 2) << days;
}

TEST_F(TlsContext, EveryKindOfKeyOfferedLoads)
{
    for (const char* kind : {"P-384", "RSA", "Ed25519"}) {
        SCOPED_TRACE(kind);
        std::string leaf = std::string("kind-") + kind;
        ASSERT_TRUE(make_test_leaf(*dir_, "main", leaf, kind));
        Loaded pair(path(leaf + ".pem"), path(leaf + ".key"));
        EXPECT_NE(pair.ctx, nullptr) << pair.fault;
        Outcome o = handshake(pair.ctx, {});
        EXPECT_TRUE(o.done) << o.server_reason;
        SSL_SESSION_free(o.session);
    }
}

TEST_F(TlsContext, EachFaultNamesItsFile)
{
    ASSERT_TRUE(make_test_leaf(*dir_, "main", "big-curve", "P-521"));
    write_file(path("empty"), "");
    // The PEM frame is intact but its body is no certificate, so this reaches a later fault than a
    // file with no start line.
    write_file(path("garbage.pem"),
               "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
    // The key is the one that belongs to proxy.pem, so its encryption is the only thing wrong with
    // that pair.
    ProgramRun run = run_program({"openssl", "pkey", "-in", path("proxy.key"), "-aes256",
                                  "-passout", "pass:secret", "-out", path("locked.key")},
                                 {}, 30);
    ASSERT_EQ(run.status, 0) << run.err;
    struct Case {
        std::string cert;
        std::string key;
        std::string fault;
    };
    const std::string cert = path("proxy.pem");
    const std::string key = path("proxy.key");
    // Each pair has one thing wrong, so the expected file is unambiguous: big-curve's key matches
    // its own certificate, and second.key is a sound key of another leaf.
    const Case cases[] = {
        {path("missing.pem"), key,
         path("missing.pem") + ": unable to read: No such file or directory"},
        {cert, path("missing.key"),
         path("missing.key") + ": unable to read: No such file or directory"},
        {*dir_, key, *dir_ + ": unable to read: not a regular file"},
        {path("empty"), key, path("empty") + ": no PEM certificate in it (no start line)"},
        {key, key, key + ": no PEM certificate in it (no start line)"},
        {path("garbage.pem"), key, path("garbage.pem") + ": not a PEM certificate"},
        {cert, path("empty"), path("empty") + ": no PEM private key in it"},
        {cert, cert, cert + ": no PEM private key in it"},
        {cert, path("second.key"),
         path("second.key") + ": does not match the certificate in " + cert},
        {cert, path("locked.key"),
         path("locked.key") +
             ": an encrypted key; store it without a passphrase (openssl pkey -in KEY -out NEW)"},
        {path("big-curve.pem"), path("big-curve.key"),
         path("big-curve.key") +
             ": an ECDSA key on the curve secp521r1; RSA, ECDSA P-256 or P-384, or Ed25519 only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert + " " + c.key);
        Loaded pair(c.cert, c.key);
        EXPECT_EQ(pair.ctx, nullptr);
        // The library's reason, in brackets, may follow.
        EXPECT_EQ(pair.fault.substr(0, c.fault.size()), c.fault);
    }
}

// Days as the log counts them, either side of the expiry.
TEST(TlsDaysLeft, WholeDaysEitherSideOfTheExpiry)
{
    const time_t now = 1800000000;
    // The count drops the fraction, but any time past the expiry gives at least -1, so 0 never
    // stands for an expired certificate. For example, -86460 s is just over one day past and gives
    // -1, where rounding down would give -2.
    const struct {
        long long offset; // not_after - now, in seconds
        long days;
    } cases[] = {
        {2 * 86400 + 5, 2}, {86400, 1},   {86399, 0},           {0, 0},           {-1, -1},
        {-86400, -1},       {-86460, -1}, {-2 * 86400 + 1, -1}, {-2 * 86400, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        TlsCertificate leaf = {};
        leaf.not_after = now + static_cast<time_t>(c.offset);
        EXPECT_EQ(tls_days_left(leaf, now), c.days);
    }
}

TEST_F(TlsContext, AnExpiredCertificateLoadsAndSaysSo)
{
    Loaded pair(path("old.pem"), path("old.key"));
    ASSERT_NE(pair.ctx, nullptr) << pair.fault;
    EXPECT_LT(pair.leaf.not_after, time(nullptr));
    // -1 covers everything from one second to just under two days past the expiry, so a slow run
    // does not change the result.
    EXPECT_EQ(tls_days_left(pair.leaf, time(nullptr)), -1);
}

TEST_F(TlsContext, HandshakesAgreeOnVersionsAndProtocols)
{
    Loaded pair(path("proxy.pem"), path("proxy.key"));
    ASSERT_NE(pair.ctx, nullptr) << pair.fault;
    struct Case {
        const char* what;
        ClientWish wish;
        bool done;
        std::string alpn_or_reason;
    };
    // The server passes over h2 even when it is listed first, and refuses a client that offers
    // nothing else, yet accepts one that sends no ALPN.
    const Case cases[] = {
        {"no ALPN", {}, true, ""},
        {"http/1.1 among others", {H2 + HTTP11}, true, "http/1.1"},
        {"h2 alone", {H2}, false, "no application protocol"},
        {"TLS 1.2", {HTTP11, TLS1_2_VERSION}, true, "http/1.1"},
        {"TLS 1.1", {"", TLS1_1_VERSION}, false, "unsupported protocol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = handshake(pair.ctx, c.wish);
        EXPECT_EQ(o.done, c.done);
        EXPECT_EQ(c.done ? o.alpn : o.server_reason, c.alpn_or_reason);
        // After a failed handshake session is null, which SSL_SESSION_free ignores.
        SSL_SESSION_free(o.session);
    }
}

TEST_F(TlsContext, TicketsResumeUntilTheKeysAreRotated)
{
    Loaded loaded(path("proxy.pem"), path("proxy.key"));
    ASSERT_NE(loaded.ctx, nullptr) << loaded.fault;
    tls_context_install(loaded.ctx, loaded.leaf);
    // The installed context is no longer this object's to free; without this the destructor would
    // free it while the handshakes below still use it.
    loaded.ctx = nullptr;
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        Outcome first = handshake(tls_context(), {"", version});
        ASSERT_TRUE(first.done) << first.server_reason;
        // The same session is offered before and after the rotation, so only the change of keys
        // can explain the lost resumption. The handshake must still complete, as a full one. The
        // second version also shows that tickets issued under the new keys resume.
        Outcome again = handshake(tls_context(), {"", version, first.session});
        EXPECT_TRUE(again.resumed);
        tls_rotate_ticket_keys();
        Outcome after = handshake(tls_context(), {"", version, first.session});
        EXPECT_TRUE(after.done);
        EXPECT_FALSE(after.resumed);
        for (SSL_SESSION* s : {first.session, again.session, after.session})
            SSL_SESSION_free(s);
    }
    // Installing null leaves no certificate behind for tests that run later in this process.
    tls_context_install(nullptr, {});
    EXPECT_EQ(tls_certificate(), nullptr);
}
