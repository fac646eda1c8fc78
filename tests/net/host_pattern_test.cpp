// Host patterns: what parses and why not, and which hosts each kind of
// pattern matches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/host_pattern.hpp"

namespace {

// Parses text that is expected to be good and returns the result by value, so that it can stand
// inside a larger expression. A refusal is recorded as a failure but does not stop the test, which
// then goes on with the zeroed pattern.
HostPattern pattern(const std::string& text)
{
    HostPattern p = {};
    const char* why = parse_host_pattern(text, &p);
    EXPECT_EQ(why, nullptr) << text << ": " << why;
    return p;
}

} // namespace

// parse_host_pattern returns null for success and otherwise the reason. The table fixes the exact
// words and also which reason wins when a text could be refused on several grounds.
TEST(HostPattern, BadPatternsSayWhy)
{
    struct Case {
        // A std::string, not a character pointer, because the length rows are put together at run
        // time.
        std::string text;
        std::string why;
    };
    // One trailing dot is forgiven: "*.." then has nothing after "*." and asks for a domain, while
    // "*..." still has a dot left over and reports an empty label. Four labels of 63 bytes and
    // three dots make 255 bytes, so that row fails on the whole name though each label fits. "*.1"
    // and ".61." count as addresses because a bare number is one. The literal with \xbc is split
    // because the "c" that follows would be read as another hex digit.
    const std::vector<Case> cases = {
        {"", "an empty pattern"},
        {"*", "\"*\" alone is not a pattern: leave the rule out to mean every name"},
        {"*.", "\"*.\" needs a domain after it"},
        {".", "\".\" needs a domain after it"},
        {"*..", "\"*.\" needs a domain after it"},
        {"*...", "an empty label (a dot at the start or two in a row)"},
        {"a..b", "an empty label (a dot at the start or two in a row)"},
        {"..a", "an empty label (a dot at the start or two in a row)"},
        {"a.b..", "an empty label (a dot at the start or two in a row)"},
        {"a.*.b", "\"*\" is only allowed as the first label, as in \"*.example.org\""},
        {"*a.b", "\"*\" is only allowed as the first label, as in \"*.example.org\""},
        {"a*", "\"*\" is only allowed as the first label, as in \"*.example.org\""},
        {"*.*.b", "\"*\" is only allowed as the first label, as in \"*.example.org\""},
        {"a b", "a character not allowed in a host name (letters, digits, \"-\", \"_\" and dots)"},
        {"a/b", "a character not allowed in a host name (letters, digits, \"-\", \"_\" and dots)"},
        {"a:80", "a character not allowed in a host name (letters, digits, \"-\", \"_\" and dots)"},
        {"[::1", "a character not allowed in a host name (letters, digits, \"-\", \"_\" and dots)"},
        {"user@a.test",
         "a character not allowed in a host name (letters, digits, \"-\", \"_\" and dots)"},
        {"b\xc3\xbc"
         "cher.test",
         "a byte outside ASCII: write an international name in its \"xn--\" form"},
        {std::string(64, 'a') + ".test", "a label longer than 63 bytes"},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(63, 'd'),
         "a name longer than 253 bytes"},
        {"*.10.0.0.1", "an address has no subdomains"},
        {".0.1", "an address has no subdomains"},
        {"*.1", "an address has no subdomains"},
        {".61.", "an address has no subdomains"},
        {".::1", "a character not allowed in a host name (letters, digits, \"-\", \"_\" and dots)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HostPattern p = {};
        // A marker value: a parser that stored the kind before it had checked the whole text would
        // overwrite it.
        p.kind = 99;
        const char* why = parse_host_pattern(c.text, &p);
        // This has to be an assertion that stops the test, since the next line builds a
        // std::string from why and may not be given null.
        ASSERT_NE(why, nullptr);
        EXPECT_EQ(std::string(why), c.why);
        EXPECT_EQ(p.kind, 99) << "a refused pattern leaves out untouched";
    }
}

TEST(HostPattern, LongestGoodNameAndLabel)
{
    std::string label63(63, 'a');
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 bytes, exactly
    // the limit.
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_EQ(pattern(name253).name_len, 253);
    // The text is 254 bytes here and still parses, so the limit applies to the name without its
    // final dot.
    EXPECT_EQ(pattern(name253 + ".").name_len, 253) << "the trailing dot is not counted";
    // The label limit is the same behind "*.": a label of 63 bytes is accepted there and matched
    // in full.
    EXPECT_TRUE(host_pattern_matches(pattern("*." + label63 + ".test"), "x." + label63 + ".test"));
}

// Each row parses its pattern afresh and tries it on one host. Rows with false matter as much as
// the others, since a pattern that matches too widely would apply its rule to strangers' hosts.
TEST(HostPattern, WhatEachKindMatches)
{
    struct Case {
        std::string pattern;
        std::string host;
        bool matches;
    };
    // A suffix counts only at a label boundary: "notexample.org" ends in "example.org", but the
    // byte before it is "t" and not a dot, so neither "*." nor "." takes it. One trailing dot is
    // ignored, two are not. Addresses are compared by value: "127.1" fills the middle bytes with
    // zeros, 2130706433 is 127 * 16777216 + 1, and an IPv4-mapped form equals its IPv4 address.
    // "127." is the single number 127 and so means 0.0.0.127.
    const std::vector<Case> cases = {
        // A name: itself only, in any case, a trailing dot on either side.
        {"example.org", "example.org", true},
        {"example.org", "EXAMPLE.Org", true},
        {"Example.ORG", "example.org", true},
        {"example.org", "example.org.", true},
        {"example.org.", "example.org", true},
        {"example.org", "www.example.org", false},
        {"example.org", "example.org.uk", false},
        {"example.org", "xexample.org", false},
        {"example.org", "example.org..", false},
        {"example.org", "", false},
        // "*.": below the domain only.
        {"*.example.org", "www.example.org", true},
        {"*.example.org", "a.b.example.org", true},
        {"*.example.org", "WWW.EXAMPLE.ORG.", true},
        {"*.example.org", "example.org", false},
        {"*.example.org", "example.org.", false},
        {"*.example.org", "notexample.org", false},
        {"*.example.org", "www.example.org.evil", false},
        {"*.test", "a.test", true},
        {"*.test", "test", false},
        // ".": the domain and below.
        {".example.org", "example.org", true},
        {".example.org", "Example.Org.", true},
        {".example.org", "www.example.org", true},
        {".example.org", "notexample.org", false},
        {".example.org", "org", false},
        // International names are matched as they are written.
        {"xn--bcher-kva.test", "xn--bcher-kva.test", true},
        {"xn--bcher-kva.test", "XN--BCHER-KVA.TEST", true},
        {"xn--bcher-kva.test",
         "b\xc3\xbc"
         "cher.test",
         false},
        {"*.xn--p1ai", "xn--e1afmkfd.xn--p1ai", true},
        // Underscores appear in real names.
        {"_dmarc.example.org", "_DMARC.example.org", true},
        // Addresses: only the same address, however it is written.
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"127.0.0.1", "127.1", true},
        {"127.0.0.1", "127.0.0.1.", true},
        {"127.", "0.0.0.127", true},
        {"::1", "[::1].", true},
        {"127.0.0.1", "2130706433", true},
        {"127.0.0.1", "0x7f.0.0.1", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"127.0.0.1", "[::ffff:127.0.0.1]", true},
        {"::1", "::1", true},
        {"::1", "[::1]", true},
        {"[::1]", "::1", true},
        {"[::1]", "0:0:0:0:0:0:0:1", true},
        {"::1", "127.0.0.1", false},
        {"2001:db8::1", "2001:DB8::1", true},
        {"2001:db8::1", "2001:db8::2", false},
        // A name never matches an address and an address never a name.
        {"localhost", "127.0.0.1", false},
        {"127.0.0.1", "localhost", false},
        {"127.0.0.1", "127.0.0.1.example", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " against " + c.host);
        EXPECT_EQ(host_pattern_matches(pattern(c.pattern), c.host), c.matches);
    }
}

TEST(HostPattern, ListMatchesWhenAnyPatternDoes)
{
    // A zeroed list is a valid empty one, and an empty list matches nothing.
    HostPatternList list = {};
    EXPECT_FALSE(host_pattern_list_matches(list, "a.test"));
    // All three kinds of name pattern and an address go in first, then plain names to make the
    // list longer. The lookups below reach both the first and the last entry.
    for (const char* text :
         {"one.test", "*.two.test", ".three.test", "10.0.0.1", "five", "six", "seven", "eight"})
        host_pattern_list_add(list, pattern(text));
    EXPECT_EQ(list.count, 8u);
    EXPECT_TRUE(host_pattern_list_matches(list, "one.test"));
    EXPECT_TRUE(host_pattern_list_matches(list, "x.two.test"));
    // The "*." entry keeps its own rule inside a list: it takes x.two.test but not the bare
    // domain.
    EXPECT_FALSE(host_pattern_list_matches(list, "two.test"));
    EXPECT_TRUE(host_pattern_list_matches(list, "three.test"));
    EXPECT_TRUE(host_pattern_list_matches(list, "10.0.0.1"));
    // Case and the trailing dot are ignored through the list too, here on the last entry added.
    EXPECT_TRUE(host_pattern_list_matches(list, "EIGHT."));
    EXPECT_FALSE(host_pattern_list_matches(list, "nine"));
    // Freeing also clears the fields, so the list reads as empty afterwards and holds no pointer
    // to released storage.
    host_pattern_list_free(list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.items, nullptr);
}
