// Decimal numbers.  Pure; keeps no state.
#include "log/numbers.hpp"

Digits read_digits(std::string_view text)
{
    Digits d = {};
    for (; d.count < text.size() && text[d.count] >= '0' && text[d.count] <= '9'; d.count++) {
        auto digit = static_cast<uint64_t>(text[d.count] - '0');
        if (d.value > (UINT64_MAX - digit) / 10)
            d.huge = true;
        d.value = d.value * 10u + digit;
    }
    return d;
}

long parse_decimal(std::string_view text, long max)
{
    Digits d = read_digits(text);
    if (d.count == 0 || d.count != text.size() || d.huge || d.value > static_cast<uint64_t>(max))
        return -1;
    return static_cast<long>(d.value);
}

int leading_int(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    // The low 32 bits of the value are those of the value modulo 2^64.
    auto value = static_cast<unsigned int>(read_digits(text.substr(i)).value);
    if (negative)
        value = 0u - value;
    return static_cast<int>(value);
}
