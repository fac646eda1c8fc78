// The state of a client's exchange, and the one function that changes
// it.  Every state names what the client and its origin do when they are
// served, and the table in exchange_step.cpp says, for each state, which
// events may come and where each one leads; nothing else writes the state.
//
//   state            what happens now
//   READING_HEAD     the next request head is read
//   CHECKING         the head waits, unread, for its credentials check
//   CHECK_GRANTED    the check found them good: the same head goes on
//   CHECK_REFUSED    the check found them wrong: the same head gets the 407
//   REACHING_ORIGIN  the head is judged; its origin connection is sought
//   BODY_ANSWER_*    the request's body goes to the origin as it comes,
//   SENT_ANSWER_*    or the request has gone whole; and the answer's
//                    HEAD is awaited, its BODY framed, or it is RAW (not
//                    HTTP: every byte until the origin closes)
//   RAW              a tunnel or a switched protocol: bytes pass both ways
//   LINGER           the connection ends: what the client sends is dropped
#pragma once

#include <cstdint>

struct Exchange;

enum ExchangeState : uint8_t {
    EX_READING_HEAD = 0,
    EX_CHECKING,
    EX_CHECK_GRANTED,
    EX_CHECK_REFUSED,
    EX_REACHING_ORIGIN,
    EX_BODY_ANSWER_HEAD,
    EX_BODY_ANSWER_BODY,
    EX_BODY_ANSWER_RAW,
    EX_SENT_ANSWER_HEAD,
    EX_SENT_ANSWER_BODY,
    EX_SENT_ANSWER_RAW,
    EX_RAW,
    EX_LINGER,
    EX_STATE_COUNT
};

enum ExchangeEvent : uint8_t {
    EV_HEAD_PARKED = 0, // the gate started a check of the head's credentials
    EV_CHECK_GRANTED,   // the check came back: good
    EV_CHECK_REFUSED,   // the check came back: wrong
    EV_CHECK_TAKEN,     // the gate judged the head, with a check's result or without one
    EV_HEAD_ROUTED,     // the head passed: its origin is sought
    EV_PAIRED_BODY,     // an origin connection took the head; a body follows it
    EV_PAIRED_SENT,     // an origin connection took the head, the whole request
    EV_TUNNEL_OPENED,   // a CONNECT's origin is reached: bytes pass unchanged
    EV_BODY_SENT,       // the request's body has gone whole
    EV_FINAL_HEAD,      // the answer's final head has gone; its body is framed
    EV_NOT_HTTP,        // the origin answers with something that is not HTTP
    EV_SWITCHED,        // a 101, or a parent's 2xx to a CONNECT: bytes pass unchanged
    EV_SENT_AGAIN,      // a pooled origin closed unanswered: a fresh one is sought
    EV_NEXT_REQUEST,    // the answer is over and the connection stays open
    EV_CLOSING,         // the connection ends after what it has been sent
    EV_EVENT_COUNT
};

// Where event leads from state; EX_STATE_COUNT when it cannot come there.
ExchangeState exchange_next(ExchangeState state, ExchangeEvent event);

// Moves the exchange on by event.  An event its state cannot meet is a
// fault of the proxy: an assertion in a debug build; otherwise it is
// logged, the client and its origin are closed and false returned.
bool exchange_step(Exchange* ex, ExchangeEvent event);

// Names for the log and the tests.
const char* exchange_state_name(ExchangeState state);
const char* exchange_event_name(ExchangeEvent event);

// Where the origin's answer stands while a request is paired with it.
enum AnswerPhase : uint8_t {
    ANSWER_HEAD = 0, // reading the next head of the answer (a 1xx head included)
    ANSWER_BODY,     // the final head has gone; its body is framed
    ANSWER_RAW,      // an answer that is not HTTP, or a tunnel's bytes
};

inline bool state_reads_head(ExchangeState s)
{
    return s <= EX_CHECK_REFUSED;
}
inline bool state_sends_body(ExchangeState s)
{
    return s >= EX_BODY_ANSWER_HEAD && s <= EX_BODY_ANSWER_RAW;
}
inline bool state_request_whole(ExchangeState s)
{
    return s >= EX_SENT_ANSWER_HEAD && s <= EX_SENT_ANSWER_RAW;
}
// For a state paired with an origin (BODY_ANSWER_*, SENT_ANSWER_*, RAW).
inline AnswerPhase state_answer(ExchangeState s)
{
    if (s == EX_RAW)
        return ANSWER_RAW;
    int stage = (s - EX_BODY_ANSWER_HEAD) % 3;
    return stage == 0 ? ANSWER_HEAD : stage == 1 ? ANSWER_BODY : ANSWER_RAW;
}
