// Option parsing into Config: each option's effect in command-line order,
// the messages it writes to standard error, and what the caller is told.
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "log/log.hpp"
#include "support/capture.hpp"

namespace {

const char DEFAULT_STATHOST[] = "quillmere.stats";
const char DEFAULT_USER[] = "nobody";

// Replaces the log stamp at the start of each line with "<stamp>".
std::string strip_stamps(const std::string& text)
{
    static const std::regex stamp("^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
                                  "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}:");
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out += std::regex_replace(text.substr(pos, end - pos), stamp, "<stamp>:",
                                  std::regex_constants::format_first_only);
        pos = end;
    }
    return out;
}

const std::string BAD_PORT = "<stamp>: bad port on commandline, defaulting to 8080\n";
const std::string ANON = "<stamp>: -a only applies when ANON mode has been compiled in!\n";
const std::string VERSION = "quillmere 1.1\n";

struct Expect {
    OptionsOutcome outcome = OPTIONS_RUN;
    int port = 8080;
    const char* logfile = "quillmere.log";
    const char* stathost = DEFAULT_STATHOST;
    const char* user = DEFAULT_USER;
    float max_load = 0.0f;
    std::string err = ""; // standard error, stamps stripped
    char diagnostic = '\0'; // instead: getopt's one-line complaint about this letter
};

struct Case {
    const char* name;
    std::vector<std::string> args;
    Expect expect;
};

class ParseOptionsTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    // Puts the defaults back; optind = 0 makes glibc's getopt start over
    // completely.
    static void reset()
    {
        Config = {DEFAULT_PORT, DEFAULT_LOGFILE, DEFAULT_STATHOST, DEFAULT_USER, 0.0f};
        optind = 0;
        log_file = nullptr;
    }

    static void run(const Case& c)
    {
        SCOPED_TRACE(c.name);
        reset();
        std::vector<std::string> storage = {"quillmere"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);

        OptionsOutcome outcome;
        std::string err;
        {
            StderrCapture capture;
            outcome = parse_options(static_cast<int>(storage.size()), argv.data());
            err = capture.text();
        }
        // Values must be copies, not pointers into the argument vector.
        for (auto& s : storage)
            s.assign(s.size(), '#');

        const Expect& e = c.expect;
        EXPECT_EQ(outcome, e.outcome);
        EXPECT_EQ(Config.port, e.port);
        EXPECT_STREQ(Config.logfile_name, e.logfile);
        EXPECT_STREQ(Config.stathost, e.stathost);
        EXPECT_STREQ(Config.user, e.user);
        EXPECT_FLOAT_EQ(Config.max_load, e.max_load);
        if (e.diagnostic != '\0') {
            std::string letter = std::string("'") + e.diagnostic + "'";
            EXPECT_NE(err.find(letter), std::string::npos) << err;
            EXPECT_EQ(err.find('\n'), err.size() - 1) << "one diagnostic line: " << err;
        } else {
            EXPECT_EQ(strip_stamps(err), e.err);
        }
        // The copies parsing made belong to the test now (a value that
        // points into the argument vector, already reported, is not freed).
        for (const char* value : {Config.logfile_name, Config.stathost, Config.user}) {
            bool in_argv = false;
            for (auto& s : storage)
                in_argv = in_argv || (value >= s.data() && value <= s.data() + s.size());
            if (value != DEFAULT_LOGFILE && value != DEFAULT_STATHOST && value != DEFAULT_USER &&
                !in_argv)
                free(const_cast<char*>(value));
        }
        reset();
    }
};

} // namespace

TEST_F(ParseOptionsTest, ValuesAndMessages)
{
    const Case cases[] = {
        {"no options: the defaults", {}, {}},
        {"-d has no effect", {"-d"}, {}},
        {"non-option arguments are ignored", {"-p", "81", "extra"}, {.port = 81}},

        {"-p 81x reads 81", {"-p", "81x"}, {.port = 81}},
        {"-p with leading blank and sign", {"-p", " +9001"}, {.port = 9001}},
        {"-p abc", {"-p", "abc"}, {.err = BAD_PORT}},
        {"-p 0", {"-p", "0"}, {.err = BAD_PORT}},
        {"-p empty", {"-p", ""}, {.err = BAD_PORT}},
        {"-p -1 is accepted", {"-p", "-1"}, {.port = -1}},
        {"-p beyond any port is accepted", {"-p", "70000"}, {.port = 70000}},
        {"-p last occurrence counts", {"-p", "8000", "-p", "9000"}, {.port = 9000}},
        {"-p bad, then good", {"-p", "0", "-p", "9000"}, {.port = 9000, .err = BAD_PORT}},
        {"-p good, then bad", {"-p", "9000", "-p", "x"}, {.err = BAD_PORT}},

        {"-w 1.5", {"-w", "1.5"}, {.max_load = 1.5f}},
        {"-w -1 is accepted", {"-w", "-1"}, {.max_load = -1.0f}},
        {"-w abc keeps 0", {"-w", "abc"}, {}},
        {"-w abc keeps an earlier value", {"-w", "2", "-w", "abc"}, {.max_load = 2.0f}},
        {"-w 0 turns the gate off again", {"-w", "1.5", "-w", "0"}, {}},

        {"-l x", {"-l", "x"}, {.logfile = "x"}},
        {"-l empty", {"-l", ""}, {.logfile = ""}},
        {"-s empty", {"-s", ""}, {.stathost = ""}},
        {"-s name", {"-s", "stats.local"}, {.stathost = "stats.local"}},
        {"-u empty", {"-u", ""}, {.user = ""}},
        {"-u name", {"-u", "daemon"}, {.user = "daemon"}},
        {"all together",
         {"-d", "-p", "3128", "-l", "/tmp/q.log", "-w", "4", "-s", "st", "-u", "www"},
         {.port = 3128, .logfile = "/tmp/q.log", .stathost = "st", .user = "www",
               .max_load = 4.0f}},
    };
    for (const auto& c : cases)
        run(c);
}

TEST_F(ParseOptionsTest, UsageVersionAndRejection)
{
    const Case cases[] = {
        {"-h", {"-h"}, {.outcome = OPTIONS_USAGE}},
        {"-h reads the options after it", {"-h", "-p", "9000"},
         {.outcome = OPTIONS_USAGE, .port = 9000}},
        {"bad port, then -h", {"-p", "abc", "-h"}, {.outcome = OPTIONS_USAGE, .err = BAD_PORT}},
        {"unknown option", {"-x"}, {.outcome = OPTIONS_USAGE, .diagnostic = 'x'}},
        {"-p without its value", {"-p"}, {.outcome = OPTIONS_USAGE, .diagnostic = 'p'}},
        {"-a without its value is a missing value", {"-a"},
         {.outcome = OPTIONS_USAGE, .diagnostic = 'a'}},

        {"-a x", {"-a", "x"}, {.outcome = OPTIONS_ANON, .err = ANON}},
        {"-a ends parsing before -v", {"-a", "x", "-v"}, {.outcome = OPTIONS_ANON, .err = ANON}},
        {"-a after -h", {"-h", "-a", "x"}, {.outcome = OPTIONS_ANON, .err = ANON}},

        {"-v", {"-v"}, {.outcome = OPTIONS_VERSION, .err = VERSION}},
        {"-v: later options not read", {"-v", "-p", "0"},
         {.outcome = OPTIONS_VERSION, .err = VERSION}},
        {"-v before -a", {"-v", "-a", "x"}, {.outcome = OPTIONS_VERSION, .err = VERSION}},
        {"-v after -h", {"-h", "-v"}, {.outcome = OPTIONS_VERSION, .err = VERSION}},
        {"earlier options have acted", {"-p", "0", "-l", "y", "-v"},
         {.outcome = OPTIONS_VERSION, .logfile = "y", .err = BAD_PORT + VERSION}},
    };
    for (const auto& c : cases)
        run(c);
}
