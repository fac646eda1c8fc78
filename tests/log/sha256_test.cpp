// SHA-256 and HMAC-SHA-256 against the published test vectors, fed whole
// and piece by piece, and the constant-time comparison.
#include <gtest/gtest.h>

#include <string>

#include "log/sha256.hpp"

namespace {

std::string hex(const Sha256Digest& d)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

TEST(Sha256, KnownDigests)
{
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // The padding's edges: one block still holds it (55), it spills
        // into a second (63), the message fills a block exactly (64).
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(hex(sha256_digest(c.input.data(), c.input.size())), c.digest);
        // Pieces of every size up to a block and a half cross each boundary.
        Sha256State s;
        sha256_start(&s);
        size_t step = 1;
        for (size_t at = 0; at < c.input.size(); at += step, step = step % 97 + 1)
            sha256_add(&s, c.input.data() + at, std::min(step, c.input.size() - at));
        Sha256Digest pieces;
        sha256_finish(&s, &pieces);
        EXPECT_EQ(hex(pieces), c.digest);
    }
}

TEST(Sha256, HmacVectors)
{
    // RFC 4231 cases 1, 2 and 6 (a key longer than a block).
    std::string key1(20, '\x0b');
    EXPECT_EQ(hex(hmac_sha256(key1.data(), key1.size(), "Hi There", 8)),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex(hmac_sha256("Jefe", 4, "what do ya want for nothing?", 28)),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    std::string key6(131, '\xaa');
    std::string data6 = "Test Using Larger Than Block-Size Key - Hash Key First";
    EXPECT_EQ(hex(hmac_sha256(key6.data(), key6.size(), data6.data(), data6.size())),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Sha256, APreparedKeyServesManyMessages)
{
    // RFC 4231 cases 2 and 6 share no key, so each key is prepared once and
    // used twice: a digest must not leave anything behind in the key.
    HmacKey jefe;
    hmac_key_prepare(&jefe, "Jefe", 4);
    std::string key6(131, '\xaa');
    HmacKey long_key;
    hmac_key_prepare(&long_key, key6.data(), key6.size());
    std::string data6 = "Test Using Larger Than Block-Size Key - Hash Key First";
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(hex(hmac_sha256_prepared(jefe, "what do ya want for nothing?", 28)),
                  "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
        EXPECT_EQ(hex(hmac_sha256_prepared(long_key, data6.data(), data6.size())),
                  "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    }
}

TEST(Sha256, ConstantTimeEquality)
{
    EXPECT_TRUE(equal_in_constant_time("abcd", "abcd", 4));
    EXPECT_FALSE(equal_in_constant_time("abcd", "abce", 4));
    EXPECT_FALSE(equal_in_constant_time("xbcd", "abcd", 4));
    EXPECT_TRUE(equal_in_constant_time("a", "b", 0));
}
