// Option parsing into Config: each option's effect in command-line order,
// the messages it writes to standard error, and what the caller is told.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "log/log.hpp"
#include "support/capture.hpp"

namespace {

// Replaces the log stamp at the start of each line with "<stamp>".
std::string strip_stamps(const std::string& text)
{
    // Matches up to and including the colon after the year. It is static so that the pattern is
    // compiled only once.
    static const std::regex stamp("^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
                                  "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}:");
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        // The text is cut into lines first, so that the ^ of the pattern meets the start of each
        // one. A last line without a newline runs to the end of the text, and a line without a
        // stamp, such as the version, passes unchanged.
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out += std::regex_replace(text.substr(pos, end - pos), stamp,
                                  "<stamp>:", std::regex_constants::format_first_only);
        pos = end;
    }
    return out;
}

const std::string BAD_PORT = "<stamp>: bad port on commandline, defaulting to 8080\n";
const std::string ANON = "<stamp>: -a only applies when ANON mode has been compiled in!\n";
// Has no stamp, unlike the messages above: the version is written as it is, not as a log line.
const std::string VERSION = "quillmere 1.1\n";

std::string bad_value(const char* value, char letter)
{
    return std::string("<stamp>: bad value \"") + value + "\" for -" + letter + "\n";
}

// The order counts, because the lists are compared as vectors, element by element.
const std::vector<std::string> DEFAULT_CLIENTS = {
    "127.0.0.0/8",    "::1/128",  "10.0.0.0/8",     "172.16.0.0/12",
    "192.168.0.0/16", "fc00::/7", "169.254.0.0/16", "fe80::/10",
};

std::vector<std::string> network_texts(const NetworkList& list)
{
    std::vector<std::string> texts;
    for (size_t i = 0; i < list.count; i++) {
        // Sized for the longest IPv6 text, which leaves room for IPv4 as well.
        char buffer[INET6_ADDRSTRLEN];
        inet_ntop(list.items[i].family, list.items[i].addr, buffer, sizeof buffer);
        texts.push_back(std::string(buffer) + "/" + std::to_string(list.items[i].prefix));
    }
    return texts;
}

std::string port_text(const PortList& list)
{
    std::string text;
    for (size_t i = 0; i < list.count; i++) {
        text += i == 0 ? "" : ",";
        text += std::to_string(list.items[i].low);
        // A single port is stored as a range whose ends are equal and is printed once; 9000 to
        // 9100 becomes 9000-9100.
        if (list.items[i].high != list.items[i].low)
            text += "-" + std::to_string(list.items[i].high);
    }
    return text;
}

// The listening address as "literal" with its family's length checked,
// or "" when none was given.
std::string bind_text(const ConfigRecord& config)
{
    if (!config.bind_given)
        return "";
    // The question mark remains if the family is neither IPv4 nor IPv6, so such an address matches
    // no expected text.
    char buffer[INET6_ADDRSTRLEN] = "?";
    if (config.bind_address.ss_family == AF_INET) {
        sockaddr_in in;
        // Copied out of the general storage instead of read through a cast pointer, which would
        // break the aliasing rules.
        memcpy(&in, &config.bind_address, sizeof in);
        // The port must be zero here because it is held apart, in Config.port. The length has to
        // be that of the family's own structure and not that of the larger storage.
        if (config.bind_address_len != sizeof in || in.sin_port != 0)
            return "bad length or port";
        inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof buffer);
    } else if (config.bind_address.ss_family == AF_INET6) {
        sockaddr_in6 in6;
        memcpy(&in6, &config.bind_address, sizeof in6);
        if (config.bind_address_len != sizeof in6 || in6.sin6_port != 0)
            return "bad length or port";
        inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof buffer);
    }
    return buffer;
}

// The initial values describe a run without options, so a case names only the fields in which it
// differs. Designated initializers must follow the order of declaration, so moving a field here
// affects the cases below.
struct Expect {
    OptionsOutcome outcome = OPTIONS_RUN;
    int port = 8080;
    const char* logfile = "quillmere.log";
    const char* stathost = DEFAULT_STATHOST;
    const char* user = DEFAULT_USER;
    float max_load = 0.0f;
    std::string err = "";   // standard error, stamps stripped
    // Only the quoted letter is looked for, since the rest of the wording belongs to the C
    // library.
    char diagnostic = '\0'; // instead: getopt's one-line complaint about this letter
    std::string bind = "";  // "" for no -b
    std::vector<std::string> clients = DEFAULT_CLIENTS; // looked at when parsing ran to the end
    std::vector<std::string> refused = {};
    std::string tunnel_ports = "";
    bool reuse_port = false;
    const char* access_log = nullptr;
};

struct Case {
    const char* name;
    std::vector<std::string> args;
    Expect expect;
};

class ParseOptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset();
    }
    void TearDown() override
    {
        reset();
    }

    // Puts the defaults back; optind = 0 makes glibc's getopt start over
    // completely.
    static void reset()
    {
        network_list_free(Config.clients);
        network_list_free(Config.refused_destinations);
        port_list_free(Config.tunnel_ports);
        Config = {DEFAULT_PORT,
                  DEFAULT_LOGFILE,
                  DEFAULT_STATHOST,
                  DEFAULT_USER,
                  0.0f,
                  {},
                  0,
                  false,
                  {},
                  {},
                  {},
                  false,
                  nullptr,
                  0};
        optind = 0;
        log_file = nullptr;
        options_given = 0;
        // Only parse_options sets it here: always its own copy.
        free(const_cast<char*>(config_file_name));
        config_file_name = nullptr;
        check_config_only = false;
    }

    static void run(const Case& c)
    {
        SCOPED_TRACE(c.name);
        reset();
        std::vector<std::string> storage = {"quillmere"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // The pointers are taken only after storage is complete, because a vector that grows moves
        // its strings and would leave them dangling.
        for (auto& s : storage)
            argv.push_back(s.data());
        // The argument vector ends with a null pointer, as main's does; the count passed below
        // leaves it out.
        argv.push_back(nullptr);

        OptionsOutcome outcome;
        std::string err;
        {
            // The capture lives only for this block, so that it takes in the parser's output and
            // nothing written by the checks that follow.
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
        EXPECT_EQ(bind_text(Config), e.bind);
        // The client list is compared only for outcomes in which parsing reached its end. After an
        // early stop such as -v the defaults may not have been filled in, so the list is left out.
        if (e.outcome == OPTIONS_RUN || e.outcome == OPTIONS_HELP || e.outcome == OPTIONS_USAGE) {
            EXPECT_EQ(network_texts(Config.clients), e.clients);
        }
        EXPECT_EQ(network_texts(Config.refused_destinations), e.refused);
        EXPECT_EQ(port_text(Config.tunnel_ports), e.tunnel_ports);
        EXPECT_EQ(Config.reuse_port, e.reuse_port);
        if (e.access_log == nullptr) {
            EXPECT_EQ(Config.access_log_name, nullptr);
        } else {
            EXPECT_STREQ(Config.access_log_name, e.access_log);
        }
        if (e.diagnostic != '\0') {
            std::string letter = std::string("'") + e.diagnostic + "'";
            // The message must name the letter in quotes, and the first newline must be the last
            // character, which rules out a second message.
            EXPECT_NE(err.find(letter), std::string::npos) << err;
            EXPECT_EQ(err.find('\n'), err.size() - 1) << "one diagnostic line: " << err;
        } else {
            EXPECT_EQ(strip_stamps(err), e.err);
        }
        // The copies parsing made belong to the test now (a value that
        // points into the argument vector, already reported, is not freed).
        for (const char* value :
             {Config.logfile_name, Config.stathost, Config.user, Config.access_log_name}) {
            bool in_argv = false;
            for (auto& s : storage)
                in_argv = in_argv || (value >= s.data() && value <= s.data() + s.size());
            // The default names are constants and not heap memory, so they are told apart by
            // pointer and not by text. An access log name that was not given is null, which free
            // accepts.
            if (value != DEFAULT_LOGFILE && value != DEFAULT_STATHOST && value != DEFAULT_USER &&
                !in_argv)
                free(const_cast<char*>(value));
        }
        // Config still holds the pointers just freed, so it is put back to the defaults before
        // anything can read them.
        reset();
    }
};

} // namespace

TEST_F(ParseOptionsTest, ValuesAndMessages)
{
    // A bad port and a bad load behave differently. The bad port goes back to 8080 even after a
    // good one, while a bad load keeps the earlier value. The long number is 2^32 + 8000, which
    // would pass as port 8000 if it were cut to 32 bits; likewise 70000 - 65536 is 4464.
    const Case cases[] = {
        {"no options: the defaults", {}, {}},
        {"-d has no effect", {"-d"}, {}},
        {"non-option arguments are ignored", {"-p", "81", "extra"}, {.port = 81}},

        {"-p 81x reads 81", {"-p", "81x"}, {.port = 81}},
        {"-p with leading blank and sign", {"-p", " +9001"}, {.port = 9001}},
        {"-p abc", {"-p", "abc"}, {.err = BAD_PORT}},
        {"-p 0", {"-p", "0"}, {.err = BAD_PORT}},
        {"-p empty", {"-p", ""}, {.err = BAD_PORT}},
        {"-p -1", {"-p", "-1"}, {.err = BAD_PORT}},
        {"-p 1, the lowest port", {"-p", "1"}, {.port = 1}},
        {"-p 65535, the highest port", {"-p", "65535"}, {.port = 65535}},
        {"-p 65536 would bind port 0", {"-p", "65536"}, {.err = BAD_PORT}},
        {"-p 70000 would bind port 4464", {"-p", "70000"}, {.err = BAD_PORT}},
        {"-p that wraps to a port", {"-p", "4294975296"}, {.err = BAD_PORT}},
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
         {.port = 3128,
          .logfile = "/tmp/q.log",
          .stathost = "st",
          .user = "www",
          .max_load = 4.0f}},
    };
    for (const auto& c : cases)
        run(c);
}

TEST_F(ParseOptionsTest, UsageVersionAndRejection)
{
    // -v and -a end parsing where they stand, so whichever comes first decides and later options
    // have no effect. -h is only remembered: options after it still act, and a later -v, -a or
    // unknown option replaces its outcome. What was set before the stop remains set.
    const Case cases[] = {
        {"-h", {"-h"}, {.outcome = OPTIONS_HELP}},
        {"-h reads the options after it",
         {"-h", "-p", "9000"},
         {.outcome = OPTIONS_HELP, .port = 9000}},
        {"bad port, then -h", {"-p", "abc", "-h"}, {.outcome = OPTIONS_HELP, .err = BAD_PORT}},
        {"-h with an unknown option is a usage error",
         {"-h", "-x"},
         {.outcome = OPTIONS_USAGE, .diagnostic = 'x'}},
        {"unknown option", {"-x"}, {.outcome = OPTIONS_USAGE, .diagnostic = 'x'}},
        {"-p without its value", {"-p"}, {.outcome = OPTIONS_USAGE, .diagnostic = 'p'}},
        {"-a without its value is a missing value",
         {"-a"},
         {.outcome = OPTIONS_USAGE, .diagnostic = 'a'}},

        {"-a x", {"-a", "x"}, {.outcome = OPTIONS_ANON, .err = ANON}},
        {"-a ends parsing before -v", {"-a", "x", "-v"}, {.outcome = OPTIONS_ANON, .err = ANON}},
        {"-a after -h", {"-h", "-a", "x"}, {.outcome = OPTIONS_ANON, .err = ANON}},

        {"-v", {"-v"}, {.outcome = OPTIONS_VERSION, .err = VERSION}},
        {"-v: later options not read",
         {"-v", "-p", "0"},
         {.outcome = OPTIONS_VERSION, .err = VERSION}},
        {"-v before -a", {"-v", "-a", "x"}, {.outcome = OPTIONS_VERSION, .err = VERSION}},
        {"-v after -h", {"-h", "-v"}, {.outcome = OPTIONS_VERSION, .err = VERSION}},
        {"earlier options have acted",
         {"-p", "0", "-l", "y", "-v"},
         {.outcome = OPTIONS_VERSION, .logfile = "y", .err = BAD_PORT + VERSION}},
    };
    for (const auto& c : cases)
        run(c);
}

TEST_F(ParseOptionsTest, AccessTunnelAndLogOptions)
{
    const Case cases[] = {
        {"-A replaces the default clients", {"-A", "127.0.0.2/32"}, {.clients = {"127.0.0.2/32"}}},
        {"-A adds up, in order",
         {"-A", "10.1.0.0/16", "-A", "::1", "-A", "10.1.2.3"},
         {.clients = {"10.1.0.0/16", "::1/128", "10.1.2.3/32"}}},
        {"-A opens to everyone",
         {"-A", "0.0.0.0/0", "-A", "::/0"},
         {.clients = {"0.0.0.0/0", "::/0"}}},
        {"-A keeps the network, not the host bits",
         {"-A", "192.168.1.7/24"},
         {.clients = {"192.168.1.0/24"}}},
        {"-X adds up and leaves the clients",
         {"-X", "127.0.0.3/32", "-X", "fd00::/8"},
         {.refused = {"127.0.0.3/32", "fd00::/8"}}},
        {"-b IPv4", {"-b", "127.0.0.2"}, {.bind = "127.0.0.2"}},
        {"-b both families", {"-b", "::"}, {.bind = "::"}},
        {"-b last occurrence counts", {"-b", "::1", "-b", "127.0.0.1"}, {.bind = "127.0.0.1"}},
        {"-t one port", {"-t", "443"}, {.tunnel_ports = "443"}},
        {"-t ports and ranges",
         {"-t", "443,8443,9000-9100"},
         {.tunnel_ports = "443,8443,9000-9100"}},
        {"-t last occurrence counts", {"-t", "443", "-t", "8443"}, {.tunnel_ports = "8443"}},
        {"-r", {"-r"}, {.reuse_port = true}},
        {"-L", {"-L", "access.log"}, {.access_log = "access.log"}},
        {"-L empty is left to the opening", {"-L", ""}, {.access_log = ""}},
        {"-h after new options",
         {"-A", "::1", "-r", "-h"},
         {.outcome = OPTIONS_HELP, .clients = {"::1/128"}, .reuse_port = true}},
        {"all together",
         {"-p", "3128", "-b", "127.0.0.1", "-A", "127.0.0.0/8", "-X", "127.0.0.3", "-t", "443",
          "-r", "-L", "/tmp/access.log"},
         {.port = 3128,
          .bind = "127.0.0.1",
          .clients = {"127.0.0.0/8"},
          .refused = {"127.0.0.3/32"},
          .tunnel_ports = "443",
          .reuse_port = true,
          .access_log = "/tmp/access.log"}},
    };
    for (const auto& c : cases)
        run(c);
}

TEST_F(ParseOptionsTest, BadValuesEndParsingWithTheirMessage)
{
    // The first bad value ends parsing, so there is one such message and the options after it are
    // not read, while those before it keep their effect. A port list is taken whole or not at all:
    // 443,100-99 leaves no ports behind, and a bad second -t leaves the first list in place.
    const Case cases[] = {
        {"-b empty", {"-b", ""}, {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("", 'b')}},
        {"-b a name",
         {"-b", "localhost"},
         {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("localhost", 'b')}},
        {"-b a network",
         {"-b", "127.0.0.1/8"},
         {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("127.0.0.1/8", 'b')}},
        {"-A empty", {"-A", ""}, {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("", 'A')}},
        {"-A prefix too long",
         {"-A", "1.2.3.4/33"},
         {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("1.2.3.4/33", 'A')}},
        {"-A not an address",
         {"-A", "300.1.1.1"},
         {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("300.1.1.1", 'A')}},
        {"-X empty", {"-X", ""}, {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("", 'X')}},
        {"-X IPv6 prefix too long",
         {"-X", "::1/129"},
         {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("::1/129", 'X')}},
        {"-t empty", {"-t", ""}, {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("", 't')}},
        {"-t port 0", {"-t", "0"}, {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("0", 't')}},
        {"-t reversed range",
         {"-t", "443,100-99"},
         {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("443,100-99", 't')}},
        {"-t bad keeps the earlier list",
         {"-t", "443", "-t", "443,"},
         {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("443,", 't'), .tunnel_ports = "443"}},

        {"later options are not read",
         {"-A", "x", "-v", "-p", "0"},
         {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("x", 'A')}},
        {"only the first bad value is reported",
         {"-b", "x", "-X", "y"},
         {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("x", 'b')}},
        {"after -h it still ends with 64",
         {"-h", "-t", "x"},
         {.outcome = OPTIONS_BAD_VALUE, .err = bad_value("x", 't')}},
        {"earlier options have acted",
         {"-p", "0", "-r", "-X", "::1", "-b", "::1/128"},
         {.outcome = OPTIONS_BAD_VALUE,
          .err = BAD_PORT + bad_value("::1/128", 'b'),
          .refused = {"::1/128"},
          .reuse_port = true}},
        {"-v first wins", {"-v", "-A", "x"}, {.outcome = OPTIONS_VERSION, .err = VERSION}},
        {"-a first wins", {"-a", "x", "-A", "x"}, {.outcome = OPTIONS_ANON, .err = ANON}},
        {"missing value is a missing value", {"-t"}, {.outcome = OPTIONS_USAGE, .diagnostic = 't'}},
    };
    for (const auto& c : cases)
        run(c);
}

// -c and -n are taken, and every option that has a setting is noted, so
// that the settings file cannot override it.
TEST_F(ParseOptionsTest, SettingsFileOptionsAndWhatTheCommandLineGave)
{
    // Pairs a command line with the exact set of bits it must leave in options_given; an extra bit
    // fails as much as a missing one.
    struct Given {
        std::vector<std::string> args;
        unsigned bits;
    };
    // -c and -n have no setting of their own and leave no bit. A port that is refused still sets
    // its bit, so the default it falls back to counts as given on the command line.
    const Given cases[] = {
        {{}, 0},
        {{"-c", "q.conf", "-n"}, 0},
        {{"-p", "81", "-l", "x", "-L", "y", "-s", "s", "-u", "u", "-w", "1"},
         SET_PORT | SET_LOG | SET_ACCESS_LOG | SET_STATHOST | SET_USER | SET_MAX_LOAD},
        {{"-b", "::1", "-A", "::1", "-X", "::1", "-t", "443", "-r"},
         SET_LISTEN | SET_CLIENTS | SET_REFUSED | SET_TUNNEL_PORTS | SET_REUSE_PORT},
        {{"-p", "0"}, SET_PORT},
    };
    for (const Given& c : cases) {
        // The bits gather in a global, so each case must begin with none set. This also frees the
        // file name that the case before may have left.
        reset();
        std::vector<std::string> storage = {"quillmere"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& arg : storage)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Keeps the bad port message of the last case out of the test's output; its text is
        // checked elsewhere.
        StderrCapture quiet;
        EXPECT_EQ(parse_options(static_cast<int>(storage.size()), argv.data()), OPTIONS_RUN);
        EXPECT_EQ(options_given, c.bits) << ::testing::PrintToString(c.args);
        // The copies parsing made belong to the test.
        for (const char* value :
             {Config.logfile_name, Config.stathost, Config.user, Config.access_log_name}) {
            // Only copies made by the parser are freed, and the default constants are recognised
            // by their address.
            if (value != DEFAULT_LOGFILE && value != DEFAULT_STATHOST && value != DEFAULT_USER)
                free(const_cast<char*>(value));
        }
    }
    // Clears the strings freed in the last round and makes getopt start again for the next command
    // line.
    reset();
    std::vector<std::string> storage = {"quillmere", "-n", "-c", "q.conf"};
    std::vector<char*> argv = {storage[0].data(), storage[1].data(), storage[2].data(),
                               storage[3].data(), nullptr};
    EXPECT_EQ(parse_options(4, argv.data()), OPTIONS_RUN);
    EXPECT_STREQ(config_file_name, "q.conf");
    EXPECT_TRUE(check_config_only);
    // Overwrites the argument in place, so a stored pointer into it would now read ###### instead
    // of the name. The copy itself is freed by reset() in TearDown.
    storage[3].assign(storage[3].size(), '#');
    EXPECT_STREQ(config_file_name, "q.conf") << "a copy, not the argument";
}
