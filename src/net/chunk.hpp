// The chunk: the unit in which the proxy reads from every socket.
#pragma once

#include <cstddef>

// Returns the length of the chunk at the front of bytes[0, len) for the
// limit max: through the first LF among the first max - 1 bytes, else the
// first max - 1 bytes, else, when whole is set (the bytes end the stream, or
// an incomplete chunk may be taken), all len bytes.  0 means no complete
// chunk, and always when max is 1 or less.
size_t cut_chunk(const char* bytes, size_t len, int max, bool whole);

// The length of the longest prefix of bytes[0, len) made of whole chunks
// for the limit max: what cutting chunk after chunk with cut_chunk until
// none is left would take, found without cutting each one.
size_t complete_span(const char* bytes, size_t len, int max, bool whole);
