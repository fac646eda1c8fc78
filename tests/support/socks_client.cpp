// The SOCKS5 test client: blocking sockets with a timeout on every read.
#include "support/socks_client.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "support/sockets.hpp"

namespace {

// Reads exactly n bytes, fewer at end of stream or after timeout_ms;
// *closed tells whether the stream ended.
std::string read_n(int fd, size_t n, int timeout_ms, bool* closed)
{
    // The timeout applies to each wait, not to the whole read, so a peer that trickles bytes can
    // keep this going longer than timeout_ms. *closed is only ever set to true here; a timeout
    // leaves it as the caller had it.
    std::string got;
    char buf[512];
    while (got.size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        // Asking for no more than is still missing leaves the bytes of the next message in the
        // socket for the next call.
        size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
        ssize_t r = read(fd, buf, want);
        // A failed read, such as a reset, counts as closed just like an end of stream.
        if (r <= 0) {
            *closed = true;
            break;
        }
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

std::string port_bytes(int port)
{
    // High byte first, as the protocol wants: port 8080 is 0x1f90 and goes out as 1f 90.
    return {static_cast<char>((port >> 8) & 0xff), static_cast<char>(port & 0xff)};
}

} // namespace

std::string socks_greeting(const std::string& methods)
{
    // The count is a single byte, so methods may hold at most 255 bytes; a zero byte in it (no
    // authentication) is counted like the others.
    return std::string("\x05") + static_cast<char>(methods.size()) + methods;
}

std::string socks_credentials(const std::string& user, const std::string& password)
{
    // Each length is one byte, so user and password must each stay within 255 bytes.
    return std::string("\x01") + static_cast<char>(user.size()) + user +
           static_cast<char>(password.size()) + password;
}

std::string socks_request(uint8_t command, const std::string& host, int port, bool as_name)
{
    // The brace list keeps the zero byte, at which a string built from a plain literal would end.
    std::string head = {'\x05', static_cast<char>(command), '\0'};
    in_addr v4;
    in6_addr v6;
    if (!as_name && inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return head + '\x01' + std::string(reinterpret_cast<char*>(&v4), 4) + port_bytes(port);
    if (!as_name && inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return head + '\x04' + std::string(reinterpret_cast<char*>(&v6), 16) + port_bytes(port);
    return head + '\x03' + static_cast<char>(host.size()) + host + port_bytes(port);
}

SocksOutcome socks_handshake(int socks_port, const std::string& host, int port,
                             const std::string& user, const std::string& password, uint8_t command,
                             bool as_name)
{
    constexpr int TIMEOUT_MS = 10000;
    SocksOutcome out;
    out.fd = connect_loopback(socks_port);
    if (out.fd < 0)
        return out;
    // The explicit length 2 keeps the leading zero: methods 0 and 2 are both offered when there is
    // a user, only 0 otherwise.
    send_all(out.fd, socks_greeting(user.empty() ? std::string(1, '\0') : std::string("\0\2", 2)));
    out.method = read_n(out.fd, 2, TIMEOUT_MS, &out.closed);
    if (out.method.size() != 2 || out.closed)
        return out;
    if (out.method[1] == '\x02') {
        send_all(out.fd, socks_credentials(user, password));
        out.status = read_n(out.fd, 2, TIMEOUT_MS, &out.closed);
        // A refusal ends the handshake before the request; the connection stays open in out.fd for
        // the caller.
        if (out.status != std::string("\x01\x00", 2))
            return out;
    } else if (out.method[1] != '\0') {
        return out;
    }
    send_all(out.fd, socks_request(command, host, port, as_name));
    out.reply = read_n(out.fd, 4, TIMEOUT_MS, &out.closed);
    // The fourth byte is the address type: 4 means 16 address bytes and 2 of port (18, in all 22),
    // otherwise 4 and 2 are read (6, in all 10).
    if (out.reply.size() == 4)
        out.reply += read_n(out.fd, out.reply[3] == '\x04' ? 18 : 6, TIMEOUT_MS, &out.closed);
    return out;
}

int socks_rep(const SocksOutcome& outcome)
{
    if (outcome.reply.size() != 10 && outcome.reply.size() != 22)
        return -1;
    // Through unsigned char, a REP of 0x80 or more stays positive and cannot be mistaken for the
    // -1 above.
    return static_cast<unsigned char>(outcome.reply[1]);
}
