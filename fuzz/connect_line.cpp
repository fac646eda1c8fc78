// The CONNECT line, the tunnel port list and the network literal parsers
// on any bytes: as a line of at most 8190 bytes, NUL-terminated, and the
// same bytes as a -t and an -A value.
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "http/connect_line.hpp"
#include "net/networks.hpp"

namespace {

constexpr size_t LINE_MAX = 8190;

void check_connect(const char* line, size_t len)
{
    std::string_view text(line, len);
    ParsedConnect parsed = parse_connect_line(line);
    if (parsed.verdict == CONNECT_NOT_CONNECT) {
        FUZZ_CHECK(text.substr(0, 8) != "CONNECT ");
        return;
    }
    FUZZ_CHECK(text.substr(0, 8) == "CONNECT ");
    if (parsed.verdict != CONNECT_OK) {
        FUZZ_CHECK(connect_reject_message(parsed.verdict)[0] != '\0');
        return;
    }
    // An accepted line is exactly the method, the authority and the
    // version: put together again from the parts it is the line.
    FUZZ_CHECK(parsed.port >= 1 && parsed.port <= 65535);
    FUZZ_CHECK(!parsed.host.empty());
    FUZZ_CHECK(parsed.host.data() >= line && parsed.host.data() + parsed.host.size() <= line + len);
    bool bracketed = parsed.host.find(':') != std::string_view::npos;
    std::string host(parsed.host);
    if (bracketed)
        host = "[" + host + "]";
    std::string head = "CONNECT " + host + ":";
    FUZZ_CHECK(text.substr(0, head.size()) == head);
    std::string_view after = text.substr(head.size());
    size_t digits = after.find_first_not_of("0123456789");
    FUZZ_CHECK(digits != std::string_view::npos && digits > 0);
    std::string_view tail = after.substr(digits);
    FUZZ_CHECK(tail.size() >= 10 && tail.substr(0, 8) == " HTTP/1.");
    FUZZ_CHECK(tail.substr(9) == "\r\n" || tail.substr(9) == "\n");
    for (char c : parsed.host)
        FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != '/' && c != '@');
}

void check_ports(std::string_view text)
{
    PortList list = {};
    if (parse_port_list(text, &list) != 0) {
        FUZZ_CHECK(list.items == nullptr && list.count == 0);
        return;
    }
    FUZZ_CHECK(list.count >= 1 && list.count <= text.size());
    for (size_t i = 0; i < list.count; i++) {
        FUZZ_CHECK(list.items[i].low >= 1 && list.items[i].low <= list.items[i].high);
        FUZZ_CHECK(port_list_contains(list, list.items[i].low));
        FUZZ_CHECK(port_list_contains(list, list.items[i].high));
    }
    FUZZ_CHECK(!port_list_contains(list, 0) && !port_list_contains(list, 65536));
    port_list_free(list);
}

void check_network(std::string_view text)
{
    Network network = {};
    if (parse_network(text, &network) != 0)
        return;
    FUZZ_CHECK(network.family == AF_INET || network.family == AF_INET6);
    unsigned size = network.family == AF_INET ? 4 : 16;
    FUZZ_CHECK(network.prefix <= size * 8);
    for (unsigned bit = network.prefix; bit < size * 8; bit++)
        FUZZ_CHECK((network.addr[bit / 8] & (0x80u >> (bit % 8))) == 0);

    // The network holds its own first address.
    sockaddr_storage storage = {};
    if (network.family == AF_INET) {
        sockaddr_in in = {};
        in.sin_family = AF_INET;
        memcpy(&in.sin_addr, network.addr, 4);
        memcpy(&storage, &in, sizeof in);
    } else {
        sockaddr_in6 in6 = {};
        in6.sin6_family = AF_INET6;
        memcpy(&in6.sin6_addr, network.addr, 16);
        memcpy(&storage, &in6, sizeof in6);
    }
    FUZZ_CHECK(network_contains(network, reinterpret_cast<const sockaddr*>(&storage)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> line = fuzz_line(data, size, LINE_MAX);
    check_connect(line.data(), strlen(line.data()));

    // The option values are not NUL-terminated views here, so a parser
    // that reads past its view is caught.
    std::vector<char> value(data, data + (line.size() - 1));
    std::string_view text(value.data(), value.size());
    check_ports(text);
    check_network(text);
    return 0;
}
