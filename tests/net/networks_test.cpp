// Networks and addresses: the literals the command line takes, matching at
// every prefix edge, IPv4-mapped peers, the default client list and the
// built-in destination guard.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>

#include "net/networks.hpp"
#include "support/endpoints.hpp"

namespace {

// Parses text that is expected to be good. A failure is recorded but the zeroed network is still
// returned, so the comparison that follows is likely to fail as well.
Network network(const char* text)
{
    Network n = {};
    EXPECT_EQ(parse_network(text, &n), 0) << text;
    return n;
}

// Puts a network back into text, to compare what parsing kept.
std::string network_text(const Network& n)
{
    // INET6_ADDRSTRLEN has room for either family with its terminator. inet_ntop reads 4 or 16
    // bytes by family, so an IPv4 network has to keep its address in the first four bytes of addr.
    char buffer[INET6_ADDRSTRLEN];
    inet_ntop(n.family, n.addr, buffer, sizeof buffer);
    return std::string(buffer) + "/" + std::to_string(n.prefix);
}

} // namespace

TEST(Networks, ParseKeepsTheNetworkAndClearsHostBits)
{
    const struct {
        const char* text;
        const char* kept;
    } cases[] = {
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"192.168.1.255/23", "192.168.0.0/23"},
        {"1.2.3.4", "1.2.3.4/32"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"255.255.255.255/1", "128.0.0.0/1"},
        {"1.2.3.4/032", "1.2.3.4/32"},
        {"::1", "::1/128"},
        {"::/0", "::/0"},
        {"fe80::1/10", "fe80::/10"},
        {"2001:db8::ffff/127", "2001:db8::fffe/127"},
        {"::ffff:10.1.2.3/104", "10.0.0.0/8"},
        {"::ffff:1.2.3.4", "1.2.3.4/32"},
        {"::ffff:0:0/96", "0.0.0.0/0"},
        {"::ffff:0:0/95", "::fffe:0:0/95"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(network_text(network(c.text)), c.kept);
    }
}

TEST(Networks, ParseRejectsMalformedText)
{
    // The length is given so that the NUL stays inside: 7 bytes of address, the NUL and "/8" make
    // 10. A parser that stopped at the NUL would accept this as 1.2.3.4.
    const std::string with_nul("1.2.3.4\0/8", 10);
    const std::string_view cases[] = {
        "",
        "/",
        "/8",
        "1.2.3.4/",
        "1.2.3.4/33",
        "1.2.3.4/8x",
        "1.2.3.4/-1",
        "1.2.3.4/+8",
        "1.2.3.4/8/8",
        "1.2.3.4/ 8",
        " 1.2.3.4",
        "1.2.3.4 ",
        "300.1.1.1",
        "1.2.3",
        "1.2.3.4.5",
        "0x7f.0.0.1",
        "2130706433",
        "127.1",
        "::1/129",
        "::1/1000",
        "[::1]",
        "fe80::1%lo",
        "::g",
        "localhost",
        with_nul,
        std::string_view(),
    };
    for (std::string_view text : cases) {
        SCOPED_TRACE(std::string(text));
        // The fields start with values that a parse would replace, so a write made before the text
        // was fully checked shows in the prefix.
        Network n = {AF_INET, 7, {9}};
        EXPECT_EQ(parse_network(text, &n), -1);
        EXPECT_EQ(n.prefix, 7) << "untouched on failure";
    }
}

// Each network against addresses just inside and just outside its edges.
TEST(Networks, ContainsAtEveryPrefixEdge)
{
    const struct {
        const char* network;
        const char* address;
        bool contained;
    } cases[] = {
        {"0.0.0.0/0", "0.0.0.0", true},
        {"0.0.0.0/0", "255.255.255.255", true},
        {"0.0.0.0/0", "::1", false},
        {"128.0.0.0/1", "128.0.0.0", true},
        {"128.0.0.0/1", "127.255.255.255", false},
        {"10.0.0.2/31", "10.0.0.3", true},
        {"10.0.0.2/31", "10.0.0.4", false},
        {"10.0.0.2/31", "10.0.0.1", false},
        {"10.0.0.2/32", "10.0.0.2", true},
        {"10.0.0.2/32", "10.0.0.3", false},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"::/0", "::", true},
        {"::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"::/0", "1.2.3.4", false},
        {"8000::/1", "8000::", true},
        {"8000::/1", "7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::2", false},
        {"2001:db8::1/128", "2001:db8::1", true},
        {"2001:db8::1/128", "2001:db8::", false},
        {"fe80::/10", "febf:ffff::1", true},
        {"fe80::/10", "fec0::", false},
        // A mapped peer is judged as its IPv4 address, in both directions.
        {"10.0.0.0/8", "::ffff:10.9.8.7", true},
        {"10.0.0.0/8", "::ffff:11.0.0.0", false},
        {"::ffff:10.0.0.0/104", "10.9.8.7", true},
        {"::ffff:10.0.0.0/104", "::ffff:10.9.8.7", true},
        {"::/0", "::ffff:10.9.8.7", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"::1", "::ffff:0.0.0.1", false},
        {"::1", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " holds " + c.address);
        sockaddr_storage a = address_of(c.address);
        EXPECT_EQ(network_contains(network(c.network), as_sockaddr(a)), c.contained);
    }
}

// The two /0 networks hold any address of their own family, so here nothing but the family check
// can say no.
TEST(Networks, OtherFamiliesAreNeverContained)
{
    sockaddr_storage unix_addr = {};
    unix_addr.ss_family = AF_UNIX;
    EXPECT_FALSE(network_contains(network("0.0.0.0/0"), as_sockaddr(unix_addr)));
    EXPECT_FALSE(network_contains(network("::/0"), as_sockaddr(unix_addr)));
    EXPECT_FALSE(address_is_loopback(as_sockaddr(unix_addr)));
}

TEST(Networks, ListGrowsAndKeepsEveryNetwork)
{
    NetworkList list = {};
    for (int i = 0; i < 100; i++) {
        std::string text = "10.0." + std::to_string(i) + ".0/24";
        network_list_add(list, network(text.c_str()));
    }
    ASSERT_EQ(list.count, 100u);
    sockaddr_storage first = address_of("10.0.0.9");
    sockaddr_storage last = address_of("10.0.99.200");
    sockaddr_storage past = address_of("10.0.100.1");
    EXPECT_TRUE(network_list_contains(list, as_sockaddr(first)));
    EXPECT_TRUE(network_list_contains(list, as_sockaddr(last)));
    EXPECT_FALSE(network_list_contains(list, as_sockaddr(past)));
    network_list_free(list);
    EXPECT_EQ(list.count, 0u);
    // After the free the list is an ordinary empty list, so a lookup finds nothing and reads no
    // old entries.
    EXPECT_FALSE(network_list_contains(list, as_sockaddr(first)));
}

TEST(Networks, DefaultClientsAreLoopbackPrivateAndLinkLocal)
{
    NetworkList list = {};
    default_client_networks(list);
    const struct {
        const char* address;
        bool admitted;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"10.255.0.1", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"192.168.77.1", true},
        {"fd12::1", true},
        {"fc00::1", true},
        {"169.254.169.254", true},
        {"fe80::1", true},
        {"::ffff:192.168.0.1", true},
        {"172.15.255.255", false},
        {"172.32.0.0", false},
        {"192.169.0.1", false},
        {"11.0.0.1", false},
        {"8.8.8.8", false},
        {"2001:db8::1", false},
        {"fe00::1", false},
        {"::ffff:8.8.8.8", false},
        {"::2", false},
        {"0.0.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage a = address_of(c.address);
        EXPECT_EQ(network_list_contains(list, as_sockaddr(a)), c.admitted);
    }
    network_list_free(list);
}

TEST(Networks, BindAddressIsALiteralOnly)
{
    const struct {
        const char* text;
        int family;
    } good[] = {
        {"127.0.0.1", AF_INET}, {"0.0.0.0", AF_INET},           {"::", AF_INET6},
        {"::1", AF_INET6},      {"::ffff:127.0.0.2", AF_INET6},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        sockaddr_storage out;
        // The storage is filled with a nonzero pattern so that a field the parser forgot would
        // show: a port never written would read 0x5555 and not 0.
        memset(&out, 0x55, sizeof out);
        socklen_t len = 0;
        ASSERT_EQ(parse_bind_address(c.text, &out, &len), 0);
        EXPECT_EQ(out.ss_family, c.family);
        char text[INET6_ADDRSTRLEN] = "";
        if (c.family == AF_INET) {
            EXPECT_EQ(len, sizeof(sockaddr_in));
            sockaddr_in in;
            // Copying into the typed struct reads the fields without looking at the storage
            // through a pointer of another type.
            memcpy(&in, &out, sizeof in);
            EXPECT_EQ(in.sin_port, 0);
            inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        } else {
            EXPECT_EQ(len, sizeof(sockaddr_in6));
            sockaddr_in6 in6;
            memcpy(&in6, &out, sizeof in6);
            EXPECT_EQ(in6.sin6_port, 0);
            EXPECT_EQ(in6.sin6_flowinfo, 0u);
            EXPECT_EQ(in6.sin6_scope_id, 0u);
            inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        }
        // The way back to text works as a check because the good rows are written just as
        // inet_ntop prints them.
        EXPECT_STREQ(text, c.text);
    }
    // These include the neighbouring notations: a prefix, brackets and an attached port each make
    // the text something other than a plain address.
    const std::string_view bad_texts[] = {std::string_view(), "",      "localhost", "127.1",
                                          "1.2.3.4/32",       "[::1]", "::1 ",      "300.0.0.1",
                                          "1.2.3.4:80"};
    for (std::string_view bad : bad_texts) {
        SCOPED_TRACE(std::string(bad));
        sockaddr_storage out = {};
        socklen_t len = 99;
        EXPECT_EQ(parse_bind_address(bad, &out, &len), -1);
        EXPECT_EQ(len, 99u) << "untouched on failure";
    }
}

// Hosts written in the forms the system resolver takes as numbers reach
// the addresses it gives for them (AI_NUMERICHOST: no name is looked up);
// the guard judges those addresses, whatever the host text was.
TEST(Networks, HostFormsResolveToGuardedAddresses)
{
    // A last part fills all the bytes that remain: in 169.254.43518 it covers two, and 43518 is
    // 169 * 256 + 254. A leading 0 means octal and 0x hexadecimal, so 017700000001 and 0x7f000001
    // are both the number 2130706433, which is 127.0.0.1.
    const struct {
        const char* host; // as it stands in the URL, brackets removed
        const char* resolved;
    } cases[] = {
        {"0x7f.0.0.1", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"017700000001", "127.0.0.1"},
        {"0", "0.0.0.0"},
        {"0.0.0.0", "0.0.0.0"},
        {"::", "::"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
        {"169.254.43518", "169.254.169.254"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        addrinfo hints = {};
        hints.ai_flags = AI_NUMERICHOST;
        // Without a socket type getaddrinfo may return the same address once for each type; the
        // test looks at the first entry alone.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        ASSERT_EQ(getaddrinfo(c.host, "80", &hints, &found), 0);
        sockaddr_storage expected = address_of(c.resolved);
        // Zeroed first, because the copy fills just ai_addrlen bytes while the memcmp below
        // compares the whole storage.
        sockaddr_storage got = {};
        memcpy(&got, found->ai_addr, found->ai_addrlen);
        // getaddrinfo stored port 80 from its service argument, but the expected address was built
        // without a port, so it is cleared before the comparison.
        if (got.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&got)->sin_port = 0;
        else
            reinterpret_cast<sockaddr_in6*>(&got)->sin6_port = 0;
        // ai_addr belongs to this list, so the address has to be copied out before the list is
        // freed.
        freeaddrinfo(found);
        EXPECT_EQ(memcmp(&got, &expected, sizeof got), 0);
        // The flag tells whether the client is on loopback. With an empty list the built-in guard
        // alone decides, so the same address is refused to a remote client and allowed to a local
        // one.
        EXPECT_TRUE(destination_refused(as_sockaddr(got), false, NetworkList{}));
        EXPECT_FALSE(destination_refused(as_sockaddr(got), true, NetworkList{}));
    }
}

TEST(Networks, DestinationGuard)
{
    NetworkList refused = {};
    network_list_add(refused, network("192.0.2.0/24"));
    network_list_add(refused, network("2001:db8::/32"));
    // A loopback address in the list tells the two rules apart: the guard lets a local client
    // reach loopback, the list still refuses this one.
    network_list_add(refused, network("127.0.0.3"));
    const struct {
        const char* dest;
        bool from_remote; // refused for a client not on loopback
        bool from_loopback;
    } cases[] = {
        {"127.0.0.1", true, false},
        {"127.255.255.255", true, false},
        {"::1", true, false},
        {"::ffff:127.0.0.1", true, false},
        {"0.0.0.0", true, false},
        {"0.255.255.255", true, false},
        {"::", true, false},
        {"::ffff:0.0.0.0", true, false},
        {"169.254.169.254", true, false},
        {"::ffff:169.254.169.254", true, false},
        {"fe80::1", true, false},
        {"febf::1", true, false},
        // The networks given to refuse, for every client.
        {"192.0.2.1", true, true},
        {"::ffff:192.0.2.1", true, true},
        {"2001:db8:1::1", true, true},
        {"127.0.0.3", true, true},
        // Everything else may be reached.
        {"1.0.0.0", false, false},
        {"128.0.0.1", false, false},
        {"169.255.0.1", false, false},
        {"10.0.0.1", false, false},
        {"192.0.3.1", false, false},
        {"::2", false, false},
        {"fec0::1", false, false},
        {"2001:db9::1", false, false},
        {"::ffff:8.8.8.8", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        sockaddr_storage a = address_of(c.dest);
        // Both questions use the same address and list, so a difference in the answers can come
        // from the client flag alone.
        EXPECT_EQ(destination_refused(as_sockaddr(a), false, refused), c.from_remote);
        EXPECT_EQ(destination_refused(as_sockaddr(a), true, refused), c.from_loopback);
    }
    network_list_free(refused);
}

TEST(Networks, LoopbackAddresses)
{
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},  {"127.8.9.10", true}, {"::1", true}, {"::ffff:127.0.0.2", true},
        {"128.0.0.1", false}, {"0.0.0.0", false},   {"::", false}, {"::ffff:0.0.0.1", false},
        {"::2", false},       {"fe80::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage a = address_of(c.address);
        EXPECT_EQ(address_is_loopback(as_sockaddr(a)), c.loopback);
    }
}

// A connect to the unspecified address reaches loopback, on the same port.
TEST(Networks, UnspecifiedReachesLoopback)
{
    const struct {
        const char* dest;
        const char* reached;
    } cases[] = {
        {"0.0.0.0", "127.0.0.1"},
        {"0.1.2.3", "127.0.0.1"},
        {"0.255.255.255", "127.0.0.1"},
        {"::", "::1"},
        {"::ffff:0.0.0.0", "::ffff:127.0.0.1"},
        {"::ffff:0.9.9.9", "::ffff:127.0.0.1"},
        // Everything else is left as it is.
        {"1.0.0.0", "1.0.0.0"},
        {"127.0.0.2", "127.0.0.2"},
        {"::2", "::2"},
        {"::1", "::1"},
        {"::ffff:1.0.0.0", "::ffff:1.0.0.0"},
        {"::ffff:127.0.0.5", "::ffff:127.0.0.5"},
        {"192.0.2.1", "192.0.2.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        // The port is given to both sides, so the comparison also fails if the rewrite drops or
        // alters it.
        sockaddr_storage dest = address_of(c.dest, 8080);
        sockaddr_storage expected = address_of(c.reached, 8080);
        // got starts unset and memcmp covers all of it, so reached_address has to write the full
        // storage, including the bytes past the address.
        sockaddr_storage got;
        reached_address(as_sockaddr(dest), &got);
        EXPECT_EQ(memcmp(&got, &expected, sizeof got), 0);
    }
}

// A refused network judges the unspecified address as the loopback it
// reaches, and as itself.
TEST(Networks, RefusedNetworksJudgeTheReachedAddress)
{
    const struct {
        const char* network;
        const char* dest;
        bool refused; // for a client on loopback, whom the guard lets by
    } cases[] = {
        {"127.0.0.1/32", "0.0.0.0", true},
        {"127.0.0.1/32", "0.4.5.6", true},
        {"127.0.0.1/32", "::ffff:0.0.0.0", true},
        {"127.0.0.0/8", "0.0.0.0", true},
        {"::1", "::", true},
        {"::ffff:127.0.0.1", "0.0.0.0", true},
        {"0.0.0.0/8", "0.0.0.0", true},
        {"::/128", "::", true},
        // Another loopback address is not where the kernel goes.
        {"127.0.0.2/32", "0.0.0.0", false},
        // Neither family stands for the other.
        {"::1", "0.0.0.0", false},
        {"127.0.0.1/32", "::", false},
        {"127.0.0.1/32", "1.0.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dest) + " against " + c.network);
        // A new list for each row leaves one network to decide the result, with nothing carried
        // over from the row before.
        NetworkList refused = {};
        network_list_add(refused, network(c.network));
        sockaddr_storage dest = address_of(c.dest, 80);
        EXPECT_EQ(destination_refused(as_sockaddr(dest), true, refused), c.refused);
        network_list_free(refused);
    }
}
