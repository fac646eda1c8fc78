// Route choice over ordered parent and direct lines, the name rules, and
// the parent address of a route line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/routes.hpp"

namespace {

// Builds rules from lines written "parent HOST:PORT [PATTERN...]" (no
// patterns: every host), "direct PATTERN..."; "allow PATTERN" and
// "refuse PATTERN" add to the name lists.
HostRules rules_of(const std::vector<std::vector<std::string>>& lines)
{
    HostRules rules = {};
    for (const auto& words : lines) {
        // A new line for each entry, so patterns and credentials from one never carry over into
        // the next.
        RouteLine line = {};
        size_t first_pattern = 1;
        // Patterns go to the route line by default; allow and refuse entries redirect this pointer
        // to the lists shared by the whole rule set.
        HostPatternList* list = &line.patterns;
        if (words[0] == "parent") {
            // The parser returns null on success and otherwise the reason, so a mistyped test line
            // reports itself here.
            EXPECT_EQ(parse_parent_address(words[1], &line), nullptr) << words[1];
            first_pattern = 2;
            // {"parent", "p1:3128"} has two words and takes every host; a third word is a pattern
            // and makes the parent selective.
            line.every_host = words.size() == 2;
        } else if (words[0] == "direct") {
            line.kind = ROUTE_DIRECT;
        } else {
            // Any first word other than parent, direct or allow lands in the refuse list.
            list = words[0] == "allow" ? &rules.allow : &rules.refuse;
        }
        for (size_t i = first_pattern; i < words.size(); i++) {
            HostPattern p;
            EXPECT_EQ(parse_host_pattern(words[i], &p), nullptr) << words[i];
            host_pattern_list_add(*list, p);
        }
        // The line is handed over after its patterns are filled in. It is not freed here, as
        // callers release the whole set with host_rules_free; allow and refuse entries add no
        // route line.
        if (words[0] == "parent" || words[0] == "direct")
            host_rules_add_line(rules, line);
    }
    return rules;
}

// What is tried for host, in order, as the failover walks the lines:
// "p:LABEL" for each parent, then "direct" or "none".
std::string plan(const HostRules& rules, const std::string& host)
{
    std::string out;
    size_t from = 0;
    for (;;) {
        // Asks for the first usable line at or after from, as a failover would after the earlier
        // parents had failed.
        RouteChoice c = choose_route(rules, host, from);
        if (!out.empty())
            out += " ";
        // Direct and none both end the walk, since neither leaves a further parent to try.
        if (c.kind == ROUTE_DIRECT)
            return out + "direct";
        if (c.kind == ROUTE_NONE)
            return out + "none";
        out += "p:";
        out += rules.lines[c.line].label.data();
        from = c.line + 1;
    }
}

} // namespace

TEST(Routes, ChoiceOverOrderedLines)
{
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> lines;
        std::string host;
        std::string tried;
    };
    // The two ways of running out of lines differ: a host that matched no line goes direct, but
    // once a matching parent has been tried the end is none, so a failed parent is not silently
    // bypassed. Only a matching direct line after the parents permits that. Hosts compare without
    // regard to case or a final dot, and a pattern with a leading dot also matches the bare name,
    // as TWO.TEST. against .two.test shows.
    const std::vector<Case> cases = {
        {"no lines at all: direct as always", {}, "a.test", "direct"},
        {"one parent for everything", {{"parent", "p1:3128"}}, "a.test", "p:p1:3128 none"},
        {"two parents, tried in file order",
         {{"parent", "p1:3128"}, {"parent", "p2:8080"}},
         "a.test",
         "p:p1:3128 p:p2:8080 none"},
        {"a direct line after the parents ends the list",
         {{"parent", "p1:3128"}, {"parent", "p2:8080"}, {"direct", ".test"}},
         "a.test",
         "p:p1:3128 p:p2:8080 direct"},
        {"a direct line first bypasses the parents",
         {{"direct", ".corp.test"}, {"parent", "p1:3128"}},
         "intranet.corp.test",
         "direct"},
        {"a direct line that does not match is passed over",
         {{"direct", ".corp.test"}, {"parent", "p1:3128"}},
         "example.org",
         "p:p1:3128 none"},
        {"a parent for some names only: others go direct",
         {{"parent", "p1:3128", "*.example.org"}},
         "example.net",
         "direct"},
        {"a parent for some names only: a match goes through it",
         {{"parent", "p1:3128", "*.example.org"}},
         "www.example.org",
         "p:p1:3128 none"},
        {"only the matching parents are tried",
         {{"parent", "p1:1", "*.a.test"}, {"parent", "p2:2", "*.b.test"}, {"parent", "p3:3"}},
         "x.b.test",
         "p:p2:2 p:p3:3 none"},
        {"lines after a matching direct line are never tried",
         {{"parent", "p1:1"}, {"direct", "a.test"}, {"parent", "p2:2"}},
         "a.test",
         "p:p1:1 direct"},
        {"a direct line between parents, not matching",
         {{"parent", "p1:1"}, {"direct", "b.test"}, {"parent", "p2:2"}},
         "a.test",
         "p:p1:1 p:p2:2 none"},
        {"a parent matched by its second pattern",
         {{"parent", "p1:1", "one.test", ".two.test"}},
         "TWO.TEST.",
         "p:p1:1 none"},
        {"an address destination against a name parent",
         {{"parent", "p1:1", ".test"}},
         "10.0.0.1",
         "direct"},
        {"an IPv6 parent is labelled in brackets",
         {{"parent", "[::1]:3128"}},
         "a.test",
         "p:[::1]:3128 none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostRules rules = rules_of(c.lines);
        EXPECT_EQ(plan(rules, c.host), c.tried);
        // The set holds allocated lines and patterns, so each case releases its own before the
        // next is built.
        host_rules_free(rules);
    }
}

TEST(Routes, NameRules)
{
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> lines;
        std::vector<std::pair<std::string, bool>> refused;
    };
    const std::vector<Case> cases = {
        {"no rules: nothing refused", {}, {{"a.test", false}, {"10.0.0.1", false}}},
        {"allow_hosts *.test",
         {{"allow", "*.test"}},
         {{"a.test", false},
          {"A.B.TEST.", false},
          {"test", true},
          {"example.org", true},
          {"10.0.0.1", true},
          {"", true}}},
        {"refuse_hosts ads.test",
         {{"refuse", "ads.test"}},
         {{"ads.test", true}, {"ADS.test.", true}, {"x.ads.test", false}, {"a.test", false}}},
        {"refuse wins over allow",
         {{"allow", ".test"}, {"refuse", "ads.test"}},
         {{"ads.test", true}, {"a.test", false}, {"example.org", true}}},
        {"several allow patterns add up",
         {{"allow", ".debian.org"}, {"allow", "deb.example.net", "10.0.0.7"}},
         {{"ftp.debian.org", false},
          {"deb.example.net", false},
          {"10.0.0.7", false},
          {"10.0.0.8", true},
          {"example.net", true}}},
        {"an address refused however it is written",
         {{"refuse", "127.0.0.1"}},
         {{"127.0.0.1", true},
          {"127.1", true},
          {"2130706433", true},
          {"[::ffff:127.0.0.1]", true},
          {"127.0.0.2", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostRules rules = rules_of(c.lines);
        for (const auto& [host, refused] : c.refused) {
            SCOPED_TRACE(host);
            // The same rule set answers for several hosts, so a failure is reported with both the
            // case name and the host.
            EXPECT_EQ(host_refused(rules, host), refused);
        }
        host_rules_free(rules);
    }
}

TEST(Routes, ParentAddresses)
{
    struct Case {
        std::string text;
        const char* why; // null: accepted
        std::string host;
        int port;
        const char* credentials;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"proxy.corp.test:3128", nullptr, "proxy.corp.test", 3128, nullptr, "proxy.corp.test:3128"},
        {"Proxy.Corp.Test.:3128", nullptr, "proxy.corp.test", 3128, nullptr,
         "proxy.corp.test:3128"},
        {"127.0.0.1:1", nullptr, "127.0.0.1", 1, nullptr, "127.0.0.1:1"},
        {"[::1]:65535", nullptr, "::1", 65535, nullptr, "[::1]:65535"},
        {"alice:s3cret@p.test:8080", nullptr, "p.test", 8080, "alice:s3cret", "p.test:8080"},
        {"alice:@p.test:8080", nullptr, "p.test", 8080, "alice:", "p.test:8080"},
        {"a:pass:with:colons@p.test:80", nullptr, "p.test", 80, "a:pass:with:colons", "p.test:80"},
        {"a:p@ss@p.test:80", nullptr, "p.test", 80, "a:p@ss", "p.test:80"},
        {"p.test", "a parent needs a port, as in proxy.example:3128", "", 0, nullptr, ""},
        {"p.test:", "a port is 1 to 65535", "", 0, nullptr, ""},
        {"p.test:0", "a port is 1 to 65535", "", 0, nullptr, ""},
        {"p.test:65536", "a port is 1 to 65535", "", 0, nullptr, ""},
        {"p.test:+80", "a port is 1 to 65535", "", 0, nullptr, ""},
        {"p.test:80x", "a port is 1 to 65535", "", 0, nullptr, ""},
        {"::1:3128", "an IPv6 parent is written [address]:port", "", 0, nullptr, ""},
        {"[::1]", "an IPv6 parent is written [address]:port", "", 0, nullptr, ""},
        {"[]:80", "a parent needs a host", "", 0, nullptr, ""},
        {"[::1]3128", "an IPv6 parent is written [address]:port", "", 0, nullptr, ""},
        {"[10.0.0.1]:80", "brackets hold an IPv6 address only", "", 0, nullptr, ""},
        {"*.corp.test:80", "a parent is one host, not a pattern", "", 0, nullptr, ""},
        {".corp.test:80", "a parent is one host, not a pattern", "", 0, nullptr, ""},
        {":80", "a parent needs a host", "", 0, nullptr, ""},
        {"a..b:80", "an empty label (a dot at the start or two in a row)", "", 0, nullptr, ""},
        {"secret@p.test:80", "credentials are written user:password@", "", 0, nullptr, ""},
        {":secret@p.test:80", "an empty user name", "", 0, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RouteLine line = {};
        const char* why = parse_parent_address(c.text, &line);
        if (c.why != nullptr) {
            // Stops the test if a bad address was accepted, since the remaining checks would then
            // describe the wrong outcome.
            ASSERT_NE(why, nullptr);
            EXPECT_STREQ(why, c.why);
            EXPECT_EQ(line.credentials, nullptr);
            continue;
        }
        ASSERT_EQ(why, nullptr) << why;
        EXPECT_EQ(line.kind, ROUTE_PARENT);
        // The stored host is in lower case, without a final dot or brackets: [::1]:65535 gives ::1
        // here and gets its brackets back only in the label.
        EXPECT_EQ(std::string(line.host.data()), c.host);
        EXPECT_EQ(line.port, c.port);
        EXPECT_EQ(std::string(line.label.data()), c.label);
        // Null means that no credentials were written, which differs from an empty password, kept
        // as "alice:".
        if (c.credentials == nullptr)
            EXPECT_EQ(line.credentials, nullptr);
        else
            EXPECT_STREQ(line.credentials, c.credentials);
        // Accepted lines never join a rule set here, so each is released on its own.
        route_line_free(line);
    }
}

TEST(Routes, ReplacingTheRulesTakesEverything)
{
    // The old set has both a route and a name rule, so anything left behind by the replacement
    // would show in the checks below.
    HostRules in_use = rules_of({{"parent", "old:1"}, {"refuse", "old.test"}});
    HostRules loaded =
        rules_of({{"parent", "u:pw@new:2", "*.test"}, {"direct", "a.test"}, {"allow", ".test"}});
    // Saved first because the replacement advances the generation of the set in use instead of
    // taking over the one from loaded.
    unsigned long generation = in_use.generation;
    host_rules_replace(in_use, loaded);
    EXPECT_EQ(in_use.generation, generation + 1);
    // The contents are moved, not shared: loaded ends up empty, which is why only in_use is freed
    // at the end.
    EXPECT_EQ(loaded.count, 0u);
    EXPECT_EQ(loaded.lines, nullptr);
    // count covers parent and direct lines, here one of each, while parents counts the first kind
    // alone; the allow entry adds to neither.
    EXPECT_EQ(in_use.count, 2u);
    EXPECT_EQ(in_use.parents, 1u);
    // This needs both halves of the change: the old refusal of old.test must be gone, and the new
    // .test allow pattern must admit it.
    EXPECT_FALSE(host_refused(in_use, "old.test"));
    EXPECT_TRUE(host_refused(in_use, "example.org"));
    EXPECT_EQ(plan(in_use, "b.test"), "p:new:2 none");
    // a.test matches *.test first and then the direct line, so it has a way out that b.test lacks.
    EXPECT_EQ(plan(in_use, "a.test"), "p:new:2 direct");
    host_rules_free(in_use);
    // Freeing also resets the counts, so the emptied set does not claim lines it no longer has.
    EXPECT_EQ(in_use.count, 0u);
    EXPECT_EQ(in_use.parents, 0u);
}
