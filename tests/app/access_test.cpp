// The destination rules as the request path applies them to a record: the
// built-in guard for clients that are not on loopback, the -X networks for
// every client, and the proxy's own listener for everyone.  The clients
// here are addresses written into the record only; nothing connects to any
// of them.
#include <gtest/gtest.h>

#include <cerrno>
#include <ifaddrs.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/access.hpp"
#include "app/config.hpp"
#include "conn/conn_list.hpp"
#include "log/log.hpp"
#include "net/networks.hpp"
#include "net/origin_pool.hpp"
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
        EXPECT_EQ(destination_allowed(&remote4, as_sockaddr(dest)), c.remote)
            << what << " for 192.0.2.1";
        EXPECT_EQ(destination_allowed(&remote6, as_sockaddr(dest)), c.remote)
            << what << " for fe80::2";
        EXPECT_EQ(destination_allowed(&loop4, as_sockaddr(dest)), c.loopback)
            << what << " for 127.0.0.1";
        EXPECT_EQ(destination_allowed(&loop6, as_sockaddr(dest)), c.loopback) << what << " for ::1";
    }
}

// A pooled connection is judged for the client that would take it, now:
// one to 127.0.0.1 is not handed to a client off loopback, nor to anyone
// once -X refuses it or it is the proxy's own port, and stays pooled for a
// client the rules let reach it.
TEST_F(Access, APooledConnectionIsJudgedForEachClientThatWouldTakeIt)
{
    LoopbackListener origin;
    ASSERT_GT(origin.port(), 0);
    int fd = connect_loopback(origin.port());
    ASSERT_GE(fd, 0);
    int accepted = origin.accept_one();
    ASSERT_GE(accepted, 0);
    Conn* rec = add_conn(SERVER, fd);
    ASSERT_TRUE(pool_give(rec, "origin.test", origin.port()));

    const Conn remote4 = client_from("192.0.2.1");
    const Conn remote6 = client_from("fe80::2");
    const Conn loop4 = client_from("127.0.0.1");
    for (const Conn* client : {&remote4, &remote6})
        EXPECT_EQ(pool_take("origin.test", origin.port(), client, destination_allowed), nullptr);

    Network loopback = {};
    ASSERT_EQ(parse_network("127.0.0.0/8", &loopback), 0);
    NetworkList plain = Config.refused_destinations;
    NetworkList with_loopback = {};
    network_list_add(with_loopback, loopback);
    Config.refused_destinations = with_loopback;
    EXPECT_EQ(pool_take("origin.test", origin.port(), &loop4, destination_allowed), nullptr);
    Config.refused_destinations = plain;
    network_list_free(with_loopback);

    Config.port = origin.port();
    EXPECT_EQ(pool_take("origin.test", origin.port(), &loop4, destination_allowed), nullptr);
    Config.port = PROXY_PORT;

    EXPECT_EQ(pool_idle_count(), 1u);
    EXPECT_EQ(pool_take("origin.test", origin.port(), &loop4, destination_allowed), rec);
    close_conn(rec);
    close(accepted);
}

// A stand-in for getifaddrs: a chain of the addresses in stand_in_addresses,
// or a failure when stand_in_fails is set.
std::vector<sockaddr_storage> stand_in_addresses;
std::vector<ifaddrs> stand_in_chain;
bool stand_in_fails = false;
bool stand_in_freed = false;

int stand_in_get(ifaddrs** list)
{
    if (stand_in_fails) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // The chain ends with an interface that has no address, which is
    // passed over.
    stand_in_chain.assign(stand_in_addresses.size() + 1, ifaddrs{});
    for (size_t i = 0; i < stand_in_addresses.size(); i++)
        stand_in_chain[i].ifa_addr = reinterpret_cast<sockaddr*>(&stand_in_addresses[i]);
    for (size_t i = 0; i + 1 < stand_in_chain.size(); i++)
        stand_in_chain[i].ifa_next = &stand_in_chain[i + 1];
    *list = stand_in_chain.data();
    return 0;
}

void stand_in_free(ifaddrs*)
{
    stand_in_freed = true;
}

// The rules with the interface addresses from the stand-in, and the bind
// address a test gives.
class OwnAddresses : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = Config;
        saved_source_ = interface_source;
        interface_source = {stand_in_get, stand_in_free};
        Config.port = PROXY_PORT;
        Config.bind_given = false;
        Config.refused_destinations = NetworkList{};
        stand_in_addresses = {address_of("127.0.0.1"), address_of("::1"), address_of("192.0.2.10"),
                              address_of("2001:db8::10"), address_of("::ffff:198.51.100.4")};
        stand_in_fails = false;
        stand_in_freed = false;
    }
    void TearDown() override
    {
        network_list_free(Config.refused_destinations);
        Config = saved_;
        interface_source = saved_source_;
        learn_own_addresses();
    }
    void bind_to(const char* literal)
    {
        ASSERT_EQ(parse_bind_address(literal, &Config.bind_address, &Config.bind_address_len), 0);
        Config.bind_given = true;
    }
    void refuse(const char* text)
    {
        Network n = {};
        ASSERT_EQ(parse_network(text, &n), 0) << text;
        network_list_add(Config.refused_destinations, n);
    }
    static bool allowed(const char* dest, int port)
    {
        const Conn client = client_from("127.0.0.1");
        sockaddr_storage a = address_of(dest, port);
        return destination_allowed(&client, as_sockaddr(a));
    }

private:
    ConfigRecord saved_ = {};
    InterfaceSource saved_source_ = {};
};

// The machine's own addresses, learnt from its interfaces, are the proxy's
// own on its port; the same addresses on another port are other servers.
TEST_F(OwnAddresses, InterfaceAddressesAreTheProxysOwn)
{
    learn_own_addresses();
    EXPECT_TRUE(stand_in_freed);
    const struct {
        const char* dest;
        int port;
        bool allowed;
    } cases[] = {
        {"192.0.2.10", PROXY_PORT, false},   {"::ffff:192.0.2.10", PROXY_PORT, false},
        {"2001:db8::10", PROXY_PORT, false}, {"198.51.100.4", PROXY_PORT, false},
        {"127.0.0.1", PROXY_PORT, false},    {"0.0.0.0", PROXY_PORT, false},
        {"::", PROXY_PORT, false},           {"192.0.2.10", PROXY_PORT + 1, true},
        {"2001:db8::10", 80, true},          {"192.0.2.11", PROXY_PORT, true},
        {"2001:db8::11", PROXY_PORT, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(allowed(c.dest, c.port), c.allowed) << c.dest << " port " << c.port;
}

// When the interfaces cannot be read, loopback and the unspecified address
// are still the proxy's own, and the log says what is missing.
TEST_F(OwnAddresses, UnreadableInterfacesAreLoggedAndLoopbackStaysRefused)
{
    stand_in_fails = true;
    FILE* saved_log = log_file;
    log_file = tmpfile();
    ASSERT_NE(log_file, nullptr);
    learn_own_addresses();
    rewind(log_file);
    char line[512] = {};
    ASSERT_NE(fgets(line, sizeof line, log_file), nullptr);
    fclose(log_file);
    log_file = saved_log;
    EXPECT_NE(std::string(line).find("unable to learn the interface addresses"), std::string::npos)
        << line;
    EXPECT_NE(std::string(line).find(strerror(EAFNOSUPPORT)), std::string::npos) << line;
    EXPECT_FALSE(stand_in_freed);

    EXPECT_FALSE(allowed("127.0.0.1", PROXY_PORT));
    EXPECT_FALSE(allowed("::1", PROXY_PORT));
    EXPECT_FALSE(allowed("0.0.0.0", PROXY_PORT));
    EXPECT_FALSE(allowed("::", PROXY_PORT));
    EXPECT_TRUE(allowed("192.0.2.10", PROXY_PORT));
}

// Bound to one address, the proxy is reached there only, and the
// unspecified address of the same family reaches it through loopback.
TEST_F(OwnAddresses, UnspecifiedIsJudgedAsTheLoopbackItReaches)
{
    const struct {
        const char* bind;
        const char* dest;
        bool allowed; // on the proxy's port
    } cases[] = {
        {"127.0.0.1", "0.0.0.0", false},
        {"127.0.0.1", "0.1.2.3", false},
        {"127.0.0.1", "::ffff:0.0.0.0", false},
        {"127.0.0.1", "127.0.0.1", false},
        {"127.0.0.1", "127.0.0.2", true},
        {"127.0.0.1", "::", true},
        {"127.0.0.1", "192.0.2.10", true},
        {"::ffff:127.0.0.1", "0.0.0.0", false},
        {"::ffff:127.0.0.1", "::ffff:0.0.0.0", false},
        {"::1", "::", false},
        {"::1", "::1", false},
        {"::1", "0.0.0.0", true},
        // A connect to 0.0.0.0 goes to 127.0.0.1, not to another loopback
        // address the proxy may be bound to.
        {"127.0.0.2", "0.0.0.0", true},
        {"127.0.0.2", "127.0.0.2", false},
        // Bound to every address: every interface address is its own.
        {"::", "0.0.0.0", false},
        {"::", "::", false},
        {"0.0.0.0", "192.0.2.10", false},
    };
    for (const auto& c : cases) {
        bind_to(c.bind);
        learn_own_addresses();
        EXPECT_EQ(allowed(c.dest, PROXY_PORT), c.allowed) << c.dest << " with -b " << c.bind;
    }
}

// -X judges the unspecified address as the loopback it reaches, whatever -b
// says, on any port.
TEST_F(OwnAddresses, RefusedLoopbackRefusesTheUnspecifiedAddress)
{
    refuse("127.0.0.1/32");
    refuse("::1");
    for (const char* bind : {"127.0.0.1", "::1", "::", "192.0.2.10"}) {
        bind_to(bind);
        learn_own_addresses();
        for (const char* dest : {"0.0.0.0", "0.0.0.9", "::ffff:0.0.0.0", "::", "127.0.0.1", "::1"})
            EXPECT_FALSE(allowed(dest, 80)) << dest << " with -b " << bind;
        EXPECT_TRUE(allowed("127.0.0.2", 80)) << "with -b " << bind;
    }
}

} // namespace
