// The test TLS client.  Each wait is bounded by the socket's receive and
// send timeouts.
#include "support/tls_client.hpp"

#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/sockets.hpp"

namespace {

// Takes the oldest entry of OpenSSL's error queue and drops the rest, so that they cannot colour a
// later report. With an empty queue the cause lies in the socket, and errno tells it.
std::string last_error()
{
    unsigned long err = ERR_get_error();
    ERR_clear_error();
    if (err == 0)
        return errno != 0 ? strerror(errno) : "connection closed";
    const char* reason = ERR_reason_error_string(err);
    return reason != nullptr ? reason : "unknown";
}

} // namespace

namespace {

constexpr int TIMEOUT_MS = 5000;

} // namespace

// A failure doesn't throw: it leaves its reason in error_, which makes ok() false and turns send
// and the receiving calls into no-ops. When the connection itself fails, ssl_ and ctx_ stay null,
// which the other methods allow for.
TlsClient::TlsClient(int port, const std::string& ca_file, const std::string& alpn,
                     SSL_SESSION* resume)
{
    fd_ = connect_loopback(port);
    if (fd_ < 0) {
        error_ = "connect failed";
        return;
    }
    // 5000 ms becomes 5 s and 0 µs. The socket blocks, so these two timeouts are what bounds the
    // handshake and each later read and write.
    timeval tv = {TIMEOUT_MS / 1000, (TIMEOUT_MS % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Without a CA file the client keeps OpenSSL's default of going on whatever certificate it
    // gets; with one, a chain that does not verify makes SSL_connect fail.
    if (!ca_file.empty()) {
        SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // A name to be ignored: the proxy has one certificate.
    char name[] = "localhost";
    SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name);
    // Wire form puts a length byte before each name, such as 08 followed by http/1.1.
    if (!alpn.empty())
        SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
    // This must come before SSL_connect, since the session is offered in the ClientHello. OpenSSL
    // takes its own reference, so the caller still owns resume.
    if (resume != nullptr)
        SSL_set_session(ssl_, resume);
    // Leftovers of earlier calls would otherwise be reported as this handshake's error.
    ERR_clear_error();
    errno = 0;
    if (SSL_connect(ssl_) != 1)
        error_ = last_error();
}

TlsClient::~TlsClient()
{
    // Both calls accept null. No close_notify is sent, so the server sees the bare end of the
    // connection; fd_ is closed here because SSL_set_fd leaves it to its owner.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0)
        close(fd_);
}

bool TlsClient::send(const std::string& bytes)
{
    size_t done = 0;
    while (ok() && done < bytes.size()) {
        int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0) {
            // The stored error is lasting: ok() is false from here on.
            error_ = last_error();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return ok();
}

std::string TlsClient::recv_until(const std::string& text)
{
    std::string got;
    char buf[16384];
    // The whole of got is searched each time, so text split over two reads is found; bytes that
    // came after it are kept too. A failed read ends the loop but leaves error_ empty.
    while (ok() && got.find(text) == std::string::npos) {
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string TlsClient::recv_to_end(bool* clean)
{
    std::string got;
    char buf[16384];
    if (clean != nullptr)
        *clean = false;
    while (ok()) {
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        // Only a close_notify gives SSL_ERROR_ZERO_RETURN; a timeout or a bare close leaves *clean
        // false. SSL_get_error looks at the error queue, so it has to run before the queue is
        // cleared below.
        if (clean != nullptr)
            *clean = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
        break;
    }
    ERR_clear_error();
    return got;
}

bool TlsClient::resumed() const
{
    return ssl_ != nullptr && SSL_session_reused(ssl_) == 1;
}

SSL_SESSION* TlsClient::session() const
{
    // No reference is added, so the pointer must not be freed by the caller. In TLS 1.3 tickets
    // arrive after the handshake, so read something first if the session is to be resumed.
    return ssl_ != nullptr ? SSL_get_session(ssl_) : nullptr;
}

std::string TlsClient::peer_subject() const
{
    // This call does add a reference, hence the X509_free once the subject has been copied into
    // line.
    X509* peer = ssl_ != nullptr ? SSL_get1_peer_certificate(ssl_) : nullptr;
    if (peer == nullptr)
        return "";
    char line[256];
    X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
    X509_free(peer);
    return line;
}

std::string TlsClient::alpn_selected() const
{
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    if (ssl_ != nullptr)
        SSL_get0_alpn_selected(ssl_, &proto, &len);
    // proto points into ssl_ and has no terminating zero, so len sets the end; it stays null when
    // no protocol was agreed on.
    return proto != nullptr ? std::string(reinterpret_cast<const char*>(proto), len) : "";
}

std::string client_hello_bytes()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // ssl now owns both BIOs, and SSL_free releases them with it.
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    // With no server behind the memory BIOs this cannot finish: it writes the ClientHello to out,
    // finds nothing to read in in and returns, so its result is not looked at.
    SSL_do_handshake(ssl);
    std::string hello;
    char buf[4096];
    for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;)
        hello.append(buf, static_cast<size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return hello;
}
