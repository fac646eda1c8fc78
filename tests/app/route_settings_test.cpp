// The parent, direct, allow_hosts and refuse_hosts lines: what each takes,
// the message for each mistake, and that no message shows a password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config_file.hpp"
#include "app/route_settings.hpp"

namespace {

// Pairs the result code with a copy of the message, so both can be checked after the buffer inside
// take is gone.
struct Outcome {
    RouteSettingResult result;
    std::string message;
};

// Feeds one line, cut into words, into rules.
Outcome take(HostRules& rules, const std::vector<std::string>& words)
{
    // The first word is the setting's name, so only the words after it go in as values. A line
    // such as {"parent"} gives a count of zero, but words itself must never be empty. The views
    // point into words, which outlives the call.
    std::vector<std::string_view> values(words.begin() + 1, words.end());
    // Starts as an empty string, so a line that is taken without a complaint reads back as "".
    char message[256] = "";
    RouteSettingResult r =
        take_route_setting(words[0], values.data(), values.size(), &rules, message, sizeof message);
    return Outcome{r, message};
}

// Reduces the choice for a host to one string: the parent's label, "direct", or "none" for
// anything else. The line index is used only for ROUTE_PARENT.
std::string first_choice(const HostRules& rules, const char* host)
{
    RouteChoice c = choose_route(rules, host, 0);
    if (c.kind == ROUTE_PARENT)
        return rules.lines[c.line].label.data();
    return c.kind == ROUTE_DIRECT ? "direct" : "none";
}

} // namespace

TEST(RouteSettings, GoodLinesBuildTheRules)
{
    HostRules rules = {};
    // All six lines go into the same rules. The direct and parent lines share one ordered list,
    // while allow_hosts and refuse_hosts each fill a list of their own.
    const std::vector<std::vector<std::string>> lines = {
        {"direct", "for", ".corp.test", "10.1.2.3"},
        {"parent", "alice:pw@proxy.corp.test:3128", "for", "*.example.org"},
        {"parent", "[::1]:8080"},
        {"allow_hosts", "*.test", ".example.org"},
        {"allow_hosts", "10.1.2.3"},
        {"refuse_hosts", "ads.test"},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line[0]);
        Outcome o = take(rules, line);
        EXPECT_EQ(o.result, ROUTE_SETTING_TAKEN);
        EXPECT_EQ(o.message, "");
    }
    // One direct line and two parent lines make three. This is an ASSERT because lines[1] and
    // lines[2] are read below.
    ASSERT_EQ(rules.count, 3u);
    EXPECT_EQ(rules.parents, 2u);
    // Repeated allow_hosts lines add up: two patterns from the first and one from the second.
    EXPECT_EQ(rules.allow.count, 3u);
    EXPECT_EQ(rules.refuse.count, 1u);
    // The parent with a "for" part is limited to its patterns; the one without it takes every
    // host.
    EXPECT_FALSE(rules.lines[1].every_host);
    EXPECT_TRUE(rules.lines[2].every_host);
    EXPECT_STREQ(rules.lines[1].credentials, "alice:pw");
    EXPECT_EQ(first_choice(rules, "www.corp.test"), "direct");
    EXPECT_EQ(first_choice(rules, "10.1.2.3"), "direct");
    EXPECT_EQ(first_choice(rules, "www.example.org"), "proxy.corp.test:3128");
    EXPECT_EQ(first_choice(rules, "example.org"), "[::1]:8080");
    // Both a.test and ads.test match the allowed "*.test", but the refuse list wins for ads.test.
    // The name example.net is on neither list and is refused because the allow list is not empty.
    EXPECT_FALSE(host_refused(rules, "a.test"));
    EXPECT_TRUE(host_refused(rules, "ads.test"));
    EXPECT_TRUE(host_refused(rules, "example.net"));
    host_rules_free(rules);
}

TEST(RouteSettings, BadLinesSayWhyAndAddNothing)
{
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // Two cases put a good pattern, a.test, before the bad one, to show that the good one is not
    // kept. The last case has a label of 100 bytes, of which the message quotes the first 80
    // followed by "...".
    const std::vector<Case> cases = {
        {{"parent"}, "parent takes [user:password@]HOST:PORT [for PATTERN...]"},
        {{"parent", "p.test:1", "for"}, "parent takes [user:password@]HOST:PORT [for PATTERN...]"},
        {{"parent", "p.test:1", "a.test"},
         "parent takes [user:password@]HOST:PORT [for PATTERN...]"},
        {{"parent", "p.test:1", "to", "a.test"},
         "parent takes [user:password@]HOST:PORT [for PATTERN...]"},
        {{"parent", "p.test"},
         "bad parent \"p.test\": a parent needs a port, as in proxy.example:3128"},
        {{"parent", "p.test:99999"}, "bad parent \"p.test:99999\": a port is 1 to 65535"},
        {{"parent", "p.test:1", "for", "a.test", "*"},
         "bad pattern \"*\" for parent: \"*\" alone is not a pattern: leave the rule out to mean "
         "every name"},
        {{"direct"}, "direct takes for PATTERN..."},
        {{"direct", "for"}, "direct takes for PATTERN..."},
        {{"direct", "a.test"}, "direct takes for PATTERN..."},
        {{"direct", "for", "a..b"},
         "bad pattern \"a..b\" for direct: an empty label (a dot at the start or two in a row)"},
        {{"allow_hosts"}, "allow_hosts needs a value"},
        {{"allow_hosts", "a.test", "*."},
         "bad pattern \"*.\" for allow_hosts: \"*.\" needs a domain after it"},
        {{"refuse_hosts", "ads.*"},
         "bad pattern \"ads.*\" for refuse_hosts: \"*\" is only allowed as the first label, as in "
         "\"*.example.org\""},
        {{"refuse_hosts", std::string(100, 'x')},
         "bad pattern \"" + std::string(80, 'x') +
             "...\" for refuse_hosts: a label longer than 63 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Fresh rules for each case, so the zero counts below speak for that line alone.
        HostRules rules = {};
        Outcome o = take(rules, c.words);
        EXPECT_EQ(o.result, ROUTE_SETTING_BAD);
        EXPECT_EQ(o.message, c.message);
        EXPECT_EQ(rules.count, 0u);
        EXPECT_EQ(rules.allow.count, 0u);
        EXPECT_EQ(rules.refuse.count, 0u);
        host_rules_free(rules);
    }
}

TEST(RouteSettings, NoMessageShowsTheCredentials)
{
    // Each line fails at a different point: no port, port 0, a wildcard host, credentials without
    // a colon, an empty user, a bad pattern, and a stray word where "for" belongs. In the last one
    // the stray word is the password itself, so quoting that word would leak it too.
    const std::vector<std::vector<std::string>> lines = {
        {"parent", "alice:Hunter2Secret@p.test"},
        {"parent", "alice:Hunter2Secret@p.test:0"},
        {"parent", "alice:Hunter2Secret@*.p.test:80"},
        {"parent", "Hunter2Secret@p.test:80"},
        {"parent", ":Hunter2Secret@p.test:80"},
        {"parent", "alice:Hunter2Secret@p.test:80", "for", "a..b"},
        {"parent", "alice:Hunter2Secret@p.test:80", "Hunter2Secret"},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line[1]);
        HostRules rules = {};
        Outcome o = take(rules, line);
        EXPECT_EQ(o.result, ROUTE_SETTING_BAD);
        EXPECT_FALSE(o.message.empty());
        // Searching for the front part of the password also catches a message that shows it cut
        // short.
        EXPECT_EQ(o.message.find("Hunter2"), std::string::npos) << o.message;
        EXPECT_EQ(rules.count, 0u);
        host_rules_free(rules);
    }
}

// Near misses such as a plural or a capital letter are not errors here. ROUTE_SETTING_OTHER hands
// the line back untouched, so names are matched exactly and by case.
TEST(RouteSettings, OtherNamesAreLeftToTheCaller)
{
    HostRules rules = {};
    for (const char* name : {"port", "parents", "Parent", "allow_clients", "refuse_destinations"}) {
        Outcome o = take(rules, {name, "x"});
        EXPECT_EQ(o.result, ROUTE_SETTING_OTHER) << name;
    }
    EXPECT_EQ(rules.count, 0u);
}

TEST(RouteSettings, InTheSettingsFile)
{
    const std::string text = "# the company proxy, except internal names\n"
                             "direct for .corp.test 10.1.2.3\n"
                             "parent \"alice:pass word@proxy.corp.test:3128\" for *.example.org\n"
                             "parent backup.corp.test:8080\n"
                             "allow_hosts .test .example.org   # the mirrors\n"
                             "refuse_hosts ads.test\n"
                             "port 3128\n"
                             "direct for\n"
                             "parent alice:Hunter2@proxy.corp.test:0\n"
                             "refuse_hosts a..b ok.test\n"
                             "allow_hosts *\n"
                             "parent \"p.test:1\" for \"*.\"\n";
    FileSettings settings = {};
    ConfigErrors errors = {};
    // The return value is the number of bad lines. Parsing goes on after each one, so a single
    // pass reports all five.
    EXPECT_EQ(parse_config_text("q.conf", text, &settings, &errors), 5u);
    std::vector<std::string> messages(errors.items, errors.items + errors.count);
    const std::vector<std::string> expected = {
        "q.conf:8: direct takes for PATTERN...",
        "q.conf:9: bad parent \"...@proxy.corp.test:0\": a port is 1 to 65535",
        "q.conf:10: bad pattern \"a..b\" for refuse_hosts: an empty label (a dot at the start or "
        "two in a row)",
        "q.conf:11: bad pattern \"*\" for allow_hosts: \"*\" alone is not a pattern: leave the "
        "rule "
        "out to mean every name",
        "q.conf:12: bad pattern \"*.\" for parent: \"*.\" needs a domain after it",
    };
    EXPECT_EQ(messages, expected);
    const HostRules& rules = settings.routes;
    // The three good route lines are kept in file order even though later lines fail.
    ASSERT_EQ(rules.count, 3u);
    EXPECT_STREQ(rules.lines[1].credentials, "alice:pass word");
    EXPECT_EQ(first_choice(rules, "wiki.corp.test"), "direct");
    EXPECT_EQ(first_choice(rules, "www.example.org"), "proxy.corp.test:3128");
    // Neither .corp.test nor *.example.org covers a.test, so it reaches the parent without
    // patterns.
    EXPECT_EQ(first_choice(rules, "a.test"), "backup.corp.test:8080");
    EXPECT_EQ(rules.allow.count, 2u);
    EXPECT_EQ(rules.refuse.count, 1u) << "a bad line adds none of its patterns";
    EXPECT_TRUE(host_refused(rules, "ads.test"));
    // ok.test stood after the bad a..b on the same refuse_hosts line. It matches the allowed
    // .test, so it would be refused only if that line had been partly kept.
    EXPECT_FALSE(host_refused(rules, "ok.test"));
    EXPECT_TRUE(host_refused(rules, "example.net"));
    // A setting that is not about routes still reaches its own field from the same file.
    EXPECT_EQ(settings.port, 3128);
    config_errors_free(errors);
    file_settings_free(settings);
    // Freeing also resets the count, so the struct does not claim lines it no longer holds.
    EXPECT_EQ(settings.routes.count, 0u);
}
