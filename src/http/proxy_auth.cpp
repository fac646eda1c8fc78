// Basic credentials and the 407 answer.  The base64 reader is strict
// (the standard alphabet, padding to a multiple of four, no bits left
// over), so that one set of credentials has exactly one token and a token
// can stand for it in the success cache.  The answer's body is the error
// page's own, cut from the template in pages.cpp so the two never drift.
#include "http/proxy_auth.hpp"

#include <cstdio>
#include <cstring>

#include "http/field_names.hpp"
#include "http/pages.hpp"
#include "log/ascii.hpp"

namespace {

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Decodes text into out (room for text.size() / 4 * 3 bytes); returns the
// length, or -1 for anything but canonical, padded base64.
long decode_base64(std::string_view text, char* out)
{
    if (text.empty() || text.size() % 4 != 0)
        return -1;
    size_t pad = 0;
    if (text.back() == '=')
        pad = text[text.size() - 2] == '=' ? 2 : 1;
    size_t len = 0;
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        for (size_t j = 0; j < 4; j++) {
            bool padding = last && j >= 4 - pad;
            v[j] = padding ? 0 : base64_value(text[i + j]);
            if (v[j] < 0)
                return -1;
        }
        unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) |
                        unsigned(v[3]);
        // Bits under the padding must be zero, or two tokens would decode
        // to the same bytes.
        if (last && ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0)))
            return -1;
        out[len++] = static_cast<char>(bits >> 16);
        if (!last || pad < 2)
            out[len++] = static_cast<char>(bits >> 8);
        if (!last || pad < 1)
            out[len++] = static_cast<char>(bits);
    }
    return static_cast<long>(len);
}

bool has_control(std::string_view s)
{
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return true;
    }
    return false;
}

} // namespace

size_t basic_credentials_value(std::string_view user, std::string_view password, char* out,
                               size_t size)
{
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t len = user.size() + 1 + password.size();
    size_t need = 6 + (len + 2) / 3 * 4;
    if (need >= size)
        return 0;
    memcpy(out, "Basic ", 6);
    auto byte = [&](size_t i) -> unsigned {
        char c = i < user.size() ? user[i] : i == user.size() ? ':' : password[i - user.size() - 1];
        return static_cast<unsigned char>(c);
    };
    char* at = out + 6;
    for (size_t i = 0; i < len; i += 3) {
        unsigned v = byte(i) << 16u;
        if (i + 1 < len)
            v |= byte(i + 1) << 8u;
        if (i + 2 < len)
            v |= byte(i + 2);
        *at++ = ALPHABET[(v >> 18u) & 63u];
        *at++ = ALPHABET[(v >> 12u) & 63u];
        *at++ = i + 1 < len ? ALPHABET[(v >> 6u) & 63u] : '=';
        *at++ = i + 2 < len ? ALPHABET[v & 63u] : '=';
    }
    *at = '\0';
    return need;
}

BasicResult parse_basic_credentials(std::string_view value, BasicCredentials* out)
{
    if (value.size() > PROXY_AUTH_VALUE_MAX)
        return BASIC_TOO_LONG;
    value = trim_blanks(value);
    size_t blank = value.find_first_of(" \t");
    if (blank == std::string_view::npos || !same_token(value.substr(0, blank), "basic"))
        return BASIC_NOT_BASIC;
    std::string_view token = trim_blanks(value.substr(blank));
    if (token.empty())
        return BASIC_NOT_BASIC;
    long len = decode_base64(token, out->decoded.data());
    if (len < 0)
        return BASIC_BAD_BASE64;
    std::string_view text(out->decoded.data(), static_cast<size_t>(len));
    size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return BASIC_NO_COLON;
    if (colon == 0)
        return BASIC_EMPTY_USER;
    if (colon + 1 == text.size())
        return BASIC_EMPTY_PASSWORD;
    if (has_control(text))
        return BASIC_CONTROL;
    out->token = token;
    out->user = text.substr(0, colon);
    out->password = text.substr(colon + 1);
    return BASIC_OK;
}

bool auth_realm_valid(std::string_view realm)
{
    return !realm.empty() && realm.size() <= AUTH_REALM_MAX && !has_control(realm);
}

int format_auth_page(char* buf, size_t size, std::string_view realm, const char* message)
{
    if (size > 0)
        buf[0] = '\0';
    if (!auth_realm_valid(realm))
        return -1;
    char escaped[2 * AUTH_REALM_MAX + 1];
    size_t e = 0;
    for (char c : realm) {
        if (c == '"' || c == '\\')
            escaped[e++] = '\\';
        escaped[e++] = c;
    }
    escaped[e] = '\0';

    char page[PAGE_BUFFER_SIZE];
    int page_len = format_error_page(page, sizeof page, 407, message);
    const char* body = strstr(page, "\r\n\r\n");
    if (page_len <= 0 || body == nullptr)
        return -1;
    body += 4;
    size_t body_len = static_cast<size_t>(page_len) - static_cast<size_t>(body - page);
    int len = snprintf(buf, size,
                       "HTTP/1.1 407 Proxy Authentication Required\r\n"
                       "Proxy-Authenticate: Basic realm=\"%s\"\r\n"
                       "Content-type: text/html\r\nContent-Length: %zu\r\n\r\n%s",
                       escaped, body_len, body);
    if (len < 0 || static_cast<size_t>(len) >= size) {
        if (size > 0)
            buf[0] = '\0';
        return -1;
    }
    return len;
}
