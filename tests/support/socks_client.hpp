// A SOCKS5 client for tests, written from the protocol's messages with no
// help from the proxy's own parser: the bytes of each message, and a whole
// handshake over a loopback connection with deadlines.
#pragma once

#include <cstdint>
#include <string>

// "VER NMETHODS METHODS": the methods are the bytes of methods.
std::string socks_greeting(const std::string& methods);

// The username/password message.
std::string socks_credentials(const std::string& user, const std::string& password);

// A request for host (an IPv4 or IPv6 literal goes as ATYP 1 or 4, unless
// as_name, and anything else as a name) and port.
std::string socks_request(uint8_t command, const std::string& host, int port, bool as_name = false);

// What a handshake came to.
struct SocksOutcome {
    int fd = -1;         // the connection, open; the caller closes it
    std::string method;  // the server's method answer, as received
    std::string status;  // its credentials answer, when credentials were sent
    std::string reply;   // its reply to the request: the 10 or 22 bytes, or what came
    bool closed = false; // the server closed after its last answer
};

// Connects to the SOCKS port, sends the greeting (username/password offered
// as well when user is not empty), the credentials when the server picks
// that method, and the request, each after the answer to the one before,
// and reads each answer; as_name sends an address literal as a name.  The reply's REP byte is reply[1].
SocksOutcome socks_handshake(int socks_port, const std::string& host, int port,
                             const std::string& user = "", const std::string& password = "",
                             uint8_t command = 1, bool as_name = false);

// The REP byte of an outcome's reply, or -1 when no whole reply came.
int socks_rep(const SocksOutcome& outcome);
