// The SOCKS5 messages: the client's greeting, its username/password
// sub-negotiation and its request taken apart, and the server's three
// answers put together.  Pure: no sockets, no records, no globals.
//
// Each parse takes every byte the client has sent in the step so far, so
// a message that arrives a byte at a time is parsed again as it grows:
// SOCKS_MORE until it is whole.  No message is longer than 513 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>

#include "net/failure_cause.hpp"

// The version bytes of the messages, and of the credentials' two.
inline constexpr uint8_t SOCKS_VERSION = 5;
inline constexpr uint8_t SOCKS_CREDENTIALS_VERSION = 1;

enum SocksVerdict : uint8_t {
    SOCKS_MORE,        // a proper start of the message: wait for the rest
    SOCKS_DONE,        // the whole message and nothing after it
    SOCKS_OVERLONG,    // the whole message and bytes after it, sent before the answer
    SOCKS_BAD_VERSION, // the first byte is not the step's version
    SOCKS_MALFORMED,   // a byte the step does not allow (a reserved byte that is not 0)
};

// The authentication methods quillmere knows, as the greeting's bits.
enum SocksMethodBit : uint8_t {
    SOCKS_OFFERS_NONE = 1u << 0,     // 0x00: no authentication
    SOCKS_OFFERS_PASSWORD = 1u << 1, // 0x02: username/password
};

inline constexpr uint8_t SOCKS_METHOD_NONE = 0x00;
inline constexpr uint8_t SOCKS_METHOD_PASSWORD = 0x02;
inline constexpr uint8_t SOCKS_METHOD_REFUSED = 0xff;

struct SocksGreeting {
    uint8_t version; // the first byte, whatever the verdict (0 before any byte)
    uint8_t offered; // SocksMethodBit
};

// "VER NMETHODS METHODS...", VER 5.  No methods at all is a greeting that
// offers neither method.
SocksVerdict parse_socks_greeting(std::string_view bytes, SocksGreeting* out);

// The method to answer a greeting with: username/password when
// want_password; else none, or username/password from a client that
// offered only that (its credentials then go unchecked);
// SOCKS_METHOD_REFUSED when the client offered no method that fits.
uint8_t socks_pick_method(const SocksGreeting& greeting, bool want_password);

struct SocksCredentials {
    char name[256]; // NUL-ended for the reader's convenience; may hold a NUL of its own
    size_t name_len;
    char password[256];
    size_t password_len;
};

// "VER ULEN UNAME PLEN PASSWD", VER 1.  An empty name or password is taken
// as it is and left to the check, which accepts no empty name.
SocksVerdict parse_socks_credentials(std::string_view bytes, SocksCredentials* out);

// The reply codes.
enum SocksReply : uint8_t {
    SOCKS_SUCCEEDED = 0x00,
    SOCKS_GENERAL_FAILURE = 0x01,
    SOCKS_NOT_ALLOWED = 0x02,
    SOCKS_NETWORK_UNREACHABLE = 0x03,
    SOCKS_HOST_UNREACHABLE = 0x04,
    SOCKS_CONNECTION_REFUSED = 0x05,
    SOCKS_TTL_EXPIRED = 0x06,
    SOCKS_COMMAND_NOT_SUPPORTED = 0x07,
    SOCKS_ADDRESS_NOT_SUPPORTED = 0x08,
};
inline constexpr unsigned SOCKS_REPLY_CODES = 9;

// What the destination is.
enum SocksAddressKind : uint8_t {
    SOCKS_NAME, // ATYP 3 and not an address literal
    SOCKS_IPV4, // ATYP 1, or a name that is an IPv4 literal
    SOCKS_IPV6, // ATYP 4, or a name that is an IPv6 literal
};

struct SocksRequest {
    uint8_t command; // 1 CONNECT, 2 BIND, 3 UDP ASSOCIATE, or what the client sent
    SocksAddressKind kind;
    char host[256];        // the name, or the address in its usual text; NUL-ended
    int port;              // 0..65535; 0 is left to the rules
    sockaddr_storage addr; // the address with the port, for SOCKS_IPV4 and SOCKS_IPV6
    socklen_t addr_len;
    // SOCKS_SUCCEEDED: a CONNECT to judge and reach.  Anything else is the
    // reply the request gets at once: a command other than CONNECT, an
    // address type not known (its address is never read, so the message
    // ends after ATYP), or a name that no lookup can find (empty, or
    // holding a byte no host name holds).
    SocksReply refusal;
};

// "VER CMD RSV ATYP DST.ADDR DST.PORT", VER 5, RSV 0.
SocksVerdict parse_socks_request(std::string_view bytes, SocksRequest* out);

// The longest answer: a reply with an IPv6 address.
inline constexpr size_t SOCKS_REPLY_MAX = 22;

// Writes the reply "VER REP RSV ATYP BND.ADDR BND.PORT" into out: bound is
// the address the server connected from (an IPv4-mapped one as IPv4), or
// null for 0.0.0.0:0.  Returns its length.
size_t encode_socks_reply(SocksReply rep, const sockaddr* bound, uint8_t out[SOCKS_REPLY_MAX]);

// The reply for a destination that could not be reached.
SocksReply socks_reply_for(FailureCause cause);
