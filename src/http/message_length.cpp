// Message length and connection decisions.
#include "http/message_length.hpp"

MessageLength request_length(const MessageHead&) { return MessageLength{}; }
MessageLength response_length(const MessageHead&, std::string_view) { return MessageLength{}; }
const char* framing_fault_text(FramingFault) { return ""; }
bool connection_names(const MessageHead&, std::string_view) { return false; }
bool request_wants_keep_alive(const MessageHead&) { return false; }
bool client_keeps_connection(const MessageHead&, const MessageLength&, const MessageLength&) { return false; }
std::string_view client_connection_value(bool, const MessageHead&, uint8_t) { return "close"; }
bool is_upgrade_request(const MessageHead&) { return false; }
bool expects_continue(const MessageHead&) { return false; }
