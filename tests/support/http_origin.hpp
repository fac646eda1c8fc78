// For origins written in a test that speak HTTP/1.1: reading one request
// after another off a connection, and the values of its header fields.
#pragma once

#include <string>

// text with A-Z turned to a-z.
std::string lower(std::string text);

// The values of every header field of head called name (given in lower
// case; matched in any case), trimmed and joined with ", " as repeated
// fields combine; "" when there is none.
std::string header_value(const std::string& head, const std::string& name);

// One request as read_request takes it off a connection.
struct HttpRequest {
    std::string head; // through the empty line
    std::string method;
    std::string target;
    std::string body; // Content-Length bytes
    bool wants_close = false;
};

// Reads one request from fd: the head through its empty line (CR LF or
// bare LF) and then Content-Length bytes of body, answering "Expect:
// 100-continue" before reading the body.  What arrived beyond the request
// stays in pending for the next call.  False at end of stream or after
// timeout_ms.
bool read_request(int fd, std::string& pending, HttpRequest& req, int timeout_ms = 5000);
