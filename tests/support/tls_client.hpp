// A TLS client for tests of the TLS port: a blocking socket to loopback
// with a bound on every wait, through OpenSSL.
#pragma once

#include <openssl/ssl.h>
#include <string>

class TlsClient {
public:
    // Connects to 127.0.0.1:port and makes the handshake, trusting the
    // CA in ca_file ("" trusts anything), offering the protocols in alpn
    // (wire form; "" offers none), resuming resume (not taken) unless
    // null.  Every wait is bounded by 5 s.
    explicit TlsClient(int port, const std::string& ca_file = "", const std::string& alpn = "",
                       SSL_SESSION* resume = nullptr);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool ok() const
    {
        return ssl_ != nullptr && error_.empty();
    }
    // What failed: the library's reason, or the system's.
    const std::string& error() const
    {
        return error_;
    }
    bool send(const std::string& bytes);
    // Reads until text has come (kept in the result), the stream ends or
    // the bound passes.
    std::string recv_until(const std::string& text);
    // Reads until the stream ends or the bound passes; *closed says
    // whether it ended with close_notify.
    std::string recv_to_end(bool* clean = nullptr);
    bool resumed() const;
    // The session, for a later client to resume; owned by this client.
    SSL_SESSION* session() const;
    // The leaf's subject the server presented, one line.
    std::string peer_subject() const;
    std::string alpn_selected() const;

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string error_;
};

// The first flight of a TLS client (its ClientHello), as bytes to send by
// hand.
std::string client_hello_bytes();
