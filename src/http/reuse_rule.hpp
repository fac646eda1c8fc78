// Whether an origin connection may go idle into the pool once an answer
// is over, as a function of what the request and the answer said and of
// how the answer ended.  Pure: no sockets, no records.
//
// A connection is kept only when both sides left it open (an HTTP/1.1
// answer without close, an HTTP/1.0 one only with keep-alive; a request
// sent without close: the client's own Connection field is its hop's, and
// the request's version plays no part, since an HTTP/1.0 request goes to
// the origin asking for keep-alive), the request went out whole, and the answer ended
// exactly where its framing said: a length, chunked coding, or no body
// (HEAD, 1xx, 204, 304 carry none, whatever their head says).  A body that
// runs until the origin closes, a tunnel, a switch of protocols, an answer
// cut off inside its body and one followed by bytes it did not announce
// leave nothing fit for a next request.
#pragma once

#include <cstdint>
#include <string_view>

// How the answer's body was framed.
enum ReuseFraming : uint8_t {
    REUSE_NO_BODY = 0, // the head is the whole answer
    REUSE_LENGTH,      // a Content-Length
    REUSE_CHUNKED,     // chunked coding
    REUSE_UNTIL_CLOSE, // the body runs until the origin closes
    REUSE_TUNNEL,      // a 2xx to CONNECT
    REUSE_SWITCH,      // 101 Switching Protocols
};

// How the answer ended.
enum AnswerEnd : uint8_t {
    ANSWER_COMPLETE = 0, // at the end its framing gave, and nothing after it
    ANSWER_CUT_OFF,      // the origin closed, or the framing broke, before the end
    ANSWER_EXCESS,       // bytes came after the end
};

struct ReuseFacts {
    std::string_view method; // the request's, as received
    bool request_close;      // the request as sent to the origin named close
    bool request_upgrade;    // the request asks to switch protocols
    bool request_whole;      // every byte of the request reached the origin
    bool answer_http11;      // the status line says HTTP/1.1
    int status;              // the final answer's status
    bool answer_close;       // the answer's Connection names close
    bool answer_keep_alive;  // the answer's Connection names keep-alive
    ReuseFraming framing;
    AnswerEnd end;
};

// Whether the origin connection may go idle into the pool.
bool origin_reusable(const ReuseFacts& facts);

// Whether an answer with this status, to a request with this method, has
// no body whatever its head says: HEAD, 1xx other than 101, 204, 304.
bool answer_has_no_body(std::string_view method, int status);
