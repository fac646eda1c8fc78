// The request line of a proxy request: "method SP target SP version" with
// a token method, exactly one blank between the parts and no other blank,
// tab or control byte; the target an absolute http:// URL whose authority
// is checked byte by byte; the version HTTP/1.x.  Also the rewrite into
// origin form.  Pure: no sockets, no records.
#pragma once

#include <cstddef>
#include <string_view>

enum RequestVerdict {
    REQUEST_OK,
    REJECT_NO_BLANK,            // no blank in the line
    REJECT_NO_SCHEME,           // the target is no http:// URL: origin form, another scheme
    REJECT_NO_HOST,             // the URL's host is empty
    REJECT_NO_VERSION,          // only one blank: method and target, no version
    REJECT_BAD_PORT,            // a CONNECT line's missing or bad port (connect_line only)
    REJECT_VERSION_UNSUPPORTED, // HTTP/d.d with a major version other than 1: 505
    REJECT_TAB,                 // a tab anywhere in the line
    REJECT_CONTROL,             // another control byte (a CR before the line end, DEL)
    REJECT_LEADING_BLANK,       // the line begins with a blank
    REJECT_TRAILING_BLANK,      // a blank after the version
    REJECT_DOUBLE_BLANK,        // two blanks in a row
    REJECT_BLANK_IN_TARGET,     // a blank inside the target
    REJECT_AFTER_VERSION,       // text after the version and a blank
    REJECT_BAD_METHOD,          // the method is not a token
    REJECT_BAD_VERSION,         // not "HTTP/" digit "." digit, case as written
    REJECT_BAD_HOST,            // a byte no host may hold, or a bad [IPv6] literal
    REJECT_BAD_URL_PORT,        // more than 5 digits, over 65535, 0, or not digits alone
};

struct ParsedRequest {
    RequestVerdict verdict;
    std::string_view method;
    // The host without the port, without any user part before it and
    // without the brackets of an IPv6 literal; its case as received.
    std::string_view host;
    bool has_port; // the URL names a port in digits
    int port;      // that port, 1..65535; 80 when it names none
    // The path and query after the path's slash, without a fragment: the
    // origin gets "/" and these bytes.  When the URL has no path, its query
    // from the "?" on, or nothing.
    std::string_view after_slash;
    std::string_view version;  // "HTTP/1.d"
    std::string_view line_end; // CR LF, LF or nothing, as the line ended
};

// Checks the NUL-terminated line (with or without its line end) and takes
// it apart; the views point into line.  The checks run from the line's
// shape (blanks, bytes) over the method and the version to the target, and
// the first that fails decides the verdict.
ParsedRequest parse_request_line(const char* line);

// The error page status for a rejection: 505 for an unsupported version,
// else 400.
int reject_status(RequestVerdict verdict);

// The error page message for a rejection.
const char* reject_message(RequestVerdict verdict);

// The length of the rewritten line: the method, " /", after_slash, a
// blank, the version and the line end.
size_t rewritten_length(const ParsedRequest& parsed);

// Writes the rewritten line and its NUL into out, which has room for
// rewritten_length + 1 bytes.
void rewrite_request(const ParsedRequest& parsed, char* out);

// Splits an authority at its port: *host is the text before the first
// ":" (an IPv6 literal without its brackets), *rest the ":" and what
// follows it, or for a literal whatever follows its "]".  Returns -1 for
// a "[" without an IPv6 address and its "]".
int split_authority(std::string_view authority, std::string_view* host, std::string_view* rest);

// Whether text is a token: one or more token bytes.
bool is_token(std::string_view text);
