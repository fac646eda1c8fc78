// The SOCKS5 greeting, credentials and request parsers on any bytes: the
// same input as each step's message, every prefix of it, and a request's
// address sent back through the reply encoder.
#include <arpa/inet.h>
#include <cstring>
#include <string_view>

#include "fuzz_target.hpp"
#include "net/socks_message.hpp"

namespace {

// The longest input worth reading: the longest message and a few bytes.
constexpr size_t INPUT_MAX = 600;

bool is_whole(SocksVerdict v)
{
    return v == SOCKS_DONE || v == SOCKS_OVERLONG;
}

// Before the verdict is decided every prefix is SOCKS_MORE; a whole
// message is SOCKS_DONE the moment it ends (never overlong at once); from
// one byte past the decision on, the verdict no longer changes.
template <typename Parse>
void check_prefixes(std::string_view bytes, Parse parse)
{
    SocksVerdict first = SOCKS_MORE;
    SocksVerdict after = SOCKS_MORE;
    size_t decided = 0;
    for (size_t n = 0; n <= bytes.size(); n++) {
        SocksVerdict v = parse(bytes.substr(0, n));
        if (first == SOCKS_MORE) {
            first = v;
            decided = n;
            FUZZ_CHECK(v != SOCKS_OVERLONG);
        } else if (n == decided + 1) {
            after = v;
            FUZZ_CHECK(first == SOCKS_DONE ? is_whole(v) : v == first);
        } else {
            FUZZ_CHECK(v == after);
        }
    }
}

void check_greeting(std::string_view bytes)
{
    SocksGreeting g;
    SocksVerdict v = parse_socks_greeting(bytes, &g);
    if (!bytes.empty())
        FUZZ_CHECK(g.version == static_cast<uint8_t>(bytes[0]));
    FUZZ_CHECK((v == SOCKS_BAD_VERSION) == (!bytes.empty() && bytes[0] != 5));
    if (is_whole(v)) {
        size_t len = 2 + static_cast<uint8_t>(bytes[1]);
        FUZZ_CHECK(v == SOCKS_DONE ? bytes.size() == len : bytes.size() > len);
        std::string_view methods = bytes.substr(2, len - 2);
        FUZZ_CHECK(((g.offered & SOCKS_OFFERS_NONE) != 0) ==
                   (methods.find('\0') != std::string_view::npos));
        FUZZ_CHECK(((g.offered & SOCKS_OFFERS_PASSWORD) != 0) ==
                   (methods.find('\x02') != std::string_view::npos));
        for (bool password : {false, true}) {
            uint8_t m = socks_pick_method(g, password);
            bool none = (g.offered & SOCKS_OFFERS_NONE) != 0;
            bool pass = (g.offered & SOCKS_OFFERS_PASSWORD) != 0;
            FUZZ_CHECK(m == (password ? (pass ? SOCKS_METHOD_PASSWORD : SOCKS_METHOD_REFUSED)
                             : none   ? SOCKS_METHOD_NONE
                             : pass   ? SOCKS_METHOD_PASSWORD
                                      : SOCKS_METHOD_REFUSED));
        }
    }
    check_prefixes(bytes, [](std::string_view b) {
        SocksGreeting ignored;
        return parse_socks_greeting(b, &ignored);
    });
}

void check_credentials(std::string_view bytes)
{
    SocksCredentials c;
    SocksVerdict v = parse_socks_credentials(bytes, &c);
    FUZZ_CHECK(v != SOCKS_MALFORMED);
    if (is_whole(v)) {
        size_t len = 3 + c.name_len + c.password_len;
        FUZZ_CHECK(v == SOCKS_DONE ? bytes.size() == len : bytes.size() > len);
        FUZZ_CHECK(memcmp(c.name, bytes.data() + 2, c.name_len) == 0);
        FUZZ_CHECK(memcmp(c.password, bytes.data() + 3 + c.name_len, c.password_len) == 0);
        FUZZ_CHECK(c.name[c.name_len] == '\0' && c.password[c.password_len] == '\0');
    }
    check_prefixes(bytes, [](std::string_view b) {
        SocksCredentials ignored;
        return parse_socks_credentials(b, &ignored);
    });
}

void check_request(std::string_view bytes)
{
    SocksRequest r;
    SocksVerdict v = parse_socks_request(bytes, &r);
    check_prefixes(bytes, [](std::string_view b) {
        SocksRequest ignored;
        return parse_socks_request(b, &ignored);
    });
    if (!is_whole(v))
        return;
    FUZZ_CHECK(r.port >= 0 && r.port <= 65535);
    FUZZ_CHECK(strlen(r.host) < sizeof r.host);
    if (r.refusal == SOCKS_ADDRESS_NOT_SUPPORTED)
        return;
    FUZZ_CHECK(r.command == 1 || r.refusal != SOCKS_SUCCEEDED);
    if (r.kind == SOCKS_NAME) {
        FUZZ_CHECK(r.addr_len == 0);
        if (r.refusal == SOCKS_SUCCEEDED) {
            // A name that goes on to the rules and the lookup can stand in
            // a CONNECT line and a log field as it is.
            FUZZ_CHECK(r.host[0] != '\0');
            for (const char* p = r.host; *p != '\0'; p++)
                FUZZ_CHECK(static_cast<unsigned char>(*p) > 0x20 && *p != 0x7f &&
                           strchr("/?#@[]:\\\"", *p) == nullptr);
        }
        return;
    }
    // An address: its text reads back as it, and the reply encoder writes
    // it in the layout a request has, which parses back to the same.
    int family = r.kind == SOCKS_IPV4 ? AF_INET : AF_INET6;
    FUZZ_CHECK(r.addr.ss_family == family);
    uint8_t text_addr[16];
    FUZZ_CHECK(inet_pton(family, r.host, text_addr) == 1);
    uint8_t reply[SOCKS_REPLY_MAX];
    size_t n = encode_socks_reply(SOCKS_GENERAL_FAILURE, reinterpret_cast<const sockaddr*>(&r.addr),
                                  reply);
    SocksRequest back;
    FUZZ_CHECK(parse_socks_request(std::string_view(reinterpret_cast<char*>(reply), n), &back) ==
               SOCKS_DONE);
    FUZZ_CHECK(back.port == r.port && back.refusal == SOCKS_SUCCEEDED);
    bool mapped = r.kind == SOCKS_IPV6 &&
                  IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&r.addr)->sin6_addr);
    if (!mapped)
        FUZZ_CHECK(strcmp(back.host, r.host) == 0 && back.addr_len == r.addr_len &&
                   memcmp(&back.addr, &r.addr, r.addr_len) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A heap copy of exactly the bytes, so that a read past them is caught.
    size_t take = size < INPUT_MAX ? size : INPUT_MAX;
    std::vector<char> copy(data, data + take);
    std::string_view bytes(copy.data(), copy.size());
    check_greeting(bytes);
    check_credentials(bytes);
    check_request(bytes);
    return 0;
}
