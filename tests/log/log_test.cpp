// The log writer: "<24-char ctime stamp>: <message>\n", flushed at once,
// standard error when the stream is null.
#include <cstdio>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>

#include "log/log.hpp"
#include "support/capture.hpp"
#include "support/process.hpp"

namespace {

// Weekday, month, day padded with a blank, hh:mm:ss, year; then ": ", the
// message and exactly one newline.
const std::regex LINE_RE("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
                         "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         "( [1-9]|[12][0-9]|3[01]) "
                         "([01][0-9]|2[0-3]):[0-5][0-9]:([0-5][0-9]|60) "
                         "[0-9]{4}: ([^\n]*)\n");

std::string stamp_of(time_t t)
{
    char text[32];
    ctime_r(&t, text);
    return std::string(text, 24);
}

// Checks one line: shape, message, and a stamp of a time between before and
// after (the clock may tick during the call).
void expect_line(const std::string& line, const std::string& message, time_t before, time_t after)
{
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, LINE_RE)) << "line: [" << line << "]";
    EXPECT_EQ(m[6].str(), message);
    std::string stamp = line.substr(0, 24);
    EXPECT_TRUE(stamp == stamp_of(before) || stamp == stamp_of(after))
        << "stamp [" << stamp << "] is not the local time of the call";
}

} // namespace

TEST(LogMessage, WritesStampMessageAndOneNewline)
{
    struct Case {
        const char* name;
        std::function<void(FILE*)> write;
        std::string message;
    };
    const Case cases[] = {
        {"plain", [](FILE* f) { log_message(f, "now accepting connections."); },
         "now accepting connections."},
        {"arguments expanded",
         [](FILE* f) { log_message(f, "unable to find user \"%s\"! (%d/%lu)", "bob", -3, 7ul); },
         "unable to find user \"bob\"! (-3/7)"},
        {"percent in an argument is literal", [](FILE* f) { log_message(f, "host %s", "a%sb%n"); },
         "host a%sb%n"},
        {"literal percent", [](FILE* f) { log_message(f, "100%% done"); }, "100% done"},
        {"empty message", [](FILE* f) { log_message(f, "%s", ""); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        time_t before = time(nullptr);
        c.write(f);
        time_t after = time(nullptr);
        std::string text = read_stream(f);
        fclose(f);
        ASSERT_EQ(text.size(), 24 + 2 + c.message.size() + 1) << text;
        expect_line(text, c.message, before, after);
    }
}

TEST(LogMessage, AppendsOneLinePerCall)
{
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    time_t before = time(nullptr);
    log_message(f, "first");
    log_message(f, "second %d", 2);
    time_t after = time(nullptr);
    std::string text = read_stream(f);
    fclose(f);
    size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    expect_line(text.substr(0, nl + 1), "first", before, after);
    expect_line(text.substr(nl + 1), "second 2", before, after);
}

TEST(LogMessage, NullStreamGoesToStandardError)
{
    std::string text;
    time_t before = 0, after = 0;
    {
        StderrCapture capture;
        before = time(nullptr);
        log_message(nullptr, "bad port on commandline, defaulting to %d", 8080);
        after = time(nullptr);
        text = capture.text();
    }
    expect_line(text, "bad port on commandline, defaulting to 8080", before, after);
}

TEST(LogMessage, FlushesEveryLine)
{
    // A fully buffered stream whose file is read through another descriptor
    // while the stream is still open: the line must already be there.
    std::string path = make_temp_dir() + "/flush.log";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(setvbuf(f, nullptr, _IOFBF, 1 << 16), 0);
    time_t before = time(nullptr);
    log_message(f, "shutting down.");
    time_t after = time(nullptr);
    std::string text = read_file(path);
    fclose(f);
    expect_line(text, "shutting down.", before, after);
}
