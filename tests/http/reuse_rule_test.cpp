// The reuse rule: which ends of an exchange leave an origin connection fit
// for the next request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/reuse_rule.hpp"

namespace {

// One row: the facts of a finished exchange and whether origin_reusable must let its connection
// serve another request.
struct ReuseCase {
    const char* name;
    ReuseFacts facts;
    bool reusable;
};

// An HTTP/1.1 GET answered 200 with a Content-Length, complete: the
// baseline each row changes one or two facts of.
ReuseFacts plain()
{
    // Zeroed first, so the close, keep-alive and upgrade facts start out false and a row sets only
    // those it is about.
    ReuseFacts f = {};
    f.method = "GET";
    f.request_whole = true;
    f.answer_http11 = true;
    f.status = 200;
    f.framing = REUSE_LENGTH;
    f.end = ANSWER_COMPLETE;
    return f;
}

// Applies the change to a fresh baseline and returns it by value, so no row can carry over a fact
// set by another.
template <typename Change>
ReuseFacts with(Change change)
{
    ReuseFacts f = plain();
    change(f);
    return f;
}

const std::vector<ReuseCase>& reuse_cases()
{
    static const std::vector<ReuseCase> cases = {
        {"1.1 answer with a length", plain(), true},
        {"1.1 chunked answer", with([](ReuseFacts& f) { f.framing = REUSE_CHUNKED; }), true},
        {"1.1 answer with no body", with([](ReuseFacts& f) { f.framing = REUSE_NO_BODY; }), true},
        {"close-delimited 1.1 answer", with([](ReuseFacts& f) { f.framing = REUSE_UNTIL_CLOSE; }),
         false},
        {"close-delimited 1.0 answer with keep-alive", with([](ReuseFacts& f) {
             f.answer_http11 = false;
             f.answer_keep_alive = true;
             f.framing = REUSE_UNTIL_CLOSE;
         }),
         false},
        {"origin says close", with([](ReuseFacts& f) { f.answer_close = true; }), false},
        {"origin says close and keep-alive", with([](ReuseFacts& f) {
             f.answer_close = true;
             f.answer_keep_alive = true;
         }),
         false},
        {"request sent to the origin with close",
         with([](ReuseFacts& f) { f.request_close = true; }), false},
        {"1.0 answer without keep-alive", with([](ReuseFacts& f) { f.answer_http11 = false; }),
         false},
        {"1.0 answer with keep-alive", with([](ReuseFacts& f) {
             f.answer_http11 = false;
             f.answer_keep_alive = true;
         }),
         true},
        {"1.0 204 with keep-alive", with([](ReuseFacts& f) {
             f.answer_http11 = false;
             f.answer_keep_alive = true;
             f.status = 204;
             f.framing = REUSE_NO_BODY;
         }),
         true},
        {"1.0 request (sent with keep-alive) answered 1.1", plain(), true},
        {"HEAD answer announcing a length it does not send", with([](ReuseFacts& f) {
             f.method = "HEAD";
             f.framing = REUSE_NO_BODY;
         }),
         true},
        {"HEAD answer the framer saw as close-delimited", with([](ReuseFacts& f) {
             f.method = "HEAD";
             f.framing = REUSE_UNTIL_CLOSE;
         }),
         true},
        {"204", with([](ReuseFacts& f) {
             f.status = 204;
             f.framing = REUSE_NO_BODY;
         }),
         true},
        {"304 with a Content-Length", with([](ReuseFacts& f) { f.status = 304; }), true},
        {"1xx as the last head seen", with([](ReuseFacts& f) {
             f.status = 100;
             f.framing = REUSE_NO_BODY;
         }),
         true},
        {"101 switch", with([](ReuseFacts& f) {
             f.status = 101;
             f.framing = REUSE_SWITCH;
         }),
         false},
        {"101 to HEAD is still a switch", with([](ReuseFacts& f) {
             f.method = "HEAD";
             f.status = 101;
             f.framing = REUSE_SWITCH;
         }),
         false},
        {"upgrade request answered 200", with([](ReuseFacts& f) { f.request_upgrade = true; }),
         false},
        {"tunnel", with([](ReuseFacts& f) {
             f.method = "CONNECT";
             f.framing = REUSE_TUNNEL;
         }),
         false},
        {"body cut off", with([](ReuseFacts& f) { f.end = ANSWER_CUT_OFF; }), false},
        {"chunked body cut off", with([](ReuseFacts& f) {
             f.framing = REUSE_CHUNKED;
             f.end = ANSWER_CUT_OFF;
         }),
         false},
        {"bytes past the length", with([](ReuseFacts& f) { f.end = ANSWER_EXCESS; }), false},
        {"bytes past the last chunk", with([](ReuseFacts& f) {
             f.framing = REUSE_CHUNKED;
             f.end = ANSWER_EXCESS;
         }),
         false},
        {"bytes after a 204", with([](ReuseFacts& f) {
             f.status = 204;
             f.framing = REUSE_NO_BODY;
             f.end = ANSWER_EXCESS;
         }),
         false},
        {"answered before the request body went whole", with([](ReuseFacts& f) {
             f.method = "POST";
             f.request_whole = false;
         }),
         false},
        {"POST answered whole", with([](ReuseFacts& f) { f.method = "POST"; }), true},
    };
    return cases;
}

TEST(ReuseRule, EachEndOfAnExchange)
{
    for (const ReuseCase& c : reuse_cases()) {
        // Names the row in a failure message, since the two compared values are bare booleans.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(origin_reusable(c.facts), c.reusable);
    }
}

TEST(ReuseRule, AnswersWithoutABody)
{
    // The method counts as well as the status: 200 has no body for HEAD but may have one for GET.
    // 101 is no bodiless answer for either method, unlike 100 and 103, and 205 and 404 get no
    // exception.
    struct {
        const char* method;
        int status;
        bool none;
    } rows[] = {
        {"HEAD", 200, true}, {"HEAD", 404, true},  {"GET", 100, true},  {"GET", 103, true},
        {"GET", 101, false}, {"HEAD", 101, false}, {"GET", 204, true},  {"GET", 304, true},
        {"GET", 200, false}, {"POST", 205, false}, {"GET", 404, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.method + std::string(" ") + std::to_string(r.status));
        EXPECT_EQ(answer_has_no_body(r.method, r.status), r.none);
    }
}

} // namespace
