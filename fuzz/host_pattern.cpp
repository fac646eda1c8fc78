// Host patterns and parent addresses on any bytes: the first line is a
// pattern (and a parent address), the rest a destination host as a client
// writes it.  A pattern that parses matches its own name, in any case and
// with a trailing dot; a destination's case and its trailing dot never
// change the outcome.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "net/host_pattern.hpp"
#include "net/routes.hpp"

namespace {

std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 0x20);
    return out;
}

void check_pattern(std::string_view text, std::string_view host)
{
    HostPattern p = {};
    if (parse_host_pattern(text, &p) != nullptr)
        return;
    FUZZ_CHECK(p.kind <= PATTERN_ADDRESS);
    bool matches = host_pattern_matches(p, host);
    FUZZ_CHECK(host_pattern_matches(p, upper(host)) == matches);
    if (!host.empty() && host.back() != '.')
        FUZZ_CHECK(host_pattern_matches(p, std::string(host) + ".") == matches);
    if (p.kind == PATTERN_ADDRESS)
        return;
    std::string_view name(p.name.data(), p.name_len);
    FUZZ_CHECK(name.size() == strlen(p.name.data()));
    FUZZ_CHECK(host_pattern_matches(p, name) == (p.kind != PATTERN_SUBDOMAINS));
    FUZZ_CHECK(host_pattern_matches(p, "x." + std::string(name)) == (p.kind != PATTERN_NAME));
    FUZZ_CHECK(host_pattern_matches(p, upper(name) + ".") == (p.kind != PATTERN_SUBDOMAINS));
}

void check_parent(std::string_view text)
{
    RouteLine line = {};
    if (parse_parent_address(text, &line) != nullptr) {
        FUZZ_CHECK(line.credentials == nullptr);
        return;
    }
    FUZZ_CHECK(line.port >= 1 && line.port <= 65535);
    FUZZ_CHECK(line.host[0] != '\0');
    // The label never carries the credentials.
    std::string_view label(line.label.data());
    FUZZ_CHECK(label.find('@') == std::string_view::npos);
    route_line_free(line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Views into a heap copy of exactly the input, so a read past either
    // view is caught.
    std::vector<char> bytes(data, data + size);
    std::string_view all(bytes.data(), bytes.size());
    size_t nl = all.find('\n');
    std::string_view first = all.substr(0, nl);
    std::string_view rest = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    check_pattern(first, rest);
    check_parent(first);
    return 0;
}
