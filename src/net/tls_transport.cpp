// TLS sessions as a record transport, and the handshake as a role of its
// own.  Writes TlsStats's handshake counters; each session is owned by its
// record and freed when the record closes.
//
// The handshake comes first, in its own role, so the protocol above sees
// only records whose session is up: SSL_ERROR_WANT_READ waits for the
// socket's next readiness as a read that found nothing does, and
// SSL_ERROR_WANT_WRITE for the socket to be writable, when the handshake
// goes on.  Its bound is a timer of the session; the idle rule covers the
// rest.  A handshake's steps cost the loop most of what a TLS client costs
// (the key exchange and the signature, from 0.1 to 2 ms by the curve the
// system's policy prefers), so the handshakes of one pass stop once they
// have taken HANDSHAKE_BUDGET_US: a burst of new clients holds up the
// clients already served by that much, and the rest wait for the next
// passes.
//
// Records are read ahead into a buffer of several records, so a read of
// the socket brings several at once, and written a record (16 KiB) at a
// time, small pieces gathered into one.  The kernel's TLS would keep the
// splice path; these records are copied through the library, and the
// relay never splices a TLS record's bytes.
#include "net/tls_transport.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "conn/transport.hpp"
#include "log/rate_limit.hpp"
#include "log/tls_stats.hpp"
#include "log/xmalloc.hpp"

int tls_answer_port = 0;

namespace {

// Reads bring this much of the socket at a time: four full records.
constexpr size_t READ_AHEAD = 4 * (16 * 1024 + 512);
// The most plaintext one record carries: small pieces are gathered up to it.
constexpr size_t RECORD_MAX = 16 * 1024;
constexpr long HANDSHAKE_BUDGET_US = 5000;
long handshake_spent_us = 0; // in this pass

long monotonic_us()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

struct TlsSession {
    SSL* ssl;
    Conn* rec;
    Timer handshake;
    void (*established)(Conn* rec);
    uint8_t done;       // the handshake is done
    uint8_t failed;     // the session is over: nothing more passes through it
    uint8_t write_wait; // a read or the handshake waits for the socket to take output
};

RateLimit failure_lines;

TlsSession* session_of(const Conn* rec)
{
    return static_cast<TlsSession*>(rec->transport_state);
}

void client_text(const Conn* rec, char* out, size_t size)
{
    const sockaddr_in6& a = rec->addr;
    if (a.sin6_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&a.sin6_addr))
        inet_ntop(AF_INET, a.sin6_addr.s6_addr + 12, out, static_cast<socklen_t>(size));
    else if (inet_ntop(AF_INET6, &a.sin6_addr, out, static_cast<socklen_t>(size)) == nullptr)
        snprintf(out, size, "?");
}

void count_failure(TlsSession* s, const char* reason)
{
    s->failed = 1;
    timer_cancel(&s->handshake);
    count_tls_failure(reason);
    char who[INET6_ADDRSTRLEN];
    client_text(s->rec, who, sizeof who);
    log_limited(failure_lines, "TLS handshake with %s failed: %s", who, reason);
}

void on_handshake_timeout(Timer* timer)
{
    auto* s = static_cast<TlsSession*>(timer->owner);
    count_failure(s, "handshake timeout");
    close_conn(s->rec);
}

// Plain HTTP sent to the TLS port: a short answer in plain text, written
// to the socket as it is, since there is no session to carry it.
void answer_plain_request(TlsSession* s)
{
    std::array<char, 512> answer;
    int len = format_plain_on_tls_answer(answer.data(), answer.size(), tls_answer_port);
    if (len > 0) {
        ssize_t ignored =
            send(s->rec->fd, answer.data(), static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
    }
}

// A failed call ends the session; one in the handshake is counted.
void session_failed(TlsSession* s, int err)
{
    if (!s->done && !s->failed) {
        unsigned long code = ERR_peek_error();
        const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
        if (reason == nullptr)
            reason = err == SSL_ERROR_SYSCALL && errno != 0 ? strerror(errno) : "connection closed";
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && (ERR_GET_REASON(code) == SSL_R_HTTP_REQUEST ||
                                                 ERR_GET_REASON(code) == SSL_R_HTTPS_PROXY_REQUEST))
            answer_plain_request(s);
        count_failure(s, reason);
    }
    s->failed = 1;
    ERR_clear_error();
}

// ---- the transport ----------------------------------------------------------

ssize_t tls_read(Conn* rec, char* dst, size_t room)
{
    TlsSession* s = session_of(rec);
    if (s->failed) {
        errno = ECONNABORTED;
        return -1;
    }
    s->write_wait = 0;
    ERR_clear_error();
    int n = SSL_read(s->ssl, dst, static_cast<int>(std::min<size_t>(room, INT_MAX)));
    if (n > 0)
        return n;
    int err = SSL_get_error(s->ssl, n);
    switch (err) {
    case SSL_ERROR_WANT_WRITE: s->write_wait = 1; [[fallthrough]];
    case SSL_ERROR_WANT_READ: errno = EAGAIN; return -1;
    case SSL_ERROR_ZERO_RETURN: return 0;
    default: break;
    }
    // A close without close_notify is an end like any other: HTTP frames
    // its own messages.
    if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return 0;
    }
    session_failed(s, err);
    errno = ECONNABORTED;
    return -1;
}

// The library writes one buffer at a time: pieces smaller than a record
// are gathered into one, so that a head and its body leave in one record.
ssize_t tls_send(Conn* rec, const msghdr* msg, int)
{
    TlsSession* s = session_of(rec);
    if (s->failed) {
        errno = EPIPE;
        return -1;
    }
    std::array<char, RECORD_MAX> gathered;
    size_t done = 0;
    size_t part = 0;
    size_t offset = 0; // into msg->msg_iov[part]
    while (part < msg->msg_iovlen) {
        const iovec& iov = msg->msg_iov[part];
        const char* bytes = static_cast<const char*>(iov.iov_base) + offset;
        size_t n = iov.iov_len - offset;
        if (n < gathered.size() && part + 1 < msg->msg_iovlen) {
            n = 0;
            for (size_t i = part, skip = offset; i < msg->msg_iovlen && n < gathered.size();
                 i++, skip = 0) {
                size_t take = std::min(msg->msg_iov[i].iov_len - skip, gathered.size() - n);
                memcpy(gathered.data() + n,
                       static_cast<const char*>(msg->msg_iov[i].iov_base) + skip, take);
                n += take;
            }
            bytes = gathered.data();
        }
        ERR_clear_error();
        // A write the socket took in part is finished later with the same
        // bytes first (SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER): the caller
        // keeps what was not taken and offers it again.
        int w = SSL_write(s->ssl, bytes, static_cast<int>(std::min<size_t>(n, INT_MAX)));
        if (w <= 0) {
            int err = SSL_get_error(s->ssl, w);
            if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ)
                break;
            if (done > 0)
                break;
            session_failed(s, err);
            errno = EPIPE;
            return -1;
        }
        done += static_cast<size_t>(w);
        for (auto left = static_cast<size_t>(w); part < msg->msg_iovlen && left > 0;) {
            size_t rest = msg->msg_iov[part].iov_len - offset;
            if (left < rest) {
                offset += left;
                break;
            }
            left -= rest;
            part++;
            offset = 0;
        }
        while (part < msg->msg_iovlen && msg->msg_iov[part].iov_len == offset) {
            part++;
            offset = 0;
        }
    }
    if (done == 0) {
        errno = EAGAIN;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

// The bytes on the socket are records, not the stream: never spliced.
ssize_t tls_no_splice(Conn*, int, size_t)
{
    errno = EINVAL;
    return -1;
}

// close_notify, then the end of the TCP stream.
void tls_shutdown(Conn* rec)
{
    TlsSession* s = session_of(rec);
    if (s->done && !s->failed) {
        ERR_clear_error();
        SSL_shutdown(s->ssl);
        ERR_clear_error();
    }
    shutdown(rec->fd, SHUT_WR);
}

void tls_writable(Conn* rec)
{
    // The read that waited for the socket goes on.
    if (session_of(rec)->write_wait)
        rec->io.more = 1;
}

void tls_close(Conn* rec)
{
    TlsSession* s = session_of(rec);
    if (s == nullptr)
        return;
    // A reset sends nothing; an orderly close tells the client that the
    // stream ended here and was not cut, once, without waiting for its
    // answer.
    if (!rec->io.reset && s->done && !s->failed &&
        (SSL_get_shutdown(s->ssl) & SSL_SENT_SHUTDOWN) == 0) {
        ERR_clear_error();
        SSL_shutdown(s->ssl);
    }
    ERR_clear_error();
    timer_cancel(&s->handshake);
    SSL_free(s->ssl);
    free(s);
    rec->transport_state = nullptr;
}

const Transport TLS_TRANSPORT = {tls_read,     tls_send,     tls_no_splice, tls_no_splice,
                                 tls_shutdown, tls_writable, tls_close,     true};

// ---- the handshake's role ---------------------------------------------------

void handshake_step(Conn* rec)
{
    TlsSession* s = session_of(rec);
    // Left for a later pass: io.more stays set, so the loop queues it.
    if (handshake_spent_us >= HANDSHAKE_BUDGET_US)
        return;
    s->write_wait = 0;
    ERR_clear_error();
    long began = monotonic_us();
    int r = SSL_do_handshake(s->ssl);
    handshake_spent_us += monotonic_us() - began;
    if (r == 1) {
        s->done = 1;
        timer_cancel(&s->handshake);
        TlsStats.handshakes++;
        if (SSL_session_reused(s->ssl))
            TlsStats.resumed++;
        // A request sent right behind the client's Finished may be read
        // already, in the session's buffer.
        rec->io.more = 1;
        s->established(rec);
        return;
    }
    int err = SSL_get_error(s->ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        s->write_wait = err == SSL_ERROR_WANT_WRITE;
        rec->io.more = 0;
        return;
    }
    session_failed(s, err);
    close_conn(rec);
}

bool handshake_wants_read(const Conn* rec)
{
    return rec->io.more || rec->io.hup;
}

void handshake_on_write(Conn* rec)
{
    if (session_of(rec)->write_wait)
        handshake_step(rec);
}

const Role TLS_HANDSHAKE_ROLE = {
    CLIENT, handshake_wants_read, handshake_step, handshake_on_write, nullptr, nullptr, nullptr};

} // namespace

int tls_attach(Conn* rec, SSL_CTX* ctx, long handshake_ms, void (*established)(Conn* rec))
{
    if (ctx == nullptr)
        return -1;
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, rec->fd) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return -1;
    }
    SSL_set_accept_state(ssl);
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, READ_AHEAD);
    auto* s = static_cast<TlsSession*>(xmalloc(sizeof(TlsSession)));
    *s = TlsSession{};
    s->ssl = ssl;
    s->rec = rec;
    s->established = established;
    rec->transport = &TLS_TRANSPORT;
    rec->transport_state = s;
    rec->io.no_splice = 1;
    set_role(rec, &TLS_HANDSHAKE_ROLE);
    timer_arm_in(&s->handshake, handshake_ms, on_handshake_timeout, s);
    return 0;
}

void tls_pass_begins()
{
    handshake_spent_us = 0;
}

SSL* tls_session(const Conn* rec)
{
    return rec->transport == &TLS_TRANSPORT && session_of(rec) != nullptr ? session_of(rec)->ssl
                                                                          : nullptr;
}

const char* tls_record_path()
{
    return "records copied through the library (kernel TLS is not used, so no splice)";
}

int format_plain_on_tls_answer(char* buf, size_t size, int port)
{
    char body[160];
    int body_len = snprintf(body, sizeof body,
                            "Port %d of this proxy speaks TLS: set the proxy as https://, not "
                            "http://.\n",
                            port);
    int len = snprintf(buf, size,
                       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                       "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
                       body_len, body);
    return len < 0 || static_cast<size_t>(len) >= size ? -1 : len;
}
