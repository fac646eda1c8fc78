// The chunk cutter on arbitrary bytes.  The first two input bytes give the
// limit (a signed 16-bit number, so limits of 1 or less come up too), the
// third the whole flag; the rest are the buffered bytes.
#include <cstring>
#include <vector>

#include "fuzz_target.hpp"
#include "net/chunk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    auto raw = static_cast<uint16_t>((data[0] << 8) | data[1]);
    int max = static_cast<int16_t>(raw);
    bool whole = (data[2] & 1) != 0;
    size_t len = size - 3;
    // Exactly len bytes on the heap, so a read past them is caught.
    std::vector<char> bytes(data + 3, data + size);
    const char* p = len > 0 ? bytes.data() : nullptr;

    // The span of whole chunks is what cutting one chunk after another takes.
    size_t pos = 0;
    for (size_t cut; pos < len && (cut = cut_chunk(p + pos, len - pos, max, whole)) > 0;)
        pos += cut;
    FUZZ_CHECK(complete_span(p, len, max, whole) == pos);

    size_t n = cut_chunk(p, len, max, whole);
    FUZZ_CHECK(n <= len);
    if (max <= 1 || len == 0) {
        FUZZ_CHECK(n == 0);
        return 0;
    }
    size_t limit = static_cast<size_t>(max) - 1;
    FUZZ_CHECK(n <= limit);
    // An LF may only end the chunk.
    if (n > 1)
        FUZZ_CHECK(memchr(p, '\n', n - 1) == nullptr);

    size_t scan = len < limit ? len : limit;
    const void* lf = memchr(p, '\n', scan);
    if (lf != nullptr)
        FUZZ_CHECK(n == static_cast<size_t>(static_cast<const char*>(lf) - p) + 1);
    else if (len >= limit)
        FUZZ_CHECK(n == limit);
    else
        FUZZ_CHECK(n == (whole ? len : 0));

    // The cut does not depend on the bytes beyond the scanned prefix.
    if (lf == nullptr && len > limit)
        FUZZ_CHECK(cut_chunk(p, limit, max, true) == limit);
    return 0;
}
