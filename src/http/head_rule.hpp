// The one-request rule on the request and response heads.  Pure.
#pragma once

#include <cstddef>
#include <cstdint>

enum HeadSide : uint8_t { HEAD_REQUEST = 0, HEAD_RESPONSE = 1 };

struct HeadRule {
    uint8_t side;       // HeadSide
    uint8_t phase;      // where the stream stands
    uint8_t line_start; // the last chunk ended in LF
    uint8_t dropping;   // inside a dropped header line and its continuation lines
    uint8_t upgrade;    // request: a Connection line that names upgrade was sent
    uint8_t spare;
    uint16_t status;    // response: status code of the final head, 0 until known
};

// The rule for a new stream.  The request side starts just after the
// request line (at_line_start: the line ended in LF); the response side at
// the origin's first byte.
HeadRule head_rule_start(HeadSide side, bool at_line_start);

enum ChunkFate : uint8_t {
    FATE_SEND,        // send the chunk as it is
    FATE_DROP,        // leave it out
    FATE_CLOSE_FIRST, // the empty line that ends the head: "Connection: close" goes first
};

// Judges the next complete chunk while the head lasts.
ChunkFate head_rule_judge(HeadRule& rule, const char* chunk, size_t n);

// Response side before anything is judged: decides from the first bytes
// whether the answer is HTTP at all.
void head_rule_look(HeadRule& rule, const char* bytes, size_t len);

// Whether the head is over: every further byte passes unread.
bool head_rule_done(const HeadRule& rule);
