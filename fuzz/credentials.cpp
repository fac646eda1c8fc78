// The password file parser, the Basic credentials reader and the 407
// answer's realm on any bytes: the same input as a whole password file, a
// Proxy-Authorization value and a realm.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth_file.hpp"
#include "fuzz_target.hpp"
#include "http/proxy_auth.hpp"

namespace {

// The cast matters where char is signed: without it bytes from 0x80 up would be negative and count
// as control characters.
bool has_control(std::string_view s)
{
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// Padded Base64, three bytes to four digits, written here so that check_value can compare against
// something other than the parser's own decoder. "a:bc" gives "YTpi" for the first three bytes and
// "Yw==" for the last.
std::string encode(std::string_view bytes)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            v |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            v |= unsigned(static_cast<unsigned char>(bytes[i + 2]));
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        // A digit that would hold no input bits becomes "=": one leftover byte yields two digits
        // and "==", two yield three and "=".
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

void check_file(std::string_view text)
{
    AuthFile file = {};
    AuthFileErrors errors = {};
    size_t faults = parse_auth_file(text, "f", &file, &errors);
    FUZZ_CHECK(faults == errors.count);
    for (size_t i = 0; i < errors.count; i++) {
        FUZZ_CHECK(strncmp(errors.items[i].text, "f:", 2) == 0);
        // Equal line numbers pass, so one line may have several errors, but the list must stay in
        // file order.
        FUZZ_CHECK(i == 0 || errors.items[i - 1].line <= errors.items[i].line);
    }
    // Runs even when errors were reported: entries kept from a partly bad file must meet the same
    // rules.
    for (size_t i = 0; i < file.count; i++) {
        std::string_view name = file.users[i].name;
        std::string_view hash = file.users[i].hash;
        FUZZ_CHECK(!name.empty() && name.size() <= AUTH_USER_MAX && !has_control(name));
        FUZZ_CHECK(name.find(':') == std::string_view::npos);
        FUZZ_CHECK(hash.starts_with("$2y$") || hash.starts_with("$2b$") ||
                   hash.starts_with("$y$") || hash.starts_with("$6$") || hash.starts_with("$5$"));
        // Asks only that the name is found, not that this very entry is returned.
        FUZZ_CHECK(auth_file_find(file, name) != nullptr);
    }
    auth_file_free(&file);
    auth_file_errors_free(&errors);
}

void check_value(std::string_view value)
{
    BasicCredentials creds;
    if (parse_basic_credentials(value, &creds) != BASIC_OK)
        return;
    FUZZ_CHECK(!creds.user.empty() && !creds.password.empty());
    FUZZ_CHECK(!has_control(creds.user) && !has_control(creds.password));
    // The first colon splits the pair, so a password may contain one but a user may not.
    FUZZ_CHECK(creds.user.find(':') == std::string_view::npos);
    // The token is the one encoding of what it decodes to.
    std::string decoded = std::string(creds.user) + ":" + std::string(creds.password);
    // Fails if the parser accepts spare bits that are set: "YTpiYx==" decodes to the same bytes as
    // "YTpiYw==", but only the latter is what encode gives.
    FUZZ_CHECK(encode(decoded) == creds.token);
}

void check_realm(std::string_view realm)
{
    char page[4096];
    int len = format_auth_page(page, sizeof page, realm);
    // Ties success to the realm rule both ways, so the page must also have room for the longest
    // valid realm.
    FUZZ_CHECK((len > 0) == auth_realm_valid(realm));
    if (len <= 0)
        return;
    std::string_view text(page, static_cast<size_t>(len));
    // Keeps the last header line's CRLF and drops the empty line. Without an empty line, npos + 2
    // wraps to 1, and the line count below fails.
    std::string_view head = text.substr(0, text.find("\r\n\r\n") + 2);
    size_t lines = 0;
    for (size_t i = 0; i < head.size(); i++) {
        if (head[i] == '\n')
            lines++;
        FUZZ_CHECK(head[i] != '\r' || (i + 1 < head.size() && head[i + 1] == '\n'));
    }
    // A line break let through from the realm would raise this count.
    FUZZ_CHECK(lines == 4);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Not NUL-terminated, so a parser that reads past its view is caught.
    std::vector<char> bytes(data, data + size);
    std::string_view text(bytes.data(), bytes.size());
    check_file(text);
    check_value(text);
    check_realm(text);
    return 0;
}
