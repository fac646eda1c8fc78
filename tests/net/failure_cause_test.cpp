// The causes of origin failures: errno values and c-ares statuses to
// causes, and causes to the words, labels and timeouts the pages, the log
// and the metrics use.
#include <gtest/gtest.h>

#include <ares.h>
#include <cerrno>
#include <set>
#include <string>

#include "net/failure_cause.hpp"

// The wording, label and timeout flag are read from the cause, not from the errno, so errno values
// that share a cause agree in all three. ENETUNREACH and ENETDOWN, for example, both come out as
// "network unreachable" and network_unreachable.
TEST(FailureCause, ConnectErrorsInWords)
{
    struct Case {
        int err;
        const char* words;
        const char* label;
        bool timeout;
    };
    // ETIMEDOUT is the single row that counts as a timeout. EAFNOSUPPORT and 0 check the fallback:
    // an errno with no cause of its own, or none set, still reads as a failed connect.
    const Case cases[] = {
        {ECONNREFUSED, "connection refused", "refused", false},
        {ETIMEDOUT, "timed out", "timed_out", true},
        {ENETUNREACH, "network unreachable", "network_unreachable", false},
        {ENETDOWN, "network unreachable", "network_unreachable", false},
        {EHOSTUNREACH, "host unreachable", "host_unreachable", false},
        {EHOSTDOWN, "host unreachable", "host_unreachable", false},
        {ECONNRESET, "connection reset", "reset", false},
        {EACCES, "connection not permitted", "not_permitted", false},
        {EPERM, "connection not permitted", "not_permitted", false},
        {EADDRNOTAVAIL, "no local address available", "no_local_address", false},
        {EAFNOSUPPORT, "connection failed", "connect_failed", false},
        {0, "connection failed", "connect_failed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        FailureCause cause = cause_of_errno(c.err);
        EXPECT_STREQ(cause_words(cause), c.words);
        EXPECT_STREQ(cause_label(cause), c.label);
        EXPECT_EQ(cause_is_timeout(cause), c.timeout);
    }
}

// c-ares statuses need a mapping of their own because their numbers overlap errno: 1 is
// ARES_ENODATA here but EPERM to cause_of_errno. Passing a status to the wrong function would give
// a plausible but false cause.
TEST(FailureCause, LookupStatusesInWords)
{
    struct Case {
        int status;
        const char* words;
        bool timeout;
    };
    // ARES_SUCCESS is here for a lookup that succeeds without yielding an address, which reads
    // like ARES_ENODATA. ARES_ECONNREFUSED concerns the name server, so its words differ from
    // those for a refused origin.
    const Case cases[] = {
        {ARES_ENOTFOUND, "no such name", false},
        {ARES_ENODATA, "no address for the name", false},
        {ARES_SUCCESS, "no address for the name", false},
        {ARES_ETIMEOUT, "name server did not answer", true},
        {ARES_ESERVFAIL, "name server failed", false},
        {ARES_EREFUSED, "name server failed", false},
        {ARES_EFORMERR, "name server failed", false},
        {ARES_ECONNREFUSED, "name server unreachable", false},
        {ARES_EBADNAME, "bad name", false},
        {ARES_ENOMEM, "lookup failed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FailureCause cause = cause_of_ares_status(c.status);
        EXPECT_STREQ(cause_words(cause), c.words);
        EXPECT_EQ(cause_is_timeout(cause), c.timeout);
    }
}

TEST(FailureCause, EveryCauseHasWordsAndALabelOfItsOwn)
{
    std::set<std::string> words, labels;
    // The loop walks the enum by number, so a cause added between CAUSE_NONE and CAUSE_COUNT is
    // checked here without a new row.
    for (int i = CAUSE_NONE + 1; i < CAUSE_COUNT; i++) {
        auto cause = static_cast<FailureCause>(i);
        SCOPED_TRACE(i);
        std::string label = cause_label(cause);
        EXPECT_FALSE(label.empty());
        // A label is a Prometheus label value read in queries: lower case
        // and underscores only.
        EXPECT_EQ(label.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos)
            << label;
        // insert reports false in second when the value is already in the set, which is how a
        // repeat is found.
        EXPECT_TRUE(labels.insert(label).second) << "label used twice: " << label;
        EXPECT_TRUE(words.insert(cause_words(cause)).second)
            << "words used twice: " << cause_words(cause);
    }
    // None of the errno values and statuses in the tables above lead to this cause, so its words
    // are checked directly.
    EXPECT_STREQ(cause_words(CAUSE_CLOSED), "connection closed");
    // Out of range never reads past the table.
    EXPECT_STREQ(cause_label(CAUSE_COUNT), "none");
}
