// The heads quillmere sends to a parent proxy: an http:// request in
// absolute form, and the CONNECT that asks the parent for a tunnel.  Pure:
// they are written into a bounded buffer the caller gives.
//
// Both carry quillmere's own Proxy-Authorization (Basic, from the parent
// line's credentials) and never the client's.  The request keeps its
// request line as the client wrote it, except that a user part or a
// fragment in the URL is never sent on: such a line is written out from
// what was read.  The fields follow the
// origin's rules: no hop-by-hop fields, Host from the URL.
#pragma once

#include <cstddef>
#include <string_view>

#include "conn/buffer.hpp"
#include "http/message_head.hpp"
#include "http/request_line.hpp"
#include "net/routes.hpp"

// Writes the head of request for parent into out: the request line in
// absolute form, Host, the fields that go on, parent's Proxy-Authorization
// when it has credentials, "Connection: " connection when that is not
// empty (and the request is no upgrade), the Via line, the empty line.  line is
// request's request line as parse_request_line took it apart (REQUEST_OK).
// Returns the head's length, or -1 when it does not fit in cap bytes.
long write_parent_request_head(const MessageHead& request, const ParsedRequest& line,
                               const RouteLine& parent, std::string_view connection, char* out,
                               size_t cap);

// Writes "CONNECT host:port HTTP/1.1", Host with the same authority (an
// IPv6 host in brackets), parent's Proxy-Authorization when it has
// credentials, the Via line and the empty line into out.  host is the CONNECT line's
// host without brackets.  Returns the length, or -1 when it does not fit.
long write_parent_connect_head(std::string_view host, int port, const RouteLine& parent, char* out,
                               size_t cap);

// The same, appended to buf, which grows to hold it; returns the bytes
// appended, or -1 with buf unchanged when the head would be larger than
// 2 * HEAD_MAX_BYTES.
long append_parent_request_head(ByteBuf& buf, const MessageHead& request, const ParsedRequest& line,
                                const RouteLine& parent, std::string_view connection);
void append_parent_connect_head(ByteBuf& buf, std::string_view host, int port,
                                const RouteLine& parent);

// Whether a parent's status answers a CONNECT with an open tunnel.
bool parent_opened_tunnel(int status);
