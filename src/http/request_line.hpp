// The request line: the checks, the host and port, and the rewrite into
// origin form.  Pure: no sockets, no records.
#pragma once

#include <string_view>

enum RequestVerdict {
    REQUEST_OK,
    REJECT_NO_BLANK,      // no blank in the line
    REJECT_NO_SCHEME,     // the text after the first blank lacks "http://"
    REJECT_NO_SLASH,      // no "/" from the host start on
    REJECT_NO_PATH_BLANK, // no blank after the path slash
    REJECT_BAD_PORT,      // the host part ends in its first ":", or names a port
                          // outside 0..65535
};

struct ParsedRequest {
    RequestVerdict verdict;
    std::string_view method;      // the bytes before the first blank
    std::string_view host;        // the host name, without the port and without any
                                  // user part ("user:pw@") before it
    bool has_port;                // the host part names a port
    int port;                     // that port, when it does: 0..65535
    std::string_view after_slash; // every byte after the path slash; when the URL has
                                  // no path, every byte from the "?" of its query or
                                  // the blank after it
};

// Checks the NUL-terminated line and takes it apart.  The views point into
// line.  The host part ends at the first "/", "?" or blank after the host
// start, so an absolute URL without a path is sent as "/" and a query
// without a path as "/?query".
ParsedRequest parse_request_line(const char* line);

// The error page message for a rejection.
const char* reject_message(RequestVerdict verdict);

// The length of the rewritten line: the method, " /", and after_slash.
size_t rewritten_length(const ParsedRequest& parsed);

// Writes the rewritten line and its NUL into out, which has room for
// rewritten_length + 1 bytes.
void rewrite_request(const ParsedRequest& parsed, char* out);

// Returns a static buffer holding text with A to Z lowered; valid until
// the next call.  text is at most 8191 bytes long.
const char* lowercase_copy(const char* text);
