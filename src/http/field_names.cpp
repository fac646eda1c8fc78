// The field table.  Lookups compare the length first, then the bytes
// without regard to case; the table is short enough that a walk beats any
// index.
#include "http/field_names.hpp"

#include <array>

#include "log/ascii.hpp"

namespace {

struct FieldEntry {
    std::string_view name;
    FieldId id;
    // May hold several flags ORed together, as the Host row does, so test it by bit rather than by
    // equality.
    uint8_t action;
};

constexpr std::array<FieldEntry, 12> FIELDS = {{
    {"Connection", FIELD_CONNECTION, FIELD_HOP_BY_HOP},
    {"Keep-Alive", FIELD_KEEP_ALIVE, FIELD_HOP_BY_HOP},
    {"Proxy-Connection", FIELD_PROXY_CONNECTION, FIELD_HOP_BY_HOP},
    {"TE", FIELD_TE, FIELD_HOP_BY_HOP},
    {"Trailer", FIELD_TRAILER, FIELD_HOP_BY_HOP},
    {"Upgrade", FIELD_UPGRADE, FIELD_HOP_BY_HOP},
    {"Transfer-Encoding", FIELD_TRANSFER_ENCODING, FIELD_FRAMING},
    {"Content-Length", FIELD_CONTENT_LENGTH, FIELD_FRAMING},
    {"Host", FIELD_HOST, FIELD_REPLACED | FIELD_FRAMING},
    {"Proxy-Authorization", FIELD_PROXY_AUTHORIZATION, FIELD_NOT_TO_ORIGIN},
    {"Expect", FIELD_EXPECT, FIELD_PASS},
    {"Via", FIELD_VIA, FIELD_PASS},
}};

} // namespace

bool same_token(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

FieldId field_id(std::string_view name)
{
    for (const FieldEntry& entry : FIELDS)
        if (same_token(entry.name, name))
            return entry.id;
    // The whole name must match, so "Host " with its trailing blank ends here too.
    return FIELD_OTHER;
}

uint8_t field_action(FieldId id)
{
    for (const FieldEntry& entry : FIELDS)
        if (entry.id == id)
            return entry.action;
    // FIELD_OTHER has no row, so a field the table doesn't know gets the same action as Expect.
    return FIELD_PASS;
}
