// The destination rules as the request path applies them to a record: the
// built-in guard for clients that are not on loopback, the -X networks for
// every client, and the proxy's own listener for everyone.  The clients
// here are addresses written into the record only; nothing connects to any
// of them.
#include <gtest/gtest.h>

#include <string>

#include "app/access.hpp"
#include "app/config.hpp"
#include "conn/conn_list.hpp"
#include "net/networks.hpp"
#include "support/endpoints.hpp"

namespace {

constexpr int PROXY_PORT = 3128;

// A client record as admission leaves it: the peer noted in its mapped form.
Conn client_from(const char* literal)
{
    Conn rec = {};
    sockaddr_storage peer = address_of(literal, 40000);
    note_admission(&rec, as_sockaddr(peer));
    return rec;
}

class Access : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = Config;
        Config.port = PROXY_PORT;
        Config.refused_destinations = NetworkList{};
        Network refused = {};
        ASSERT_EQ(parse_network("198.51.100.0/24", &refused), 0);
        network_list_add(Config.refused_destinations, refused);
        learn_own_addresses();
    }
    void TearDown() override
    {
        network_list_free(Config.refused_destinations);
        Config = saved_;
    }

private:
    ConfigRecord saved_ = {};
};

// Clients: a remote IPv4 peer (as a dual-stack listener or a plain IPv4
// one reports it, both end up mapped), a link-local IPv6 peer, which the
// default list admits but which is not loopback, and loopback of both
// families.
TEST_F(Access, DestinationRulesByClient)
{
    const struct {
        const char* dest;
        int port;
        bool remote;   // allowed for 192.0.2.1 and fe80::2
        bool loopback; // allowed for 127.0.0.1 and ::1
    } cases[] = {
        // The guard: only clients on loopback may reach these.
        {"127.0.0.1", 80, false, true},
        {"127.255.255.254", 6379, false, true},
        {"0.0.0.0", 80, false, true},
        {"0.1.2.3", 80, false, true},
        {"::1", 80, false, true},
        {"::", 80, false, true},
        {"::ffff:127.0.0.1", 80, false, true},
        {"::ffff:0.0.0.0", 80, false, true},
        {"169.254.169.254", 80, false, true},
        {"::ffff:169.254.169.254", 80, false, true},
        {"fe80::1", 80, false, true},
        {"febf::1", 80, false, true},
        // Ordinary addresses, the private ranges among them.
        {"203.0.113.5", 80, true, true},
        {"10.0.0.1", 25, true, true},
        {"192.168.1.1", 80, true, true},
        {"169.253.255.255", 80, true, true},
        {"1.0.0.0", 80, true, true},
        {"fec0::1", 80, true, true},
        {"2001:db8::1", 80, true, true},
        {"::2", 80, true, true},
        // The -X network, for everyone, in both spellings.
        {"198.51.100.7", 80, false, false},
        {"::ffff:198.51.100.255", 443, false, false},
        {"198.51.101.0", 80, true, true},
        // The proxy's own port on its loopback and unspecified addresses.
        {"127.0.0.1", PROXY_PORT, false, false},
        {"127.1.2.3", PROXY_PORT, false, false},
        {"0.0.0.0", PROXY_PORT, false, false},
        {"::1", PROXY_PORT, false, false},
        {"::", PROXY_PORT, false, false},
        {"::ffff:127.0.0.1", PROXY_PORT, false, false},
        // The same port elsewhere is another server.
        {"203.0.113.5", PROXY_PORT, true, true},
        {"2001:db8::1", PROXY_PORT, true, true},
        {"127.0.0.1", PROXY_PORT + 1, false, true},
    };
    const Conn remote4 = client_from("192.0.2.1");
    const Conn remote6 = client_from("fe80::2");
    const Conn loop4 = client_from("127.0.0.1");
    const Conn loop6 = client_from("::1");
    for (const auto& c : cases) {
        sockaddr_storage dest = address_of(c.dest, c.port);
        std::string what = std::string(c.dest) + " port " + std::to_string(c.port);
        EXPECT_EQ(destination_allowed(&remote4, as_sockaddr(dest)), c.remote) << what << " for 192.0.2.1";
        EXPECT_EQ(destination_allowed(&remote6, as_sockaddr(dest)), c.remote) << what << " for fe80::2";
        EXPECT_EQ(destination_allowed(&loop4, as_sockaddr(dest)), c.loopback) << what << " for 127.0.0.1";
        EXPECT_EQ(destination_allowed(&loop6, as_sockaddr(dest)), c.loopback) << what << " for ::1";
    }
}

} // namespace
