// Via entries.  A field value is a list of entries separated by commas;
// an entry is a protocol, blanks, the name of the proxy that received it,
// and perhaps a comment in parentheses, which may hold commas of its own.
#include "http/via.hpp"

#include <array>
#include <cstring>

#include "http/field_names.hpp"
#include "http/request_line.hpp"

namespace {

std::array<char, VIA_NAME_MAX + 1> name_text = {};
size_t name_len = 0;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view skip_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    return text;
}

// Whether one entry was received by name.
bool entry_names(std::string_view entry, std::string_view name)
{
    entry = skip_blanks(entry);
    size_t blank = entry.find_first_of(" \t");
    if (blank == std::string_view::npos)
        return false;
    std::string_view protocol = entry.substr(0, blank);
    if (protocol != "1.1" && !same_token(protocol, "HTTP/1.1"))
        return false;
    std::string_view rest = skip_blanks(entry.substr(blank));
    std::string_view by = rest.substr(0, rest.find_first_of(" \t("));
    return same_token(by, name);
}

// Whether an entry of the field value names name.  Commas inside a
// comment, or escaped inside one, do not end an entry.
bool value_names(std::string_view value, std::string_view name)
{
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < value.size(); i++) {
        char c = value[i];
        if (depth > 0 && c == '\\') {
            i++;
        } else if (c == '(') {
            depth++;
        } else if (c == ')' && depth > 0) {
            depth--;
        } else if (c == ',' && depth == 0) {
            if (entry_names(value.substr(start, i - start), name))
                return true;
            start = i + 1;
        }
    }
    return entry_names(value.substr(start), name);
}

} // namespace

int set_via_name(std::string_view name)
{
    if (name.size() > VIA_NAME_MAX || (!name.empty() && !is_token(name)))
        return -1;
    memcpy(name_text.data(), name.data(), name.size());
    name_len = name.size();
    return 0;
}

std::string_view via_name()
{
    return std::string_view(name_text.data(), name_len);
}

void put_via(HeadOutput& out)
{
    if (name_len == 0)
        return;
    put(out, "Via: 1.1 ");
    put(out, via_name());
    put(out, "\r\n");
}

bool via_names(const MessageHead& head, std::string_view name)
{
    for (size_t i = 0; i < head.field_count; i++)
        if (head.fields[i].id == FIELD_VIA && value_names(head.fields[i].value, name))
            return true;
    return false;
}

bool via_loop(const MessageHead& head)
{
    return name_len > 0 && via_names(head, via_name());
}
