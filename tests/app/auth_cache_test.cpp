// The success cache (expiry, the bound, clearing on reload) and the
// throttle of clients that send wrong credentials, with times passed in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include "app/auth_cache.hpp"
#include "log/sha256.hpp"

namespace {

Sha256Digest key_of(const std::string& credentials)
{
    return sha256_digest(credentials.data(), credentials.size());
}

sockaddr_storage address(const char* text)
{
    sockaddr_storage ss = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        v6->sin6_family = AF_INET6;
    }
    return ss;
}

const sockaddr* sa(const sockaddr_storage& ss)
{
    return reinterpret_cast<const sockaddr*>(&ss);
}

struct AuthCacheTest : ::testing::Test {
    void SetUp() override
    {
        auth_cache_clear();
        auth_throttle_clear();
    }
    void TearDown() override
    {
        auth_cache_clear();
        auth_throttle_clear();
    }
};

} // namespace

TEST_F(AuthCacheTest, RemembersForTenMinutesFromTheCheck)
{
    const char* alice = "alice";
    auth_cache_add(key_of("alice:secret"), alice, 1000);
    EXPECT_EQ(auth_cache_find(key_of("alice:secret"), 1000), alice);
    EXPECT_EQ(auth_cache_find(key_of("alice:secret"), 1000 + AUTH_CACHE_TTL_MS - 1), alice);
    EXPECT_EQ(auth_cache_find(key_of("alice:wrong"), 1000), nullptr);
    EXPECT_EQ(auth_cache_find(key_of("alice:secret"), 1000 + AUTH_CACHE_TTL_MS), nullptr)
        << "use does not lengthen an entry's life";
    EXPECT_EQ(auth_cache_count(1000 + AUTH_CACHE_TTL_MS), 0u);

    // A new success after expiry starts a new life.
    auth_cache_add(key_of("alice:secret"), alice, 1000 + AUTH_CACHE_TTL_MS);
    EXPECT_EQ(auth_cache_find(key_of("alice:secret"), 2 * AUTH_CACHE_TTL_MS), alice);
}

TEST_F(AuthCacheTest, BoundedAndOldestGoFirst)
{
    const char* user = "u";
    const size_t many = 3 * AUTH_CACHE_MAX;
    for (size_t i = 0; i < many; i++)
        auth_cache_add(key_of("u:" + std::to_string(i)), user, static_cast<long>(i));
    EXPECT_LE(auth_cache_count(static_cast<long>(many)), AUTH_CACHE_MAX);
    EXPECT_GT(auth_cache_count(static_cast<long>(many)), AUTH_CACHE_MAX / 2);
    // The newest survive; the first ones were pushed out.
    EXPECT_EQ(auth_cache_find(key_of("u:" + std::to_string(many - 1)), static_cast<long>(many)),
              user);
    size_t early = 0;
    for (size_t i = 0; i < 100; i++)
        early +=
            auth_cache_find(key_of("u:" + std::to_string(i)), static_cast<long>(many)) != nullptr;
    EXPECT_EQ(early, 0u);
}

TEST_F(AuthCacheTest, ClearForgetsEverything)
{
    auth_cache_add(key_of("a:1"), "a", 0);
    auth_cache_add(key_of("b:2"), "b", 0);
    auth_cache_add(key_of("a:1"), "a", 5); // the same key again takes its own place
    EXPECT_EQ(auth_cache_count(10), 2u);
    auth_cache_clear();
    EXPECT_EQ(auth_cache_count(10), 0u);
    EXPECT_EQ(auth_cache_find(key_of("a:1"), 10), nullptr);
}

TEST_F(AuthCacheTest, TwentyFailuresWithinAMinuteThrottleForTheNextMinute)
{
    sockaddr_storage guesser = address("192.0.2.7");
    sockaddr_storage other = address("192.0.2.8");
    long t = 100000;
    for (unsigned i = 0; i < AUTH_THROTTLE_FAILURES - 1; i++) {
        auth_note_failure(sa(guesser), t + i * 1000);
        EXPECT_FALSE(auth_throttled(sa(guesser), t + i * 1000));
    }
    long last = t + AUTH_THROTTLE_WINDOW_MS; // the 20th, exactly a minute after the first
    auth_note_failure(sa(guesser), last);
    EXPECT_TRUE(auth_throttled(sa(guesser), last));
    EXPECT_TRUE(auth_throttled(sa(guesser), last + AUTH_THROTTLE_WINDOW_MS - 1));
    EXPECT_FALSE(auth_throttled(sa(other), last));

    // Failures while throttled do not lengthen it.
    auth_note_failure(sa(guesser), last + 30000);
    EXPECT_FALSE(auth_throttled(sa(guesser), last + AUTH_THROTTLE_WINDOW_MS));

    // After it, the count starts again from nothing.
    long later = last + AUTH_THROTTLE_WINDOW_MS;
    auth_note_failure(sa(guesser), later);
    EXPECT_FALSE(auth_throttled(sa(guesser), later));
}

TEST_F(AuthCacheTest, SlowFailuresNeverThrottle)
{
    sockaddr_storage client = address("2001:db8::1");
    // One failure every 3.2 s: twenty of them span more than a minute.
    for (long i = 0; i < 200; i++) {
        auth_note_failure(sa(client), i * 3200);
        ASSERT_FALSE(auth_throttled(sa(client), i * 3200)) << i;
    }
    // A burst after them throttles on its twentieth within the window.
    for (long i = 0; i < 19; i++)
        auth_note_failure(sa(client), 700000 + i);
    EXPECT_FALSE(auth_throttled(sa(client), 700000 + 19));
    auth_note_failure(sa(client), 700000 + 19);
    EXPECT_TRUE(auth_throttled(sa(client), 700000 + 19));
}

TEST_F(AuthCacheTest, MappedAddressIsItsIpv4)
{
    sockaddr_storage v4 = address("198.51.100.4");
    sockaddr_storage mapped = address("::ffff:198.51.100.4");
    for (unsigned i = 0; i < AUTH_THROTTLE_FAILURES; i++)
        auth_note_failure(sa(i % 2 ? v4 : mapped), i);
    EXPECT_TRUE(auth_throttled(sa(v4), 100));
    EXPECT_TRUE(auth_throttled(sa(mapped), 100));
}

TEST_F(AuthCacheTest, ManyClientsForgetTheQuietest)
{
    // More clients than the table holds, each failing once; then one that
    // keeps failing is still throttled: the table never stops following.
    for (unsigned i = 0; i < AUTH_THROTTLE_CLIENTS + 100; i++) {
        sockaddr_storage c = {};
        auto* v4 = reinterpret_cast<sockaddr_in*>(&c);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(0x0a000000u + i);
        auth_note_failure(sa(c), i);
    }
    sockaddr_storage guesser = address("10.255.0.1");
    for (unsigned i = 0; i < AUTH_THROTTLE_FAILURES; i++)
        auth_note_failure(sa(guesser), 100000 + i);
    EXPECT_TRUE(auth_throttled(sa(guesser), 100100));
}
