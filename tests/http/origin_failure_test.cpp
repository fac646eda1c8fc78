// The message of the page an origin failure gets, and the status: the
// host escaped and cut, IPv6 literals in brackets, 504 only for bounds.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "http/origin_failure.hpp"

namespace {

std::string message(FailureStage stage, const char* host, int port, FailureCause cause)
{
    std::array<char, 2048> buf;
    size_t len = format_failure_message(buf.data(), buf.size(), stage, host, port, cause);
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

TEST(FailureMessage, SmallBufferIsCutNeverOverrun)
{
    // Exactly the size: the sanitizer sees any byte past it.
    for (size_t size : {size_t{1}, size_t{10}, size_t{30}}) {
        SCOPED_TRACE(size);
        std::vector<char> buf(size, 'X');
        size_t len = format_failure_message(buf.data(), buf.size(), FAILED_TO_CONNECT, "<<<<<<", 80,
                                            CAUSE_REFUSED);
        EXPECT_EQ(len, size - 1);
        EXPECT_EQ(std::string(buf.data()),
                  std::string("Unable to connect to &lt;&lt;&lt;&lt;&lt;&lt;:80: connection refused!")
                      .substr(0, size - 1));
    }
}

TEST(FailureMessage, OnlyBoundsThatRanOutGet504)
{
    for (int i = CAUSE_NONE + 1; i < CAUSE_COUNT; i++) {
        auto cause = static_cast<FailureCause>(i);
        SCOPED_TRACE(cause_label(cause));
        bool bound = cause == CAUSE_TIMED_OUT || cause == CAUSE_NAME_SERVER_SILENT;
        EXPECT_EQ(failure_status(cause), bound ? 504 : 502);
    }
}
