// The chunk rule on its own: where cut_chunk ends each chunk of a byte
// stream for a given limit.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net/chunk.hpp"

namespace {

struct CutCase {
    const char* name;
    std::string bytes;
    int max;
    bool whole; // the bytes end the stream
    std::vector<size_t> chunks;
    size_t left; // bytes no chunk took
};

// Cuts chunks off the front until none is complete.  Each cut sees exactly
// the bytes that are left, in a block of their own size, so a read past
// the end shows under the sanitizer.
std::vector<size_t> cut_all(const std::string& bytes, int max, bool whole, size_t* left)
{
    std::vector<size_t> chunks;
    size_t pos = 0;
    for (int guard = 0; guard < 100000; guard++) {
        std::vector<char> rest(bytes.begin() + static_cast<long>(pos), bytes.end());
        size_t n = cut_chunk(rest.data(), rest.size(), max, whole);
        if (n == 0)
            break;
        EXPECT_LE(n, rest.size());
        if (n > rest.size())
            break;
        chunks.push_back(n);
        pos += n;
    }
    *left = bytes.size() - pos;
    return chunks;
}

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

} // namespace

TEST(CutChunk, Table)
{
    using namespace std::string_literals;
    const std::vector<CutCase> cases = {
        {"line then rest at end of stream", "abc\ndef", 1460, true, {4, 3}, 0},
        {"line then incomplete rest", "abc\ndef", 1460, false, {4}, 3},
        {"3000 bytes then LF", repeat('x', 3000) + "\n", 1460, false, {1459, 1459, 83}, 0},
        {"request line of 8190 with LF", repeat('a', 8189) + "\n", 8191, false, {8190}, 0},
        {"request line of 8191 with LF", repeat('a', 8190) + "\n", 8191, false, {8190, 1}, 0},
        {"LF just past the limit", repeat('x', 1459) + "\n", 1460, false, {1459, 1}, 0},
        {"exactly the limit without LF", repeat('x', 1459), 1460, false, {1459}, 0},
        {"one short of the limit", repeat('x', 1458), 1460, false, {}, 1458},
        {"one short of the limit, end of stream", repeat('x', 1458), 1460, true, {1458}, 0},
        {"NUL bytes are bytes", "a\0b\0\n\0\0"s, 1460, true, {5, 2}, 0},
        {"NUL bytes, incomplete", "\0\0\0"s, 1460, false, {}, 3},
        {"CR is no line end", "ab\rcd\r\n", 1460, false, {7}, 0},
        {"empty lines", "\n\r\n\n", 1460, false, {1, 2, 1}, 0},
        {"incomplete", "abc", 1460, false, {}, 3},
        {"incomplete taken whole", "abc", 1460, true, {3}, 0},
        {"nothing", "", 1460, true, {}, 0},
        {"max 2 gives single bytes", "ab\n", 2, false, {1, 1, 1}, 0},
        {"max 1", "abc\n", 1, true, {}, 4},
        {"max 0", "abc\n", 0, true, {}, 4},
        {"max negative", "abc\n", -5, true, {}, 4},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t left = 0;
        EXPECT_EQ(cut_all(c.bytes, c.max, c.whole, &left), c.chunks);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(complete_span(c.bytes.data(), c.bytes.size(), c.max, c.whole),
                  c.bytes.size() - c.left);
    }
}

TEST(CompleteSpan, MatchesCuttingChunkAfterChunk)
{
    // Lines of every length around the limit, runs without LF longer than
    // several chunks, and LFs at the very start and end.
    std::mt19937 random(7);
    for (int round = 0; round < 300; round++) {
        std::string bytes;
        size_t size = random() % 8000;
        auto lf_odds = 1 + random() % 3000;
        for (size_t i = 0; i < size; i++)
            bytes += random() % lf_odds == 0 ? '\n' : 'x';
        for (int max : {2, 3, 80, 1460, 8191}) {
            for (bool whole : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "round " << round << " max " << max << " whole " << whole);
                size_t left = 0;
                cut_all(bytes, max, whole, &left);
                ASSERT_EQ(complete_span(bytes.data(), bytes.size(), max, whole),
                          bytes.size() - left);
            }
        }
    }
}

TEST(CutChunk, LooksOnlyAtTheFirstMaxMinusOneBytes)
{
    // An LF right behind the limit must not pull the cut past it, and one
    // among the first bytes wins over a later one.
    std::string bytes = repeat('x', 10) + "\n" + repeat('y', 5) + "\n";
    EXPECT_EQ(cut_chunk(bytes.data(), bytes.size(), 11, false), 10u);
    EXPECT_EQ(cut_chunk(bytes.data(), bytes.size(), 12, false), 11u);
    EXPECT_EQ(cut_chunk(bytes.data(), bytes.size(), 1460, false), 11u);
}
