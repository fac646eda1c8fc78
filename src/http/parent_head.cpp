// Heads for a parent.  Written through a bounded output that counts every
// byte even past its room, so a head that does not fit is told by its
// length, as the head writer does.
#include "http/parent_head.hpp"

#include <cstdio>
#include <cstring>

#include "http/head_output.hpp"
#include "http/head_writer.hpp"
#include "http/message_length.hpp"
#include "http/via.hpp"

namespace {

// Whether the client's line can go to the parent as it is: its URL (the
// request-line rules let only an http:// URL through) holds no user part
// and no fragment.
bool line_goes_as_written(const MessageHead& request)
{
    std::string_view url = request.target.substr(request.target.find("//") + 2);
    if (url.find('#') != std::string_view::npos)
        return false;
    std::string_view authority = url.substr(0, url.find_first_of("/?"));
    return authority.find('@') == std::string_view::npos;
}

void put_authority(HeadOutput& out, std::string_view host, int port)
{
    bool v6 = host.find(':') != std::string_view::npos;
    if (v6)
        put(out, "[");
    put(out, host);
    if (v6)
        put(out, "]");
    char text[16];
    int n = snprintf(text, sizeof text, ":%d", port);
    put(out, std::string_view(text, static_cast<size_t>(n)));
}

void put_url_authority(HeadOutput& out, const ParsedRequest& line)
{
    char text[HOST_NAME_MAX_BYTES + 16];
    long n = url_authority(line, text, sizeof text);
    if (n >= 0) {
        put(out, std::string_view(text, static_cast<size_t>(n)));
        return;
    }
    // A host longer than any name: measured, never fits, so the head
    // is refused as too large.
    put(out, line.host);
    put(out, ":00000");
}

constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// "Proxy-Authorization: Basic ..." for parent, when it has credentials.
void put_credentials(HeadOutput& out, const RouteLine& parent)
{
    if (parent.credentials == nullptr)
        return;
    put(out, "Proxy-Authorization: Basic ");
    auto text = reinterpret_cast<const unsigned char*>(parent.credentials);
    size_t len = strlen(parent.credentials);
    for (size_t i = 0; i < len; i += 3) {
        unsigned v = static_cast<unsigned>(text[i]) << 16u;
        if (i + 1 < len)
            v |= static_cast<unsigned>(text[i + 1]) << 8u;
        if (i + 2 < len)
            v |= static_cast<unsigned>(text[i + 2]);
        char group[4] = {BASE64[(v >> 18u) & 63u], BASE64[(v >> 12u) & 63u],
                         i + 1 < len ? BASE64[(v >> 6u) & 63u] : '=',
                         i + 2 < len ? BASE64[v & 63u] : '='};
        put(out, std::string_view(group, 4));
    }
    put(out, "\r\n");
}

long finish(const HeadOutput& out)
{
    // out.len counts bytes past the room too, so a head of exactly cap bytes fits and a longer one
    // is refused. No NUL is added.
    return out.len <= out.cap ? static_cast<long>(out.len) : -1;
}

void request_into(const MessageHead& request, const ParsedRequest& line, const RouteLine& parent,
                  std::string_view connection, HeadOutput& o)
{
    if (line_goes_as_written(request)) {
        put(o, request.start_line);
    } else {
        put(o, line.method);
        put(o, " http://");
        put_url_authority(o, line);
        put(o, "/");
        put(o, line.after_slash);
        put(o, " ");
        put(o, line.version);
    }
    put(o, "\r\nHost: ");
    put_url_authority(o, line);
    put(o, "\r\n");
    for (size_t i = 0; i < request.field_count; i++) {
        const HeadField& field = request.fields[i];
        if (request_field_goes_on(request, field))
            put_field(o, field.name, field.value);
    }
    put_credentials(o, parent);
    if (!is_upgrade_request(request) && !connection.empty())
        put_field(o, "Connection", connection);
    put_via(o);
    put(o, "\r\n");
}

void connect_into(std::string_view host, int port, const RouteLine& parent, HeadOutput& o)
{
    put(o, "CONNECT ");
    put_authority(o, host, port);
    put(o, " HTTP/1.1\r\nHost: ");
    put_authority(o, host, port);
    put(o, "\r\n");
    put_credentials(o, parent);
    put_via(o);
    put(o, "\r\n");
}

} // namespace

long write_parent_request_head(const MessageHead& request, const ParsedRequest& line,
                               const RouteLine& parent, std::string_view connection, char* out,
                               size_t cap)
{
    HeadOutput o = {out, cap, 0};
    request_into(request, line, parent, connection, o);
    return finish(o);
}

long write_parent_connect_head(std::string_view host, int port, const RouteLine& parent, char* out,
                               size_t cap)
{
    HeadOutput o = {out, cap, 0};
    connect_into(host, port, parent, o);
    return finish(o);
}

long append_parent_request_head(ByteBuf& buf, const MessageHead& request, const ParsedRequest& line,
                                const RouteLine& parent, std::string_view connection)
{
    // With no buffer and zero capacity, this pass only counts bytes.
    HeadOutput measure = {nullptr, 0, 0};
    request_into(request, line, parent, connection, measure);
    // The size is checked before anything is reserved, which is what leaves buf unchanged on
    // refusal.
    if (measure.len > 2 * HEAD_MAX_BYTES)
        return -1;
    HeadOutput o = {buf_reserve(buf, measure.len), measure.len, 0};
    request_into(request, line, parent, connection, o);
    // The bytes are committed only after the whole head is written.
    buf_commit(buf, o.len);
    return static_cast<long>(o.len);
}

// Unlike the request form, this one has no size limit and reports no failure.
void append_parent_connect_head(ByteBuf& buf, std::string_view host, int port,
                                const RouteLine& parent)
{
    HeadOutput measure = {nullptr, 0, 0};
    connect_into(host, port, parent, measure);
    HeadOutput o = {buf_reserve(buf, measure.len), measure.len, 0};
    connect_into(host, port, parent, o);
    buf_commit(buf, o.len);
}

bool parent_opened_tunnel(int status)
{
    // Any 2xx opens the tunnel, not just 200; a 407 or a 502 does not.
    return status >= 200 && status <= 299;
}
