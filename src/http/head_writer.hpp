// The heads the proxy sends on: a request head rewritten for its origin
// and a response head for the client, built from parsed heads into a
// bounded buffer the caller gives.
//
// Both directions leave out the hop-by-hop fields: Connection, every field
// a Connection field names (but never Content-Length, Transfer-Encoding or
// Host, which decide where the message ends or are replaced), Keep-Alive,
// Proxy-Connection, TE, Trailer and Upgrade; then the caller's own
// Connection value, if any, and the proxy's Via line (http/via.hpp) go out
// just before the empty line.  A request
// that asks for an upgrade, and a 101 answer, keep their Connection and
// Upgrade fields as they are and get no Connection line added.  Lines end
// in CR LF whatever the received head used.  Pure: no sockets, no records.
#pragma once

#include <cstddef>
#include <string_view>

#include "conn/buffer.hpp"
#include "http/message_head.hpp"
#include "http/request_line.hpp"

// Writes the head for the origin into out: the request line in origin form
// (rewrite_request's line, the client's version kept), then the fields
// without the hop-by-hop ones and without Proxy-Authorization, with Host
// replaced by the URL's authority (added first when missing; an IPv6
// literal in brackets; the port when the URL names one other than 80),
// then "Connection: " connection when connection is not empty, the Via
// line, then the empty line.  line is request's request line as parse_request_line took
// it apart (REQUEST_OK).  Returns the head's length, or -1 when it does not
// fit in cap bytes (out then holds nothing usable).
long write_request_head(const MessageHead& request, const ParsedRequest& line,
                        std::string_view connection, char* out, size_t cap);

// Writes the head for the client into out: the status line as received,
// the fields without the hop-by-hop ones, "Connection: " connection when it
// is not empty, the Via line, the empty line.  Returns the length, or -1 when it does not
// fit in cap bytes.
long write_response_head(const MessageHead& response, std::string_view connection, char* out,
                         size_t cap);

// The same, appended to buf, which grows to hold it; returns the bytes
// appended, or -1 with buf unchanged when the head would be larger than
// 2 * HEAD_MAX_BYTES (a head parse_head accepted never is).
long append_request_head(ByteBuf& buf, const MessageHead& request, const ParsedRequest& line,
                         std::string_view connection);
long append_response_head(ByteBuf& buf, const MessageHead& response, std::string_view connection);

// The Host value for the URL of line: the host (bracketed when it is an
// IPv6 literal) and ":port" when the URL names a port other than 80.
// Returns its length, or -1 when it does not fit in cap bytes.
long url_authority(const ParsedRequest& line, char* out, size_t cap);

// Whether a field of request goes on to the next hop, origin or parent:
// not a hop-by-hop field (unless the request asks for an upgrade), not
// Proxy-Authorization, not Host (whose value the writer makes).
bool request_field_goes_on(const MessageHead& request, const HeadField& field);
