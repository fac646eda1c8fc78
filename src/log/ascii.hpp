// ASCII byte classes and case folding: the one copy every parser and
// matcher shares, whatever its layer.  Bytes from 0x80 up are no letters,
// digits or token characters.
#pragma once

#include <cstring>
#include <string_view>

inline bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A byte of an HTTP token: a letter, a digit or one of !#$%&'*+-.^_`|~.
inline bool is_tchar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c))
        return true;
    return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

inline bool is_blank(unsigned char c)
{
    return is_blank(static_cast<char>(c));
}

inline bool is_tchar(unsigned char c)
{
    return is_tchar(static_cast<char>(c));
}

// The byte with A-Z folded to a-z, every other byte as it is.
inline char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
}

// Text without the blanks (spaces and tabs) at either end.
inline std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}
