// Bursts of new clients: every connect of a burst completes and is served,
// and at high load the gate still refuses each client of a burst.
#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "support/guards.hpp"
#include "support/load_stand_in.hpp"
#include "support/page_text.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"

namespace {

constexpr int BURST = 1000;

// Starts BURST non-blocking connects at once and waits (bounded) until
// every one has completed or failed; returns the sockets that completed.
std::vector<int> connect_burst(int port, int* failed)
{
    std::vector<int> fds;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < BURST; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
            errno != EINPROGRESS) {
            close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    std::vector<int> done;
    *failed = BURST - static_cast<int>(fds.size());
    for (int fd : fds) {
        pollfd p = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        if (poll(&p, 1, 5000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
            error == 0) {
            done.push_back(fd);
        } else {
            close(fd);
            ++*failed;
        }
    }
    return done;
}

} // namespace

TEST(Burst, ThousandConnectsAtOnceAreAllServed)
{
    Proxy proxy = start_proxy();
    ProxyStopper stopper{proxy};
    int failed = 0;
    std::vector<int> fds = connect_burst(proxy.port, &failed);
    EXPECT_EQ(failed, 0);
    const std::string request = "GET http://quillmere.stats/ HTTP/1.0\r\n\r\n";
    for (int fd : fds)
        ASSERT_TRUE(send_all(fd, request));
    int served = 0;
    for (int fd : fds) {
        if (recv_all(fd, 5000).rfind("HTTP/1.0 200 OK\r\n", 0) == 0)
            served++;
        close(fd);
    }
    EXPECT_EQ(served, BURST);
}

TEST(Burst, GateRefusesEveryClientOfABurstAtHighLoad)
{
    LoadStandIn sampler;
    sampler.print_load("9.00");
    Proxy proxy = start_proxy_with_env({"-w", "2"}, sampler.env());
    ProxyStopper stopper{proxy};
    int failed = 0;
    std::vector<int> fds = connect_burst(proxy.port, &failed);
    EXPECT_EQ(failed, 0);
    int refused = 0;
    for (int fd : fds) {
        // The page comes unasked: the gate answers before any request.
        std::string got = recv_all(fd, 5000);
        if (got == REFUSAL_PAGE)
            refused++;
        close(fd);
    }
    EXPECT_EQ(refused, BURST);
}
