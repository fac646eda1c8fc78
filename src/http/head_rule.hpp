// The head rule: what the relay changes in the heads it passes, so that an
// origin connection carries one request and both ends know it will close.
//
// Request side (client to origin): header lines named Connection,
// Keep-Alive or Proxy-Connection are left out with their continuation
// lines, and "Connection: close" goes out just before the empty line.  A
// Connection line that names the token "upgrade" is sent as it is, and then
// nothing is added to that head.
//
// Response side (origin to client), only for an answer that begins with
// "HTTP/": 1xx heads other than 101 pass unchanged and the next head is
// judged the same way; a 101 head and all after it pass unchanged; the
// final head loses the same three kinds of lines and gets
// "Connection: close" just before its empty line.
//
// Pure: it sees chunks as the relay cuts them (through an LF, at most 1459
// bytes) and answers what to do with each; no sockets, no records.  A chunk
// begins a line when the one before it ended in LF; the empty line is the
// first chunk that begins a line and is exactly CR LF or LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum HeadSide : uint8_t { HEAD_REQUEST = 0, HEAD_RESPONSE = 1 };

// Where a stream stands in its heads.  A rule that is all zeros is over:
// a record whose rule was never started passes its bytes unread.
enum HeadPhase : uint8_t {
    PHASE_DONE = 0,      // the head is over: every further byte passes unread
    PHASE_UNDECIDED = 1, // response: not yet known whether the answer is HTTP
    PHASE_STATUS = 2,    // response: the next chunk is a status line
    PHASE_INTERIM = 3,   // response: inside a 1xx head, passed unchanged
    PHASE_FIELDS = 4,    // inside the request head or the final response head
};

struct HeadRule {          // at most 8 bytes: it is stored in the connection record
    uint8_t side;          // HeadSide
    uint8_t phase;         // HeadPhase
    uint8_t line_start;    // the last chunk ended in LF
    uint8_t dropping;      // inside a dropped header line and its continuation lines
    uint8_t upgrade;       // request: a Connection line that names upgrade was sent; nothing is added
    uint8_t spare;
    uint16_t status;       // response: status code of the final (or 101) head, 0 until known
                           // and when its status line cannot be read
};
static_assert(sizeof(HeadRule) <= 8, "HeadRule lives in every connection record");

// The line that goes out just before the empty line of a head.
inline constexpr char HEAD_CONNECTION_CLOSE[] = "Connection: close\r\n";

// The rule for a new stream.  The request side starts just after the
// request line (at_line_start: the request line ended in LF); the response
// side at the origin's first byte.
HeadRule head_rule_start(HeadSide side, bool at_line_start);

enum ChunkFate : uint8_t {
    FATE_SEND,        // send the chunk as it is
    FATE_DROP,        // leave it out (it is still counted by the caller)
    FATE_CLOSE_FIRST, // the empty line that ends the head: send HEAD_CONNECTION_CLOSE, then the chunk
};

// Judges the next complete chunk (n > 0, as cut_chunk cuts it with the
// relay's limit) and advances the rule past it.  FATE_SEND once the head
// is over.
ChunkFate head_rule_judge(HeadRule& rule, const char* chunk, size_t n);

// Response side before anything is judged: decides from the bytes buffered
// so far, as early as they allow, whether the answer is HTTP (begins with
// "HTTP/").  One that is not is over at once, so it passes from its first
// byte and is never held back for a complete line.  No effect otherwise,
// and none while the bytes are still a proper prefix of "HTTP/".
void head_rule_look(HeadRule& rule, const char* bytes, size_t len);

// Whether a chunk is an empty line (CR LF or LF alone); one that begins a
// line ends a head.
bool is_empty_line(std::string_view chunk);

// Whether the head is over: every further byte passes unread, and chunks
// may be cut where the socket paused.
bool head_rule_done(const HeadRule& rule);
