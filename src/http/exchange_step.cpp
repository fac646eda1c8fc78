// The exchange's steps: the one writer of Exchange.state.  An event that
// cannot come in the present state closes the connection: whatever
// follows would rest on a state the code never meant.
#include "http/exchange_step.hpp"

#include <array>
#include <cassert>

#include "conn/conn_list.hpp"
#include "http/exchange.hpp"
#include "http/roles.hpp"
#include "log/log.hpp"

namespace {

constexpr ExchangeState NO = EX_STATE_COUNT;

struct Step {
    ExchangeState from;
    ExchangeEvent event;
    ExchangeState to;
};

// Every step that can come.  A connection may end from any state.
constexpr Step STEPS[] = {
    {EX_READING_HEAD, EV_HEAD_PARKED, EX_CHECKING},
    {EX_READING_HEAD, EV_CHECK_TAKEN, EX_READING_HEAD},
    {EX_READING_HEAD, EV_HEAD_ROUTED, EX_REACHING_ORIGIN},
    {EX_READING_HEAD, EV_NEXT_REQUEST, EX_READING_HEAD},
    {EX_CHECKING, EV_CHECK_GRANTED, EX_CHECK_GRANTED},
    {EX_CHECKING, EV_CHECK_REFUSED, EX_CHECK_REFUSED},
    {EX_CHECK_GRANTED, EV_CHECK_TAKEN, EX_READING_HEAD},
    {EX_CHECK_REFUSED, EV_CHECK_TAKEN, EX_READING_HEAD},
    {EX_REACHING_ORIGIN, EV_PAIRED_BODY, EX_BODY_ANSWER_HEAD},
    {EX_REACHING_ORIGIN, EV_PAIRED_SENT, EX_SENT_ANSWER_HEAD},
    {EX_REACHING_ORIGIN, EV_TUNNEL_OPENED, EX_RAW},
    {EX_REACHING_ORIGIN, EV_NEXT_REQUEST, EX_READING_HEAD},
    {EX_BODY_ANSWER_HEAD, EV_BODY_SENT, EX_SENT_ANSWER_HEAD},
    {EX_BODY_ANSWER_HEAD, EV_FINAL_HEAD, EX_BODY_ANSWER_BODY},
    {EX_BODY_ANSWER_HEAD, EV_NOT_HTTP, EX_BODY_ANSWER_RAW},
    {EX_BODY_ANSWER_HEAD, EV_SWITCHED, EX_RAW},
    {EX_BODY_ANSWER_BODY, EV_BODY_SENT, EX_SENT_ANSWER_BODY},
    {EX_BODY_ANSWER_RAW, EV_BODY_SENT, EX_SENT_ANSWER_RAW},
    {EX_SENT_ANSWER_HEAD, EV_FINAL_HEAD, EX_SENT_ANSWER_BODY},
    {EX_SENT_ANSWER_HEAD, EV_NOT_HTTP, EX_SENT_ANSWER_RAW},
    {EX_SENT_ANSWER_HEAD, EV_SWITCHED, EX_RAW},
    {EX_SENT_ANSWER_HEAD, EV_SENT_AGAIN, EX_REACHING_ORIGIN},
    {EX_SENT_ANSWER_HEAD, EV_NEXT_REQUEST, EX_READING_HEAD},
    {EX_SENT_ANSWER_BODY, EV_NEXT_REQUEST, EX_READING_HEAD},
};

using Table = std::array<std::array<ExchangeState, EV_EVENT_COUNT>, EX_STATE_COUNT>;

constexpr Table make_table()
{
    Table table = {};
    for (auto& row : table) {
        row.fill(NO);
        row[EV_CLOSING] = EX_LINGER;
    }
    for (const Step& step : STEPS)
        table[step.from][step.event] = step.to;
    return table;
}

constexpr Table TABLE = make_table();

constexpr const char* STATE_NAMES[] = {
    "READING_HEAD",     "CHECKING",         "CHECK_GRANTED",    "CHECK_REFUSED",
    "REACHING_ORIGIN",  "BODY_ANSWER_HEAD", "BODY_ANSWER_BODY", "BODY_ANSWER_RAW",
    "SENT_ANSWER_HEAD", "SENT_ANSWER_BODY", "SENT_ANSWER_RAW",  "RAW",
    "LINGER",
};
static_assert(std::size(STATE_NAMES) == EX_STATE_COUNT);

constexpr const char* EVENT_NAMES[] = {
    "HEAD_PARKED", "CHECK_GRANTED", "CHECK_REFUSED", "CHECK_TAKEN",  "HEAD_ROUTED",
    "PAIRED_BODY", "PAIRED_SENT",   "TUNNEL_OPENED", "BODY_SENT",    "FINAL_HEAD",
    "NOT_HTTP",    "SWITCHED",      "SENT_AGAIN",    "NEXT_REQUEST", "CLOSING",
};
static_assert(std::size(EVENT_NAMES) == EV_EVENT_COUNT);

} // namespace

ExchangeState exchange_next(ExchangeState state, ExchangeEvent event)
{
    if (state >= EX_STATE_COUNT || event >= EV_EVENT_COUNT)
        return NO;
    return TABLE[state][event];
}

bool exchange_step(Exchange* ex, ExchangeEvent event)
{
    ExchangeState to = exchange_next(ex->state, event);
    if (to != NO) {
        ex->state = to;
        return true;
    }
    assert(!"an exchange met an event its state cannot meet");
    log_message(log_file, "internal error: exchange in %s met %s; its connection is closed",
                exchange_state_name(ex->state), exchange_event_name(event));
    // The exchange stays until the caller is done with it: the origin
    // closes now, the client on its next turn, dropping what it sends.
    if (ex->origin != nullptr)
        close_conn(ex->origin);
    ex->state = EX_LINGER;
    set_role(ex->client, &CLIENT_ROLE);
    queue_conn(ex->client);
    return false;
}

const char* exchange_state_name(ExchangeState state)
{
    return state < EX_STATE_COUNT ? STATE_NAMES[state] : "?";
}

const char* exchange_event_name(ExchangeEvent event)
{
    return event < EV_EVENT_COUNT ? EVENT_NAMES[event] : "?";
}
