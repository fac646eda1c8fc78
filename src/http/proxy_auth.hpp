// Basic proxy credentials: reading the value of a Proxy-Authorization
// field, and the 407 answer that asks for them.  Pure: bytes in, results
// out; no globals.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// The longest field value read; a longer one is refused unread.  Its
// base64 decodes to at most 3/4 of it.
inline constexpr size_t PROXY_AUTH_VALUE_MAX = 2048;
inline constexpr size_t PROXY_AUTH_DECODED_MAX = PROXY_AUTH_VALUE_MAX / 4 * 3;

// The longest realm taken, before escaping.
inline constexpr size_t AUTH_REALM_MAX = 128;

inline constexpr char DEFAULT_AUTH_REALM[] = "quillmere";

// The page's message, shown in the body of the error page template.
inline constexpr char AUTH_REQUIRED_MESSAGE[] = "Authentication required!";
// The message while the client's address is throttled, with the seconds
// left.
inline constexpr char AUTH_THROTTLED_FORMAT[] =
    "Too many wrong credentials from this address: try again in %ld s!";

enum BasicResult {
    BASIC_OK,
    BASIC_NOT_BASIC,      // another scheme, or no credentials after "Basic"
    BASIC_TOO_LONG,       // the value is longer than PROXY_AUTH_VALUE_MAX
    BASIC_BAD_BASE64,     // not strict, padded base64
    BASIC_NO_COLON,       // the decoded text holds no ":"
    BASIC_EMPTY_USER,     // nothing before the ":"
    BASIC_EMPTY_PASSWORD, // nothing after it
    BASIC_CONTROL,        // a control character (NUL included) in either part
};

// What a value holds once read.  token is the base64 text as received
// (the key of the success cache: it stands for the credentials one to
// one); user and password point into decoded.
struct BasicCredentials {
    std::string_view token;
    std::string_view user;
    std::string_view password;
    std::array<char, PROXY_AUTH_DECODED_MAX> decoded;
};

// Reads value (the field's value, blanks around it allowed): "Basic" in
// any case, one or more blanks, the base64 of "user:password".  Only
// BASIC_OK fills *out; an empty password is refused (no account is meant
// to be without one, and it spares a check).
BasicResult parse_basic_credentials(std::string_view value, BasicCredentials* out);

// The value an HTTP client sends for user and password ("Basic " and the
// base64 of "user:password"), for credentials that came another way, into
// out (size bytes).  Returns its length, or 0 when it does not fit.
size_t basic_credentials_value(std::string_view user, std::string_view password, char* out,
                               size_t size);

// Room for the value of a name and a password of 255 bytes each.
inline constexpr size_t BASIC_VALUE_FOR_255 = 6 + (255 + 1 + 255 + 2) / 3 * 4 + 1;

// Whether text may be a realm: 1 to AUTH_REALM_MAX bytes, none of them a
// control character.  Quotes and backslashes are escaped by the page.
bool auth_realm_valid(std::string_view realm);

// Formats the 407 answer for realm (which auth_realm_valid accepts) into
// buf: an HTTP/1.1 head with Proxy-Authenticate and Content-Length, and the
// error page's body with message.  Returns its length, or -1 (buf then an
// empty string when size > 0) when the realm is refused or the page does
// not fit.
int format_auth_page(char* buf, size_t size, std::string_view realm,
                     const char* message = AUTH_REQUIRED_MESSAGE);
