// ByteBuf: the bytes survive every growth, consume and shrink, and the
// block is released as soon as nothing is left.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "conn/buffer.hpp"

namespace {

std::string contents(const ByteBuf& buf)
{
    if (buf_empty(buf))
        return "";
    return std::string(buf_bytes(buf), buf_size(buf));
}

// A text in which a copy that lands a few bytes off shows.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + i % 23);
    return s;
}

void expect_released(const ByteBuf& buf)
{
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.len, 0u);
    EXPECT_EQ(buf.start, 0u);
    EXPECT_EQ(buf.cap, 0u);
    EXPECT_TRUE(buf_empty(buf));
}

} // namespace

TEST(ByteBuf, StartsEmptyWithoutABlock)
{
    ByteBuf buf = {};
    buf_append(buf, "x", 0);
    expect_released(buf);
    buf_consume(buf, 5);
    expect_released(buf);
    buf_shrink(buf);
    expect_released(buf);
}

TEST(ByteBuf, AppendAndConsumeKeepTheBytes)
{
    ByteBuf buf = {};
    std::string expected;
    // Pieces of growing size cross several block sizes; a partial consume
    // between them leaves an offset that growth has to carry along.
    for (size_t n : {5u, 60u, 1u, 200u, 3000u, 17u}) {
        std::string piece = pattern(n + expected.size()).substr(expected.size());
        buf_append(buf, piece.data(), piece.size());
        expected += piece;
        ASSERT_EQ(contents(buf), expected);
        ASSERT_LE(buf.start + buf.len, buf.cap);
        size_t drop = expected.size() / 3;
        buf_consume(buf, drop);
        expected.erase(0, drop);
        ASSERT_EQ(contents(buf), expected);
    }
    buf_consume(buf, expected.size());
    expect_released(buf);
}

TEST(ByteBuf, ConsumingMoreThanHeldReleases)
{
    ByteBuf buf = {};
    buf_append(buf, "hello", 5);
    buf_consume(buf, 99);
    expect_released(buf);
}

TEST(ByteBuf, ReserveAndCommit)
{
    ByteBuf buf = {};
    buf_append(buf, "head:", 5);
    buf_consume(buf, 2);
    char* room = buf_reserve(buf, 1000);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(contents(buf), "ad:") << "reserve must not disturb the held bytes";
    memset(room, 'z', 1000); // all of the room is writable
    buf_commit(buf, 4);
    EXPECT_EQ(contents(buf), "ad:zzzz");
    EXPECT_LE(buf.start + buf.len, buf.cap);

    // A reserve that is not used: nothing is added, and settling releases.
    ByteBuf idle = {};
    ASSERT_NE(buf_reserve(idle, 4096), nullptr);
    buf_commit(idle, 0);
    EXPECT_TRUE(buf_empty(idle));
    buf_shrink(idle);
    expect_released(idle);

    buf_release(buf);
    expect_released(buf);
}

TEST(ByteBuf, ShrinkGivesBackALargeBlock)
{
    ByteBuf buf = {};
    std::string big = pattern(100000);
    buf_append(buf, big.data(), big.size());
    uint32_t large = buf.cap;
    buf_consume(buf, big.size() - 10);
    buf_shrink(buf);
    EXPECT_EQ(contents(buf), big.substr(big.size() - 10));
    EXPECT_LT(buf.cap, large / 2);
    EXPECT_LE(buf.start + buf.len, buf.cap);

    // Appending after the shrink still works on the smaller block.
    buf_append(buf, "tail", 4);
    EXPECT_EQ(contents(buf), big.substr(big.size() - 10) + "tail");
    buf_consume(buf, 14);
    expect_released(buf);
}

TEST(ByteBuf, ShrinkKeepsBytesOfAFittingBlock)
{
    ByteBuf buf = {};
    buf_append(buf, "abcdefgh", 8);
    buf_shrink(buf);
    EXPECT_EQ(contents(buf), "abcdefgh");
    buf_consume(buf, 8);
    expect_released(buf);
}
