// The message of the page an origin failure gets, and the status: the
// host escaped and cut, IPv6 literals in brackets, 504 only for bounds;
// and the answer itself: the page, the notes, the counters, the log line.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "http/origin_failure.hpp"
#include "log/log.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"
#include "support/capture.hpp"
#include "support/page_text.hpp"
#include "support/records.hpp"
#include "support/sockets.hpp"

namespace {

std::string message(FailureStage stage, const char* host, int port, FailureCause cause)
{
    std::array<char, 2048> buf;
    size_t len = format_failure_message(buf.data(), buf.size(), stage, host, port, cause);
    // The return value is the length of what was written, without the NUL, so it has to agree with
    // where the string ends.
    EXPECT_EQ(len, std::string(buf.data()).size());
    return std::string(buf.data(), len);
}

} // namespace

TEST(FailureMessage, MessagesNameHostPortAndCause)
{
    struct Case {
        const char* name;
        FailureStage stage;
        const char* host;
        int port;
        FailureCause cause;
        std::string expected;
    };
    const std::string long_host(300, 'a');
    // The stage picks the opening words and the cause the closing ones. An IPv6 address gets
    // brackets, or its colons would run into the port's. A long host is cut without a mark, and
    // the port and cause still follow.
    const std::vector<Case> cases = {
        {"refused", FAILED_TO_CONNECT, "a.test", 8004, CAUSE_REFUSED,
         "Unable to connect to a.test:8004: connection refused!"},
        {"no such name", FAILED_TO_CONNECT, "nx.test", 80, CAUSE_NO_SUCH_NAME,
         "Unable to connect to nx.test:80: no such name!"},
        {"IPv6 literal", FAILED_TO_CONNECT, "::1", 81, CAUSE_TIMED_OUT,
         "Unable to connect to [::1]:81: timed out!"},
        {"closed before answering", FAILED_TO_ANSWER, "a.test", 8004, CAUSE_CLOSED,
         "No answer from a.test:8004: connection closed!"},
        {"markup is escaped", FAILED_TO_CONNECT, "<b>&\"'x", 80, CAUSE_NO_SUCH_NAME,
         "Unable to connect to &lt;b&gt;&amp;&quot;&#39;x:80: no such name!"},
        {"a long name is cut", FAILED_TO_CONNECT, long_host.c_str(), 80, CAUSE_BAD_NAME,
         "Unable to connect to " + long_host.substr(0, FAILURE_HOST_SHOWN) + ":80: bad name!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message(c.stage, c.host, c.port, c.cause), c.expected);
    }
}

TEST(FailureMessage, ParentMessagesNameTheParentAndTheCause)
{
    std::array<char, FAILURE_MESSAGE_MAX> buf;
    const std::string long_label = std::string(253, 'p') + ":3128";
    // A label comes with its port and any brackets already in it, so it is only escaped; the cause
    // comes as words, not as a FailureCause. The long label, 253 + 5 = 258 characters, is expected
    // whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"proxy.corp.example:3128",
         "Unable to reach parent proxy.corp.example:3128: connection refused!"},
        {"[::1]:3128", "Unable to reach parent [::1]:3128: connection refused!"},
        {"<i>:1", "Unable to reach parent &lt;i&gt;:1: connection refused!"},
        {long_label, "Unable to reach parent " + long_label + ": connection refused!"},
    };
    for (const auto& [label, expected] : cases) {
        SCOPED_TRACE(label);
        size_t len = format_parent_failure_message(buf.data(), buf.size(), label.c_str(),
                                                   cause_words(CAUSE_REFUSED));
        EXPECT_EQ(std::string(buf.data(), len), expected);
    }
    // Cut to fit, never past the buffer.
    std::vector<char> small(12, 'X');
    // 12 bytes hold 11 characters and the NUL, and the return value is the cut length.
    EXPECT_EQ(format_parent_failure_message(small.data(), small.size(), "p:1", "x"), 11u);
    EXPECT_EQ(std::string(small.data()), "Unable to r");
}

TEST(FailureMessage, SmallBufferIsCutNeverOverrun)
{
    // Exactly the size: the sanitizer sees any byte past it.
    for (size_t size : {size_t{1}, size_t{10}, size_t{30}}) {
        SCOPED_TRACE(size);
        std::vector<char> buf(size, 'X');
        size_t len = format_failure_message(buf.data(), buf.size(), FAILED_TO_CONNECT, "<<<<<<", 80,
                                            CAUSE_REFUSED);
        // The length returned is that of the cut text, not of the full one as with snprintf. With
        // 30 bytes, 29 characters remain: the 21 of "Unable to connect to " and two whole "&lt;".
        EXPECT_EQ(len, size - 1);
        EXPECT_EQ(
            std::string(buf.data()),
            std::string("Unable to connect to &lt;&lt;&lt;&lt;&lt;&lt;:80: connection refused!")
                .substr(0, size - 1));
    }
}

TEST(FailureMessage, OnlyBoundsThatRanOutGet504)
{
    // Runs over the enum's range rather than a list, so a cause added before CAUSE_COUNT is tested
    // too and is expected to give 502 unless it is named in bound.
    for (int i = CAUSE_NONE + 1; i < CAUSE_COUNT; i++) {
        auto cause = static_cast<FailureCause>(i);
        SCOPED_TRACE(cause_label(cause));
        bool bound = cause == CAUSE_TIMED_OUT || cause == CAUSE_NAME_SERVER_SILENT;
        EXPECT_EQ(failure_status(cause), bound ? 504 : 502);
    }
}

namespace {

// Points log_file at a temporary file for the length of a test, so that the lines logged for a
// failure can be read back, and keeps what the last answer gave in status_ and sent_.
class FailureAnswer : public CoreStateTest {
protected:
    void SetUp() override
    {
        CoreStateTest::SetUp();
        failure_lines = RateLimit{}; // whatever earlier tests in this process logged
        log_ = tmpfile();
        ASSERT_NE(log_, nullptr);
        saved_log_ = log_file;
        log_file = log_;
    }
    void TearDown() override
    {
        // log_file gets its old stream back before the temporary one is closed, so it is not left
        // pointing at a closed stream.
        log_file = saved_log_;
        fclose(log_);
        CoreStateTest::TearDown();
    }

    // Notes the failure of host:port and returns the page its client is
    // sent: the error page of the status and message it gives.
    std::string answer(const std::string& host, int port, FailureStage stage, FailureCause cause,
                       int err = 0)
    {
        // note_origin_failure is given no size, so the buffer has to have FAILURE_MESSAGE_MAX
        // bytes.
        std::array<char, FAILURE_MESSAGE_MAX> message;
        // One call returns the status, writes the message, raises the counters and logs the line.
        // err is the errno behind the failure, or 0 where there is none.
        status_ = note_origin_failure(host.c_str(), port, stage, cause, err, message.data());
        std::string page = error_page(status_, message.data());
        sent_ = page.size();
        return page;
    }
    std::string log_text()
    {
        return read_stream(log_);
    }

    FILE* log_ = nullptr;
    FILE* saved_log_ = nullptr;
    int status_ = 0;
    unsigned long sent_ = 0;
};

} // namespace

TEST_F(FailureAnswer, PageNotesCountersAndOneLogLine)
{
    std::string page = answer("a.test", 8004, FAILED_TO_CONNECT, CAUSE_REFUSED, ECONNREFUSED);
    EXPECT_EQ(page, error_page(502, "Unable to connect to a.test:8004: connection refused!"));
    EXPECT_EQ(status_, 502);
    EXPECT_EQ(sent_, page.size());
    EXPECT_EQ(Stats.origin_failures[CAUSE_REFUSED], 1u);
    // A failed connect raises two counters, the one of its cause and bad_connections; the missing
    // answer below raises only its cause's.
    EXPECT_EQ(Stats.bad_connections, 1u);

    page = answer("a.test", 8004, FAILED_TO_ANSWER, CAUSE_CLOSED);
    EXPECT_EQ(page, error_page(502, "No answer from a.test:8004: connection closed!"));
    EXPECT_EQ(Stats.origin_failures[CAUSE_CLOSED], 1u);
    EXPECT_EQ(Stats.bad_connections, 1u) << "an origin that was reached is no bad connection";

    page = answer("::1", 81, FAILED_TO_CONNECT, CAUSE_TIMED_OUT, ETIMEDOUT);
    EXPECT_EQ(page, error_page(504, "Unable to connect to [::1]:81: timed out!"));
    EXPECT_EQ(status_, 504);

    // A cause with no words of its own is logged with the system's.
    answer("b.test", 80, FAILED_TO_CONNECT, CAUSE_CONNECT_FAILED, EAFNOSUPPORT);

    // Read once, after four failures. Each pattern runs from the ": " before the words to the line
    // feed, so what comes earlier in the line is left open, but nothing may follow the cause.
    // ECONNREFUSED and ETIMEDOUT add no system text, since those causes have words of their own.
    std::string log = log_text();
    EXPECT_NE(log.find(": cannot connect to a.test:8004: connection refused\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(": no answer from a.test:8004: connection closed\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(": cannot connect to [::1]:81: timed out\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": cannot connect to b.test:80: connection failed (" +
                       std::string(strerror(EAFNOSUPPORT)) + ")\n"),
              std::string::npos)
        << log;
}

TEST_F(FailureAnswer, HostileHostIsEscapedOnThePageAndTamedInTheLog)
{
    // The longest host shown, every byte of it escaped: the message still
    // ends with the port and the cause.
    const std::string markup(400, '<');
    std::string page = answer(markup, 80, FAILED_TO_CONNECT, CAUSE_NO_SUCH_NAME);
    std::string shown;
    // The cut counts characters of the host before escaping, so FAILURE_HOST_SHOWN of the 400 are
    // left, and each takes four characters on the page.
    for (size_t i = 0; i < FAILURE_HOST_SHOWN; i++)
        shown += "&lt;";
    EXPECT_EQ(page, error_page(502, "Unable to connect to " + shown + ":80: no such name!"));

    // A CR or another control byte in a host cannot forge a log line.
    answer("evil\r\x01.test", 80, FAILED_TO_CONNECT, CAUSE_NO_SUCH_NAME);
    std::string log = log_text();
    // The log line is cut at the same length as the page, but has the plain "<", not the escaped
    // form.
    EXPECT_NE(log.find(": cannot connect to " + std::string(FAILURE_HOST_SHOWN, '<') +
                       ":80: no such name\n"),
              std::string::npos)
        << log;
    // The CR and the \x01 each become one question mark, so the host keeps its length.
    EXPECT_NE(log.find(": cannot connect to evil??.test:80: no such name\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
}
