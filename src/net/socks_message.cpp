// The SOCKS5 messages.  Every parse walks the bytes from the first and
// stops at the first it lacks: the length bytes say how long the message
// is, so a whole message is known the moment its last byte is there.
#include "net/socks_message.hpp"

#include <arpa/inet.h>
#include <cstring>

namespace {

constexpr uint8_t ATYP_IPV4 = 1;
constexpr uint8_t ATYP_NAME = 3;
constexpr uint8_t ATYP_IPV6 = 4;

constexpr uint8_t CMD_CONNECT = 1;

uint8_t byte_at(std::string_view bytes, size_t i)
{
    return static_cast<uint8_t>(bytes[i]);
}

// The verdict on a message that needs need bytes, of which bytes holds the
// first ones.
SocksVerdict whole_or_more(std::string_view bytes, size_t need)
{
    if (bytes.size() < need)
        return SOCKS_MORE;
    return bytes.size() == need ? SOCKS_DONE : SOCKS_OVERLONG;
}

// Bytes no host name holds: controls, blanks, and those that would end or
// split the authority of a CONNECT line or a log field.
bool bad_name_byte(uint8_t c)
{
    return c < 0x21 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' ||
           c == ']' || c == ':' || c == '\\' || c == '"';
}

// Sets the destination to the address of the given family, whose bytes
// are at addr, with its usual text as the host.
void set_address(SocksRequest* out, int family, const void* addr)
{
    if (family == AF_INET) {
        sockaddr_in in = {};
        in.sin_family = AF_INET;
        memcpy(&in.sin_addr, addr, sizeof in.sin_addr);
        in.sin_port = htons(static_cast<uint16_t>(out->port));
        memcpy(&out->addr, &in, sizeof in);
        out->addr_len = sizeof in;
        out->kind = SOCKS_IPV4;
    } else {
        sockaddr_in6 in6 = {};
        in6.sin6_family = AF_INET6;
        memcpy(&in6.sin6_addr, addr, sizeof in6.sin6_addr);
        in6.sin6_port = htons(static_cast<uint16_t>(out->port));
        memcpy(&out->addr, &in6, sizeof in6);
        out->addr_len = sizeof in6;
        out->kind = SOCKS_IPV6;
    }
    inet_ntop(family, addr, out->host, sizeof out->host);
}

// Takes the name at out->host (len bytes, NUL-ended): an address literal
// becomes that address, so that rules and logs see one spelling of it
// whichever way the client wrote it.  Returns whether a lookup could find
// the name.
bool take_name(SocksRequest* out, size_t len)
{
    uint8_t addr[sizeof(in6_addr)];
    if (inet_pton(AF_INET, out->host, addr) == 1) {
        set_address(out, AF_INET, addr);
        return true;
    }
    if (inet_pton(AF_INET6, out->host, addr) == 1) {
        set_address(out, AF_INET6, addr);
        return true;
    }
    out->kind = SOCKS_NAME;
    bool good = len > 0;
    for (size_t i = 0; i < len; i++) {
        if (bad_name_byte(static_cast<uint8_t>(out->host[i]))) {
            good = false;
            // The name is only shown from now on: a NUL would cut it.
            if (out->host[i] == '\0')
                out->host[i] = '?';
        }
    }
    return good;
}

} // namespace

SocksVerdict parse_socks_greeting(std::string_view bytes, SocksGreeting* out)
{
    *out = {};
    if (bytes.empty())
        return SOCKS_MORE;
    out->version = byte_at(bytes, 0);
    if (out->version != SOCKS_VERSION)
        return SOCKS_BAD_VERSION;
    if (bytes.size() < 2)
        return SOCKS_MORE;
    size_t need = 2 + byte_at(bytes, 1);
    for (size_t i = 2; i < need && i < bytes.size(); i++) {
        if (byte_at(bytes, i) == SOCKS_METHOD_NONE)
            out->offered |= SOCKS_OFFERS_NONE;
        else if (byte_at(bytes, i) == SOCKS_METHOD_PASSWORD)
            out->offered |= SOCKS_OFFERS_PASSWORD;
    }
    return whole_or_more(bytes, need);
}

uint8_t socks_pick_method(const SocksGreeting& greeting, bool want_password)
{
    if (want_password)
        return (greeting.offered & SOCKS_OFFERS_PASSWORD) != 0 ? SOCKS_METHOD_PASSWORD
                                                               : SOCKS_METHOD_REFUSED;
    if ((greeting.offered & SOCKS_OFFERS_NONE) != 0)
        return SOCKS_METHOD_NONE;
    return (greeting.offered & SOCKS_OFFERS_PASSWORD) != 0 ? SOCKS_METHOD_PASSWORD
                                                           : SOCKS_METHOD_REFUSED;
}

SocksVerdict parse_socks_credentials(std::string_view bytes, SocksCredentials* out)
{
    *out = {};
    if (bytes.empty())
        return SOCKS_MORE;
    if (byte_at(bytes, 0) != SOCKS_CREDENTIALS_VERSION)
        return SOCKS_BAD_VERSION;
    if (bytes.size() < 2)
        return SOCKS_MORE;
    size_t name_len = byte_at(bytes, 1);
    size_t plen_at = 2 + name_len;
    if (bytes.size() <= plen_at)
        return SOCKS_MORE;
    size_t password_len = byte_at(bytes, plen_at);
    SocksVerdict verdict = whole_or_more(bytes, plen_at + 1 + password_len);
    if (verdict == SOCKS_MORE)
        return verdict;
    memcpy(out->name, bytes.data() + 2, name_len);
    out->name_len = name_len;
    memcpy(out->password, bytes.data() + plen_at + 1, password_len);
    out->password_len = password_len;
    return verdict;
}

SocksVerdict parse_socks_request(std::string_view bytes, SocksRequest* out)
{
    *out = {};
    out->refusal = SOCKS_SUCCEEDED;
    if (bytes.empty())
        return SOCKS_MORE;
    if (byte_at(bytes, 0) != SOCKS_VERSION)
        return SOCKS_BAD_VERSION;
    if (bytes.size() < 4)
        return bytes.size() == 3 && byte_at(bytes, 2) != 0 ? SOCKS_MALFORMED : SOCKS_MORE;
    if (byte_at(bytes, 2) != 0)
        return SOCKS_MALFORMED;
    out->command = byte_at(bytes, 1);
    uint8_t atyp = byte_at(bytes, 3);
    size_t addr_at = 4;
    size_t addr_len = 0;
    switch (atyp) {
    case ATYP_IPV4: addr_len = 4; break;
    case ATYP_IPV6: addr_len = 16; break;
    case ATYP_NAME:
        if (bytes.size() < 5)
            return SOCKS_MORE;
        addr_at = 5;
        addr_len = byte_at(bytes, 4);
        break;
    default:
        // How long the address is cannot be known, so whatever follows is
        // never read: the answer goes out now.
        out->refusal = SOCKS_ADDRESS_NOT_SUPPORTED;
        return SOCKS_DONE;
    }
    SocksVerdict verdict = whole_or_more(bytes, addr_at + addr_len + 2);
    if (verdict == SOCKS_MORE)
        return verdict;
    const char* addr = bytes.data() + addr_at;
    out->port = byte_at(bytes, addr_at + addr_len) << 8 | byte_at(bytes, addr_at + addr_len + 1);
    bool findable = true;
    if (atyp == ATYP_NAME) {
        memcpy(out->host, addr, addr_len);
        out->host[addr_len] = '\0';
        findable = take_name(out, addr_len);
    } else {
        set_address(out, atyp == ATYP_IPV4 ? AF_INET : AF_INET6, addr);
    }
    if (out->command != CMD_CONNECT)
        out->refusal = SOCKS_COMMAND_NOT_SUPPORTED;
    else if (!findable)
        out->refusal = SOCKS_HOST_UNREACHABLE;
    return verdict;
}

size_t encode_socks_reply(SocksReply rep, const sockaddr* bound, uint8_t out[SOCKS_REPLY_MAX])
{
    out[0] = SOCKS_VERSION;
    out[1] = rep;
    out[2] = 0;
    const uint8_t* addr = nullptr;
    size_t addr_len = 4;
    uint16_t port = 0; // network order
    static constexpr uint8_t ANY[4] = {};
    if (bound != nullptr && bound->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(bound);
        addr = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        port = in->sin_port;
    } else if (bound != nullptr && bound->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(bound);
        addr = in6->sin6_addr.s6_addr;
        port = in6->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            addr += 12;
        else
            addr_len = 16;
    } else {
        addr = ANY;
    }
    out[3] = addr_len == 4 ? ATYP_IPV4 : ATYP_IPV6;
    memcpy(out + 4, addr, addr_len);
    memcpy(out + 4 + addr_len, &port, 2);
    return 4 + addr_len + 2;
}

SocksReply socks_reply_for(FailureCause cause)
{
    switch (cause) {
    case CAUSE_NO_SUCH_NAME:
    case CAUSE_NO_ADDRESS:
    case CAUSE_NAME_SERVER_FAILED:
    case CAUSE_NAME_SERVER_UNREACHABLE:
    case CAUSE_BAD_NAME:
    case CAUSE_LOOKUP_FAILED:
    case CAUSE_HOST_UNREACHABLE: return SOCKS_HOST_UNREACHABLE;
    case CAUSE_REFUSED: return SOCKS_CONNECTION_REFUSED;
    case CAUSE_NET_UNREACHABLE: return SOCKS_NETWORK_UNREACHABLE;
    case CAUSE_TIMED_OUT:
    case CAUSE_NAME_SERVER_SILENT: return SOCKS_TTL_EXPIRED;
    default: return SOCKS_GENERAL_FAILURE;
    }
}
