// The chunk-cutting rule, kept apart from any socket.
#include "net/chunk.hpp"

#include <cstring>

size_t cut_chunk(const char* bytes, size_t len, int max, bool whole)
{
    if (max <= 1 || len == 0)
        return 0;
    size_t limit = static_cast<size_t>(max) - 1;
    size_t scan = len < limit ? len : limit;
    const void* lf = memchr(bytes, '\n', scan);
    if (lf != nullptr)
        return static_cast<size_t>(static_cast<const char*>(lf) - bytes) + 1;
    if (len >= limit)
        return limit;
    return whole ? len : 0;
}

size_t complete_span(const char* bytes, size_t len, int max, bool whole)
{
    if (max <= 1 || len == 0)
        return 0;
    if (whole)
        return len;
    // Every byte up to the last LF lies in a chunk that ends at an LF; past
    // it the chunks are cut every max - 1 bytes, and what is left over is
    // not yet a chunk.
    const void* lf = memrchr(bytes, '\n', len);
    size_t lines =
        lf == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(lf) - bytes) + 1;
    size_t limit = static_cast<size_t>(max) - 1;
    return lines + (len - lines) / limit * limit;
}
