// The decimal reader shared by ports, prefixes and counts, and its two
// forms: a whole text of digits under a bound, and atoi's reading.
#include <gtest/gtest.h>

#include "log/numbers.hpp"

TEST(ParseDecimal, TakesOnlyDigitsWithinTheBound)
{
    struct Case {
        const char* text;
        long max;
        long value;
    };
    const Case cases[] = {
        {"0", 65535, 0},
        {"80", 65535, 80},
        {"65535", 65535, 65535},
        {"0080", 65535, 80},
        {"65536", 65535, -1},
        {"", 65535, -1},
        {"+80", 65535, -1},
        {"-1", 65535, -1},
        {" 80", 65535, -1},
        {"80 ", 65535, -1},
        {"8o", 65535, -1},
        {"32", 32, 32},
        {"33", 32, -1},
        // Past 2^64: the wrapped value must not pass for a small one.
        {"18446744073709551696", 65535, -1},
        {"99999999999999999999999", 65535, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_decimal(c.text, c.max), c.value);
    }
}

TEST(ReadDigits, StopsAtTheFirstOtherByteAndFlagsAHugeValue)
{
    Digits d = read_digits("123abc");
    EXPECT_EQ(d.count, 3u);
    EXPECT_EQ(d.value, 123u);
    EXPECT_FALSE(d.huge);

    d = read_digits("x1");
    EXPECT_EQ(d.count, 0u);
    EXPECT_EQ(d.value, 0u);

    d = read_digits("18446744073709551615");
    EXPECT_FALSE(d.huge);
    EXPECT_EQ(d.value, UINT64_MAX);
    d = read_digits("18446744073709551616");
    EXPECT_TRUE(d.huge);
}

TEST(LeadingInt, ReadsAsAtoiDoes)
{
    struct Case {
        const char* text;
        int value;
    };
    const Case cases[] = {
        {"8080", 8080}, {"  \t 42x", 42}, {"+7", 7},        {"-1", -1},        {"", 0},
        {"abc", 0},     {"- 5", 0},       {"65536", 65536}, {"4294967297", 1}, // wraps as an unsigned int would
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(leading_int(c.text), c.value);
    }
}
