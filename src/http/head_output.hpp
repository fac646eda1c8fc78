// The bounded output heads are written through.  It counts every byte,
// even past its room, so one writing function both measures a head (with
// no room at all) and writes it; a head that does not fit is told by its
// length.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

struct HeadOutput {
    char* at;
    size_t cap;
    size_t len; // bytes the head needs, written or not
};

inline void put(HeadOutput& out, std::string_view text)
{
    if (out.len + text.size() <= out.cap && !text.empty())
        memcpy(out.at + out.len, text.data(), text.size());
    out.len += text.size();
}

inline void put_field(HeadOutput& out, std::string_view name, std::string_view value)
{
    put(out, name);
    put(out, ": ");
    put(out, value);
    put(out, "\r\n");
}
