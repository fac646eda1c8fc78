// The command line as a user meets it: exit statuses, the exact texts on
// standard error, and no log file left behind by a run that never starts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

// Every line of the usage text but the two notice lines after the first.
const std::string USAGE_FIRST = "quillmere 1.1\n";
// Compared byte for byte up to the end of the output, so a new or reworded option has to be
// entered here too. The defaults are fixed text: port 8080 is expected even when -p gave another.
const std::string USAGE_REST =
    "usage: quillmere [args]\n"
    "possible values for [args]:\n"
    "\t-v\t\tdisplay version.\n"
    "\t-h\t\tdisplay this.\n"
    "\t-d\t\tdon't daemonize.\n"
    "\t-p [port]\tlisten on [port].\n"
    "\t-l [logfile]\tlog to [logfile].\n"
    "\t-w [load]\tstop accepting new conns at [load].  0 disables.\n"
    "\t-s [stathost]\tset stathost to [stathost].\n"
    "\t-u [user]\tchange to [user] after startup.  \"\" disables.\n"
    "\t-b [address]\tlisten on [address] only.  \"::\" takes IPv4 and IPv6.\n"
    "\t-A [network]\tadmit clients from [network].  repeat for more.\n"
    "\t-X [network]\tnever connect to [network].  repeat for more.\n"
    "\t-t [ports]\ttunnel CONNECT to [ports], as 443,9000-9100.\n"
    "\t-r\t\tshare the port with other processes.\n"
    "\t-L [file]\twrite an access log to [file].\n"
    "\t-c [file]\tread settings from [file]; SIGHUP reads it again.\n"
    "\t-n\t\tcheck the settings file of -c and exit.\n"
    "default port: 8080\n"
    "default logfile: quillmere.log\n";

// Matches exactly 24 characters, for example "Mon Jan  5 09:07:03 2024", where a one-digit day is
// padded with a space. is_log_line relies on that width.
const std::regex
    STAMP("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");

// The usage text as the program writes it: line 1, two notice lines of
// their own wording, then the fixed lines byte for byte.
::testing::AssertionResult is_usage(const std::string& text)
{
    // compare() clamps to the length of the text, so empty or short output fails here instead of
    // throwing.
    if (text.compare(0, USAGE_FIRST.size(), USAGE_FIRST) != 0)
        return ::testing::AssertionFailure() << "first line differs:\n" << text;
    size_t pos = USAGE_FIRST.size();
    for (int i = 0; i < 2; i++) {
        size_t nl = text.find('\n', pos);
        // An empty line does not count as a notice line.
        if (nl == std::string::npos || nl == pos)
            return ::testing::AssertionFailure() << "notice line " << i + 1 << " missing:\n"
                                                 << text;
        // Without the notice lines the loop would take "usage: ..." for one of them and report a
        // confusing difference further down.
        if (text.compare(pos, 5, "usage") == 0)
            return ::testing::AssertionFailure() << "notice lines missing:\n" << text;
        pos = nl + 1;
    }
    // pos is at most text.size(), so substr cannot throw. Anything after the last usage line is a
    // difference too.
    if (text.substr(pos) != USAGE_REST)
        return ::testing::AssertionFailure() << "usage lines differ:\n" << text.substr(pos);
    // The rest already equals USAGE_REST here, so this catches an -a in a notice line, or in
    // USAGE_REST itself after an edit. The search is case-sensitive: the line for -A does not
    // match.
    if (text.find("\t-a") != std::string::npos)
        return ::testing::AssertionFailure() << "the usage text mentions -a";
    return ::testing::AssertionSuccess();
}

// One log line on standard error: the stamp, ": ", message, newline.
::testing::AssertionResult is_log_line(const std::string& text, const std::string& message)
{
    // Stamp, separator, message and newline: the 19 characters of 'bad value "" for -X' need 46 in
    // all. Checking the size first keeps the fixed offsets below in range and rejects any further
    // output, such as a usage text after the message.
    if (text.size() != 24 + 2 + message.size() + 1)
        return ::testing::AssertionFailure() << "not one line of that message: [" << text << "]";
    if (!std::regex_match(text.substr(0, 24), STAMP) || text.compare(24, 2, ": ") != 0)
        return ::testing::AssertionFailure() << "no log stamp: [" << text << "]";
    if (text.substr(26) != message + "\n")
        return ::testing::AssertionFailure() << "message differs: [" << text << "]";
    return ::testing::AssertionSuccess();
}

// Names in the order readdir gives them, which is unspecified, so callers compare the result only
// with an empty list. Hidden files are included.
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be read yields one made-up entry, so a check for "no files" fails
    // instead of passing by mistake.
    if (d == nullptr)
        return {"<cannot read " + dir + ">"};
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    return names;
}

// Runs the program in a fresh folder and checks that it left nothing there.
RunResult run_in_empty_dir(const std::vector<std::string>& args)
{
    std::string dir = make_temp_dir();
    RunResult r = run_quillmere(args, dir);
    // EXPECT, since ASSERT cannot be used in a function that returns a value. The caller still
    // gets the result and makes its own checks.
    EXPECT_EQ(entries(dir), std::vector<std::string>{}) << "files left in the working folder";
    EXPECT_EQ(r.out, "") << "nothing goes to standard output";
    return r;
}

// A command line without the program name, and the label that SCOPED_TRACE adds to a failure.
struct Case {
    const char* name;
    std::vector<std::string> args;
};

} // namespace

TEST(Cli, VersionEndsTheProcess)
{
    // Options after -v have no effect: the bad port and the -a leave no message. Before it, -h
    // prints no usage text, so -v wins in either order.
    const Case cases[] = {
        {"-v", {"-v"}},
        {"-v before a bad port", {"-v", "-p", "0"}},
        {"-v before -a", {"-v", "-a", "x"}},
        {"-v after -h", {"-h", "-v"}},
        {"-v after other options", {"-d", "-p", "9000", "-u", "", "-v"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_in_empty_dir(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "quillmere 1.1\n");
    }
}

TEST(Cli, HelpShowsTheUsageWithBuiltInDefaults)
{
    // is_usage expects port 8080 although one case passes 9000. In the last case other.log must
    // not appear, as the working folder has to stay empty.
    const Case cases[] = {
        {"-h", {"-h"}},
        {"-p 9000 -h", {"-p", "9000", "-h"}},
        {"-h then options", {"-h", "-l", "other.log", "-d", "-w", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_in_empty_dir(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(is_usage(r.err));
    }
}

TEST(Cli, AnonOptionIsRejected)
{
    // Here -a comes before -v and is rejected, while "-v -a x" prints the version: the first of
    // the two decides. After -h, the message replaces the usage text.
    const Case cases[] = {
        {"-a x", {"-a", "x"}},
        {"-h then -a", {"-h", "-a", "x"}},
        {"-a before -v", {"-a", "x", "-v"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_in_empty_dir(c.args);
        EXPECT_EQ(r.status, 64);
        EXPECT_TRUE(is_log_line(r.err, "-a only applies when ANON mode has been compiled in!"));
    }
}

// A typo in a unit's command line must not pass for success: the usage
// text, then status 64, whether or not -h is there too.
TEST(Cli, UnknownOptionOrMissingValueShowsTheUsageAndEndsWith64)
{
    struct Bad {
        const char* name;
        std::vector<std::string> args;
        char letter;
    };
    // A bare -a is reported as a missing value, not with the ANON message. The letter is the one
    // the diagnostic has to name.
    const Bad cases[] = {
        {"-a without its value", {"-a"}, 'a'},           {"-p without its value", {"-p"}, 'p'},
        {"-u without its value", {"-d", "-u"}, 'u'},     {"unknown option", {"-x"}, 'x'},
        {"unknown option beside -h", {"-h", "-x"}, 'x'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_in_empty_dir(c.args);
        EXPECT_EQ(r.status, 64);
        // getopt's own diagnostic line, then the usage text.
        size_t nl = r.err.find('\n');
        // ASSERT, because npos + 1 wraps to 0 and the splits below would then cut at the wrong
        // place.
        ASSERT_NE(nl, std::string::npos) << r.err;
        std::string diagnostic = r.err.substr(0, nl + 1);
        // The wording belongs to the C library, so only the quoted letter is checked.
        EXPECT_NE(diagnostic.find(std::string("'") + c.letter + "'"), std::string::npos)
            << diagnostic;
        EXPECT_FALSE(std::regex_search(diagnostic, STAMP)) << "not a log line: " << diagnostic;
        EXPECT_TRUE(is_usage(r.err.substr(nl + 1)));
    }
}

TEST(Cli, BadPortIsReportedBeforeTheUsage)
{
    // 0 and 65536 lie just outside the valid range. Cut to 16 bits, 70000 would pass as 4464, so
    // the range has to be checked before narrowing. "-1" is taken as the value of -p, not as an
    // option.
    for (const char* value : {"abc", "0", "", "-1", "65536", "70000"}) {
        SCOPED_TRACE(std::string("-p '") + value + "'");
        RunResult r = run_in_empty_dir({"-p", value, "-h"});
        // A bad port is not fatal: the run goes on to -h, which ends it with 0.
        EXPECT_EQ(r.status, 0);
        size_t nl = r.err.find('\n');
        ASSERT_NE(nl, std::string::npos) << r.err;
        // The newline stays in the first part, because is_log_line counts it.
        EXPECT_TRUE(
            is_log_line(r.err.substr(0, nl + 1), "bad port on commandline, defaulting to 8080"));
        EXPECT_TRUE(is_usage(r.err.substr(nl + 1)));
    }
}

// A bad listening address, network or port list ends the program before
// the log is opened: one message naming the option and the value, status 64.
TEST(Cli, BadValueEndsWith64BeforeStart)
{
    struct Bad {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    // An IPv4 prefix ends at 32, and "443," has an empty last item. With -h first, the message
    // still stands alone. In the last case it must name -t, not the valid -A before it.
    const Bad cases[] = {
        {"-A prefix too long", {"-A", "1.2.3.4/33"}, "bad value \"1.2.3.4/33\" for -A"},
        {"-X empty", {"-X", ""}, "bad value \"\" for -X"},
        {"-b a name", {"-b", "localhost"}, "bad value \"localhost\" for -b"},
        {"-t reversed range", {"-t", "9100-9000"}, "bad value \"9100-9000\" for -t"},
        {"-h first: no usage text", {"-h", "-b", "::1/128"}, "bad value \"::1/128\" for -b"},
        {"a good -A before a bad -t",
         {"-u", "", "-A", "127.0.0.1", "-t", "443,"},
         "bad value \"443,\" for -t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_in_empty_dir(c.args);
        EXPECT_EQ(r.status, 64);
        EXPECT_TRUE(is_log_line(r.err, c.message));
    }
}

TEST(Cli, LogFileThatCannotBeOpenedEndsWith73)
{
    struct Bad {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    // This folder is separate from the fresh one each run works in. With an empty name, the
    // message keeps both spaces around it.
    std::string dir = make_temp_dir();
    // The message names the file and the cause.
    const Bad cases[] = {
        {"folder does not exist",
         {"-l", dir + "/missing/quillmere.log", "-u", ""},
         "unable to open logfile " + dir +
             "/missing/quillmere.log for appending: No such file or directory"},
        {"empty name",
         {"-l", "", "-u", ""},
         "unable to open logfile  for appending: No such file or directory"},
        {"a folder",
         {"-l", dir, "-u", ""},
         "unable to open logfile " + dir + " for appending: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_in_empty_dir(c.args);
        EXPECT_EQ(r.status, 73);
        EXPECT_TRUE(is_log_line(r.err, c.message));
    }
    // run_in_empty_dir looks only at its own folder, so this one is checked here: neither
    // "missing" nor a log file may have been created.
    EXPECT_EQ(entries(dir), std::vector<std::string>{});
}
