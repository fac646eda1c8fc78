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
