// The header field names a proxy must know, and what it does with each:
// the table behind framing, the connection decisions and the head writer.
// Pure: no sockets, no records, no globals written.
#pragma once

#include <cstdint>
#include <string_view>

enum FieldId : uint8_t {
    FIELD_OTHER = 0, // any name the table does not hold
    FIELD_CONNECTION,
    FIELD_KEEP_ALIVE,
    FIELD_PROXY_CONNECTION,
    FIELD_TE,
    FIELD_TRAILER,
    FIELD_UPGRADE,
    FIELD_TRANSFER_ENCODING,
    FIELD_CONTENT_LENGTH,
    FIELD_HOST,
    FIELD_PROXY_AUTHORIZATION,
    FIELD_EXPECT,
    FIELD_VIA,
};

// What a proxy does with a field, as bits.
enum FieldAction : uint8_t {
    FIELD_PASS = 0,
    FIELD_HOP_BY_HOP = 1,    // removed in both directions (kept on an upgrade, see head_writer)
    FIELD_NOT_TO_ORIGIN = 2, // removed from a request before it reaches an origin
    FIELD_REPLACED = 4,      // the writer sends its own instead (Host)
    FIELD_FRAMING = 8,       // decides where a message ends: never removed, not even when
                             // a Connection field names it
};

// The table's entry for name, compared without regard to case; FIELD_OTHER
// for every other name.
FieldId field_id(std::string_view name);

// The FieldAction bits of a field.
uint8_t field_action(FieldId id);

// Whether a and b are equal without regard to the case of A to Z.
bool same_token(std::string_view a, std::string_view b);
