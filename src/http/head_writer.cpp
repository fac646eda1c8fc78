// Head writing.
#include "http/head_writer.hpp"

long write_request_head(const MessageHead&, const ParsedRequest&, std::string_view, char*, size_t) { return -1; }
long write_response_head(const MessageHead&, std::string_view, char*, size_t) { return -1; }
long append_request_head(ByteBuf&, const MessageHead&, const ParsedRequest&, std::string_view) { return -1; }
long append_response_head(ByteBuf&, const MessageHead&, std::string_view) { return -1; }
long url_authority(const ParsedRequest&, char*, size_t) { return -1; }
