// The reuse rule.  Reads only its argument.
#include "http/reuse_rule.hpp"

bool answer_has_no_body(std::string_view method, int status)
{
    if (method == "HEAD")
        return status != 101;
    return (status >= 100 && status < 200 && status != 101) || status == 204 || status == 304;
}

bool origin_reusable(const ReuseFacts& facts)
{
    if (facts.end != ANSWER_COMPLETE || !facts.request_whole)
        return false;
    // Either side may close after an answer it said close with; an upgrade
    // request leaves the connection to the new protocol if it is taken up.
    if (facts.request_close || facts.request_upgrade || facts.answer_close)
        return false;
    if (!facts.answer_http11 && !facts.answer_keep_alive)
        return false;
    if (facts.status == 101)
        return false;
    if (answer_has_no_body(facts.method, facts.status))
        return true;
    return facts.framing == REUSE_NO_BODY || facts.framing == REUSE_LENGTH ||
           facts.framing == REUSE_CHUNKED;
}
