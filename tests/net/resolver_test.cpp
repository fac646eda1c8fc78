// Address lists from literals and from resolver answers, and the
// resolver's promises that need no name server: a literal completes on the
// next tick, never inside resolver_start, and a cancelled lookup never
// completes.
#include <gtest/gtest.h>

#include <ares.h>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "conn/timers.hpp"
#include "log/clock.hpp"
#include "net/addr_list.hpp"
#include "net/resolver.hpp"

namespace {

// "127.0.0.1:80" or "[::1]:80".
std::string show(const Address& a)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (a.addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
        EXPECT_EQ(a.len, sizeof(sockaddr_in));
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (a.addr.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&a.addr);
        EXPECT_EQ(a.len, sizeof(sockaddr_in6));
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in->sin6_port));
    }
    return "family " + std::to_string(a.addr.ss_family);
}

// Every address of list, shown; the list is freed.
std::vector<std::string> take(AddrList* list)
{
    std::vector<std::string> shown;
    if (list == nullptr)
        return shown;
    for (size_t i = 0; i < list->count; i++)
        shown.push_back(show(list->items[i]));
    addr_list_free(list);
    return shown;
}

using Shown = std::vector<std::string>;

} // namespace

TEST(LiteralList, LiteralsAndNames)
{
    struct Case {
        const char* host;
        int port;
        Shown expected; // empty: not a literal
    };
    const Case cases[] = {
        {"127.0.0.1", 80, {"127.0.0.1:80"}},
        {"127.1", 8080, {"127.0.0.1:8080"}},
        {"0x7f.0.0.1", 80, {"127.0.0.1:80"}},
        {"0177.0.0.1", 80, {"127.0.0.1:80"}},
        {"2130706433", 80, {"127.0.0.1:80"}},
        {"0", 80, {"0.0.0.0:80"}},
        {"127.0.0.1", 65616, {"127.0.0.1:80"}},
        {"127.0.0.1", -1, {"127.0.0.1:65535"}},
        {"::1", 8000, {"[::1]:8000"}},
        {"::ffff:127.0.0.1", 80, {"[::ffff:127.0.0.1]:80"}},
        {"2001:db8::7", 443, {"[2001:db8::7]:443"}},
        // Names, and text that is neither: these go to the resolver.
        {"localhost", 80, {}},
        {"example.test", 80, {}},
        {"", 80, {}},
        {"[::1]", 80, {}},
        {"1.2.3.4.5", 80, {}},
        {"256.0.0.1", 80, {}},
        {"127.0.0.1 ", 80, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("host \"") + c.host + "\" port " + std::to_string(c.port));
        EXPECT_EQ(take(make_literal_list(c.host, c.port)), c.expected);
    }
}

namespace {

// A hand-built answer chain; nodes point into the vectors.
struct Chain {
    std::vector<sockaddr_storage> addrs;
    std::vector<ares_addrinfo_node> nodes;

    void add_v4(const char* text, uint16_t port = 0)
    {
        sockaddr_storage s = {};
        auto* in = reinterpret_cast<sockaddr_in*>(&s);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, text, &in->sin_addr);
        push(s, AF_INET, sizeof(sockaddr_in));
    }
    void add_v6(const char* text, uint16_t port = 0)
    {
        sockaddr_storage s = {};
        auto* in = reinterpret_cast<sockaddr_in6*>(&s);
        in->sin6_family = AF_INET6;
        in->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &in->sin6_addr);
        push(s, AF_INET6, sizeof(sockaddr_in6));
    }
    void add_other()
    {
        sockaddr_storage s = {};
        s.ss_family = AF_UNIX;
        push(s, AF_UNIX, sizeof(sockaddr_storage));
    }
    // Links the nodes; call after the last add.
    const ares_addrinfo_node* head()
    {
        for (size_t i = 0; i < nodes.size(); i++) {
            nodes[i].ai_addr = reinterpret_cast<sockaddr*>(&addrs[i]);
            nodes[i].ai_next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        }
        return nodes.empty() ? nullptr : &nodes[0];
    }

private:
    void push(const sockaddr_storage& s, int family, size_t len)
    {
        addrs.push_back(s);
        ares_addrinfo_node n = {};
        n.ai_family = family;
        n.ai_socktype = SOCK_STREAM;
        n.ai_addrlen = static_cast<ares_socklen_t>(len);
        nodes.push_back(n);
    }
};

} // namespace

TEST(AnswerList, KeepsOrderDropsRepeatsSetsPort)
{
    Chain c;
    c.add_v6("::1");
    c.add_v4("127.0.0.2");
    c.add_v4("127.0.0.1", 53); // the answer's own port is replaced
    c.add_v4("127.0.0.2", 99); // the same address again
    c.add_other();
    c.add_v6("::1", 7);
    c.add_v6("::2");
    EXPECT_EQ(take(answer_to_list(c.head(), 8080)),
              (Shown{"[::1]:8080", "127.0.0.2:8080", "127.0.0.1:8080", "[::2]:8080"}));
}

TEST(AnswerList, NothingUsableIsNull)
{
    EXPECT_EQ(answer_to_list(nullptr, 80), nullptr);
    Chain c;
    c.add_other();
    EXPECT_EQ(answer_to_list(c.head(), 80), nullptr);
}

namespace {

struct Outcome {
    int calls = 0;
    Shown addresses;
    FailureCause cause = CAUSE_COUNT;
};

void record(void* owner, AddrList* list, FailureCause cause)
{
    auto* o = static_cast<Outcome*>(owner);
    o->calls++;
    o->addresses = take(list);
    o->cause = cause;
}

void ignore_watch(int, uint32_t)
{}

// The resolver open around each test.  Only literals and names c-ares
// rejects by itself are looked up here, so no query leaves the process.
class ResolverLocal : public ::testing::Test {
protected:
    void SetUp() override
    {
        resolver_close(); // whatever an earlier test in this process left open
        ASSERT_EQ(resolver_open(ignore_watch), 0);
    }
    void TearDown() override
    {
        resolver_close();
    }
};

} // namespace

TEST_F(ResolverLocal, LiteralCompletesOnTheNextTick)
{
    Outcome v4, v6, empty;
    EXPECT_NE(resolver_start("127.1", 8080, record, &v4), nullptr);
    EXPECT_NE(resolver_start("::1", 80, record, &v6), nullptr);
    EXPECT_NE(resolver_start("", 80, record, &empty), nullptr);
    EXPECT_EQ(v4.calls + v6.calls + empty.calls, 0) << "done was called inside resolver_start";
    EXPECT_EQ(static_cast<int>(timers_wait_ms(monotonic_ms(), 1000)), 0);

    timers_run(monotonic_ms());
    EXPECT_EQ(v4.calls, 1);
    EXPECT_EQ(v4.addresses, Shown{"127.0.0.1:8080"});
    EXPECT_EQ(v4.cause, CAUSE_NONE);
    EXPECT_EQ(v6.calls, 1);
    EXPECT_EQ(v6.addresses, Shown{"[::1]:80"});
    EXPECT_EQ(empty.calls, 1);
    EXPECT_TRUE(empty.addresses.empty());
    EXPECT_EQ(empty.cause, CAUSE_BAD_NAME);

    timers_run(monotonic_ms());
    EXPECT_EQ(v4.calls + v6.calls + empty.calls, 3) << "a lookup completed twice";
}

TEST_F(ResolverLocal, CancelledOrClosedLookupNeverCompletes)
{
    Outcome cancelled, kept, dropped;
    Lookup* lookup = resolver_start("127.0.0.1", 80, record, &cancelled);
    resolver_start("127.0.0.2", 80, record, &kept);
    resolver_cancel(lookup);
    resolver_cancel(nullptr);
    timers_run(monotonic_ms());
    EXPECT_EQ(cancelled.calls, 0);
    EXPECT_EQ(kept.calls, 1);

    // Closing drops what is still queued without calling done (and
    // without leaking it, which the sanitizer build checks).
    resolver_start("127.0.0.3", 80, record, &dropped);
    resolver_close();
    EXPECT_EQ(dropped.calls, 0);
    ASSERT_EQ(resolver_open(ignore_watch), 0);
    timers_run(monotonic_ms());
    EXPECT_EQ(dropped.calls, 0);
}
