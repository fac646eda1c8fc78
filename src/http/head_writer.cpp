// Head writing.  Each head is written by one function that a bounded
// output record serves: it counts every byte even past its room, so the
// same function measures a head (with no room at all) and writes it.
#include "http/head_writer.hpp"

#include <cstdio>
#include <cstring>

#include "http/field_names.hpp"
#include "http/head_output.hpp"
#include "http/message_length.hpp"
#include "http/via.hpp"

namespace {

// Whether a field goes on to the next hop.  keep_upgrade: the head asks
// for a switch of protocols, so its Connection and Upgrade fields stay.
bool passes(const MessageHead& head, const HeadField& field, bool keep_upgrade, uint8_t dropped)
{
    FieldId id = field.id;
    uint8_t action = field_action(id);
    if (keep_upgrade && (id == FIELD_CONNECTION || id == FIELD_UPGRADE))
        return true;
    if ((action & dropped) != 0)
        return false;
    // A field the sender marked as its connection's own goes no further,
    // unless it frames the message: dropping Content-Length or
    // Transfer-Encoding would let the next hop read the body as something
    // else.
    return (action & FIELD_FRAMING) != 0 || !connection_names(head, field.name);
}

size_t authority_into(const ParsedRequest& line, HeadOutput& out)
{
    bool v6 = line.host.find(':') != std::string_view::npos && !line.host.starts_with('[');
    if (v6)
        put(out, "[");
    put(out, line.host);
    if (v6)
        put(out, "]");
    if (line.has_port && line.port != 80) {
        char port[16];
        int n = snprintf(port, sizeof port, ":%d", line.port);
        put(out, std::string_view(port, static_cast<size_t>(n)));
    }
    return out.len;
}

void request_into(const MessageHead& request, const ParsedRequest& line,
                  std::string_view connection, HeadOutput& out)
{
    put(out, line.method);
    put(out, " /");
    put(out, line.after_slash);
    put(out, " ");
    put(out, line.version);
    put(out, "\r\n");
    put(out, "Host: ");
    authority_into(line, out);
    put(out, "\r\n");
    bool upgrade = is_upgrade_request(request);
    for (size_t i = 0; i < request.field_count; i++) {
        const HeadField& field = request.fields[i];
        if (passes(request, field, upgrade,
                   FIELD_HOP_BY_HOP | FIELD_NOT_TO_ORIGIN | FIELD_REPLACED))
            put_field(out, field.name, field.value);
    }
    if (!upgrade && !connection.empty())
        put_field(out, "Connection", connection);
    put_via(out);
    put(out, "\r\n");
}

void response_into(const MessageHead& response, std::string_view connection, HeadOutput& out)
{
    put(out, response.start_line);
    put(out, "\r\n");
    bool upgrade = response.status == 101;
    for (size_t i = 0; i < response.field_count; i++) {
        const HeadField& field = response.fields[i];
        if (passes(response, field, upgrade, FIELD_HOP_BY_HOP))
            put_field(out, field.name, field.value);
    }
    if (!upgrade && !connection.empty())
        put_field(out, "Connection", connection);
    put_via(out);
    put(out, "\r\n");
}

long finish(const HeadOutput& out)
{
    return out.len <= out.cap ? static_cast<long>(out.len) : -1;
}

constexpr size_t APPEND_MAX = 2 * HEAD_MAX_BYTES;

} // namespace

long write_request_head(const MessageHead& request, const ParsedRequest& line,
                        std::string_view connection, char* out, size_t cap)
{
    HeadOutput o = {out, cap, 0};
    request_into(request, line, connection, o);
    return finish(o);
}

long write_response_head(const MessageHead& response, std::string_view connection, char* out,
                         size_t cap)
{
    HeadOutput o = {out, cap, 0};
    response_into(response, connection, o);
    return finish(o);
}

long append_request_head(ByteBuf& buf, const MessageHead& request, const ParsedRequest& line,
                         std::string_view connection)
{
    HeadOutput measure = {nullptr, 0, 0};
    request_into(request, line, connection, measure);
    if (measure.len > APPEND_MAX)
        return -1;
    HeadOutput o = {buf_reserve(buf, measure.len), measure.len, 0};
    request_into(request, line, connection, o);
    buf_commit(buf, o.len);
    return static_cast<long>(o.len);
}

long append_response_head(ByteBuf& buf, const MessageHead& response, std::string_view connection)
{
    HeadOutput measure = {nullptr, 0, 0};
    response_into(response, connection, measure);
    if (measure.len > APPEND_MAX)
        return -1;
    HeadOutput o = {buf_reserve(buf, measure.len), measure.len, 0};
    response_into(response, connection, o);
    buf_commit(buf, o.len);
    return static_cast<long>(o.len);
}

long url_authority(const ParsedRequest& line, char* out, size_t cap)
{
    HeadOutput o = {out, cap, 0};
    authority_into(line, o);
    return finish(o);
}

bool request_field_goes_on(const MessageHead& request, const HeadField& field)
{
    return passes(request, field, is_upgrade_request(request),
                  FIELD_HOP_BY_HOP | FIELD_NOT_TO_ORIGIN | FIELD_REPLACED);
}
