// A refused network is refused by the address a name resolves to: the
// proxy runs inside in_private_names, where tests/names/hosts maps
// hosts-only.test to 127.0.0.9.  Skips where the wrapper could not set the
// names up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/socket.h>

#include "support/endpoints.hpp"
#include "support/guards.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"

TEST(RefusedName, NameResolvingIntoARefusedNetworkIsRefused)
{
    const char* flag = getenv("QUILLMERE_PRIVATE_NAMES");
    if (flag == nullptr || std::string(flag) != "1")
        GTEST_SKIP()
            << "not inside in_private_names (no namespaces here, or not run through ctest): "
               "hosts-only.test does not resolve to 127.0.0.9";
    int refused_port = 0;
    Fd refused(listen_on(0x7f000009, 16, &refused_port, SOCK_NONBLOCK));
    ASSERT_GE(refused.get(), 0);
    Origin origin(respond_with("served"));
    ProxyGuard guard({"-X", "127.0.0.9/32"});
    const int port = guard.proxy.port;
    const std::string page = error_page(403, "Destination denied!");

    for (const char* host : {"hosts-only.test", "HOSTS-ONLY.test", "127.0.0.9"}) {
        EXPECT_EQ(ask_proxy(nullptr, port, url_of(host, refused_port)), page) << host;
        EXPECT_FALSE(someone_connected(refused.get())) << host << " reached the refused listener";
    }
    // A name outside the network is served as before.
    EXPECT_NE(ask_proxy(nullptr, port, url_of("localhost", origin.port())).find("served"),
              std::string::npos);
    EXPECT_EQ(proxy_metric(nullptr, port, "bad_connections"), 3);
}

// A name for the unspecified address reaches loopback: -X 127.0.0.1/32
// refuses it, and on the proxy's own port it is the proxy itself, whatever
// -b says.  (tests/names/hosts maps unspecified.test to 0.0.0.0.)
TEST(RefusedName, NameOfTheUnspecifiedAddressIsJudgedAsLoopback)
{
    const char* flag = getenv("QUILLMERE_PRIVATE_NAMES");
    if (flag == nullptr || std::string(flag) != "1")
        GTEST_SKIP() << "not inside in_private_names: unspecified.test does not resolve to 0.0.0.0";
    Origin origin(respond_with("served"));
    const std::string page = error_page(403, "Destination denied!");
    {
        ProxyGuard guard({"-X", "127.0.0.1/32"});
        EXPECT_EQ(
            ask_proxy("127.0.0.2", guard.proxy.port, url_of("unspecified.test", origin.port())),
            page);
        EXPECT_EQ(origin.connections(), 0);
    }
    {
        ProxyGuard guard({"-b", "127.0.0.1"});
        const int port = guard.proxy.port;
        EXPECT_EQ(ask_proxy(nullptr, port, url_of("unspecified.test", port)), page);
        EXPECT_EQ(proxy_metric(nullptr, port, "opens"), 0);
        // Another port of the same name is an origin like any other.
        EXPECT_NE(
            ask_proxy(nullptr, port, url_of("unspecified.test", origin.port())).find("served"),
            std::string::npos);
    }
}
