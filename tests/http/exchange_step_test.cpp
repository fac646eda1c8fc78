// The exchange's step table: every step a request can take leads where
// the table says, a connection may end from any state, and an event its
// state cannot meet is refused: an assertion in a debug build, a logged
// close otherwise.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "http/exchange.hpp"
#include "http/exchange_step.hpp"
#include "http/roles.hpp"
#include "support/records.hpp"

namespace {

struct Expected {
    ExchangeState from;
    ExchangeEvent event;
    ExchangeState to;
};

// The steps the handlers take, as the paths of a request show them.
const std::vector<Expected> STEPS = {
    // The credentials gate.
    {EX_READING_HEAD, EV_HEAD_PARKED, EX_CHECKING},
    {EX_CHECKING, EV_CHECK_GRANTED, EX_CHECK_GRANTED},
    {EX_CHECKING, EV_CHECK_REFUSED, EX_CHECK_REFUSED},
    {EX_CHECK_GRANTED, EV_CHECK_TAKEN, EX_READING_HEAD},
    {EX_CHECK_REFUSED, EV_CHECK_TAKEN, EX_READING_HEAD},
    {EX_READING_HEAD, EV_CHECK_TAKEN, EX_READING_HEAD},
    // The head judged: a page on a kept connection, or an origin.
    {EX_READING_HEAD, EV_NEXT_REQUEST, EX_READING_HEAD},
    {EX_READING_HEAD, EV_HEAD_ROUTED, EX_REACHING_ORIGIN},
    {EX_REACHING_ORIGIN, EV_NEXT_REQUEST, EX_READING_HEAD},
    {EX_REACHING_ORIGIN, EV_PAIRED_BODY, EX_BODY_ANSWER_HEAD},
    {EX_REACHING_ORIGIN, EV_PAIRED_SENT, EX_SENT_ANSWER_HEAD},
    {EX_REACHING_ORIGIN, EV_TUNNEL_OPENED, EX_RAW},
    // The request's body and the answer, in either order.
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
    // An answer without a body ends with its head.
    {EX_SENT_ANSWER_HEAD, EV_NEXT_REQUEST, EX_READING_HEAD},
    {EX_SENT_ANSWER_BODY, EV_NEXT_REQUEST, EX_READING_HEAD},
};

class ExchangeStep : public CoreStateTest {
protected:
    Exchange* begin()
    {
        Conn* client = add(CLIENT);
        admit_client(client);
        return exchange_of(client);
    }
};

} // namespace

TEST(ExchangeTable, EveryStepLeadsWhereTheTableSays)
{
    std::set<std::pair<int, int>> listed;
    for (const Expected& e : STEPS) {
        SCOPED_TRACE(std::string(exchange_state_name(e.from)) + " + " +
                     exchange_event_name(e.event));
        EXPECT_EQ(exchange_next(e.from, e.event), e.to)
            << "went to " << exchange_state_name(exchange_next(e.from, e.event));
        listed.insert({e.from, e.event});
    }
    for (int s = 0; s < EX_STATE_COUNT; s++) {
        auto state = static_cast<ExchangeState>(s);
        EXPECT_EQ(exchange_next(state, EV_CLOSING), EX_LINGER) << exchange_state_name(state);
        for (int e = 0; e < EV_EVENT_COUNT; e++) {
            auto event = static_cast<ExchangeEvent>(e);
            if (event == EV_CLOSING || listed.count({s, e}) != 0)
                continue;
            EXPECT_EQ(exchange_next(state, event), EX_STATE_COUNT)
                << exchange_state_name(state) << " + " << exchange_event_name(event)
                << " is no step a request takes";
        }
    }
    EXPECT_EQ(exchange_next(EX_STATE_COUNT, EV_CLOSING), EX_STATE_COUNT);
}

TEST_F(ExchangeStep, PathsOfARequest)
{
    struct Path {
        const char* name;
        std::vector<ExchangeEvent> events;
        ExchangeState end;
    };
    const Path paths[] = {
        {"kept GET",
         {EV_HEAD_ROUTED, EV_PAIRED_SENT, EV_FINAL_HEAD, EV_NEXT_REQUEST},
         EX_READING_HEAD},
        {"upload answered early",
         {EV_HEAD_ROUTED, EV_PAIRED_BODY, EV_FINAL_HEAD, EV_BODY_SENT, EV_NEXT_REQUEST},
         EX_READING_HEAD},
        {"checked, then a tunnel",
         {EV_HEAD_PARKED, EV_CHECK_GRANTED, EV_CHECK_TAKEN, EV_HEAD_ROUTED, EV_TUNNEL_OPENED,
          EV_CLOSING},
         EX_LINGER},
        {"sent again on a fresh connection",
         {EV_HEAD_ROUTED, EV_PAIRED_SENT, EV_SENT_AGAIN, EV_PAIRED_SENT, EV_NOT_HTTP, EV_CLOSING},
         EX_LINGER},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        Exchange* ex = begin();
        EXPECT_EQ(ex->state, EX_READING_HEAD);
        for (ExchangeEvent e : p.events)
            EXPECT_TRUE(exchange_step(ex, e)) << exchange_event_name(e);
        EXPECT_EQ(ex->state, p.end) << exchange_state_name(ex->state);
    }
}

TEST_F(ExchangeStep, AnEventTheStateCannotMeetIsRefused)
{
    Exchange* ex = begin();
    Conn* client = ex->client;
    // In a debug build the assertion stops the process; otherwise the
    // connection ends, its client on its next turn.
    EXPECT_DEBUG_DEATH(
        {
            EXPECT_FALSE(exchange_step(ex, EV_BODY_SENT));
            EXPECT_EQ(ex->state, EX_LINGER);
            EXPECT_EQ(first_queued(), client);
        },
        "cannot meet");
}
