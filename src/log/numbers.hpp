// Number parsing shared by the option parser and the request line.
#pragma once

#include <string_view>

// The number at the start of text as atoi reads it, without its undefined
// cases: blanks and tabs, an optional sign, decimal digits up to the first
// other byte; no digits give 0.  Values past the range of int wrap.
int leading_int(std::string_view text);
