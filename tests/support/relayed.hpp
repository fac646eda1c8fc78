// What a client receives for an origin's answer: the final head gets the
// proxy's Via line and "Connection: close" just before its empty line, and
// nothing else changes.
#pragma once

#include <string>

// The line added just before the empty line of each head.
inline const std::string CLOSE_LINE = "Connection: close\r\n";

// The Via line the proxy adds as the last line of every head it sends on,
// with its built-in name (the host name).
const std::string& via_line();

// message as the proxy sends it on: via_line() just before the empty line
// of its head, and of each head after a 1xx head.  Bytes after the last
// head are not looked at.
std::string with_via(const std::string& message);

// reply as it reaches the client: CLOSE_LINE and via_line() just before
// the first empty line (CR LF or bare LF) of its head.  An answer that does not begin with
// "HTTP/", or whose head never ends, comes back unchanged.  Only for heads
// with no 1xx head before them and no Connection, Keep-Alive or
// Proxy-Connection lines: one that has them is a failed test.
std::string relayed(const std::string& reply);
