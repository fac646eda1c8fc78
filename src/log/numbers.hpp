// Decimal numbers: the one reader of digits that ports, prefixes and counts
// share, with the two forms the callers need on top of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The run of decimal digits at the start of some text.
struct Digits {
    size_t count;   // digits read; 0 when text does not begin with one
    uint64_t value; // their value modulo 2^64
    bool huge;      // the value is 2^64 or more, so value is not it
};

// Reads the decimal digits at the start of text, up to the first other byte.
Digits read_digits(std::string_view text);

// The value of text when it is one or more decimal digits and nothing else
// and at most max; -1 otherwise.
long parse_decimal(std::string_view text, long max);

// The number at the start of text as atoi reads it, without its undefined
// cases: blanks and tabs, an optional sign, decimal digits up to the first
// other byte; no digits give 0.  Values past the range of int wrap.
int leading_int(std::string_view text);
