// Head parsing.
#include "http/message_head.hpp"

HeadStatus parse_head(const char*, size_t, MessageSide, HeadScan&, MessageHead&)
{
    return HEAD_INCOMPLETE;
}

const HeadField* find_field(const MessageHead&, FieldId) { return nullptr; }

const char* head_fault_text(HeadFault) { return ""; }
