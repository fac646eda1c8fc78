// Placeholder rule: Connection: close before the request head's end.
#include "http/head_rule.hpp"

namespace {
enum : uint8_t { PHASE_HEAD = 0, PHASE_DONE = 1 };
}

HeadRule head_rule_start(HeadSide side, bool at_line_start)
{
    HeadRule rule = {};
    rule.side = side;
    rule.phase = side == HEAD_RESPONSE ? PHASE_DONE : PHASE_HEAD;
    rule.line_start = at_line_start;
    return rule;
}

ChunkFate head_rule_judge(HeadRule& rule, const char* chunk, size_t n)
{
    if (rule.phase == PHASE_DONE || n == 0)
        return FATE_SEND;
    bool empty_line = (n == 1 && chunk[0] == '\n') || (n == 2 && chunk[0] == '\r' && chunk[1] == '\n');
    if (rule.line_start && empty_line) {
        rule.phase = PHASE_DONE;
        return FATE_CLOSE_FIRST;
    }
    rule.line_start = chunk[n - 1] == '\n';
    return FATE_SEND;
}

void head_rule_look(HeadRule&, const char*, size_t) {}

bool head_rule_done(const HeadRule& rule)
{
    return rule.phase == PHASE_DONE;
}
