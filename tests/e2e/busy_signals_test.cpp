// Signals while the proxy is busy: fifty clients run request after request
// through it, so it always has events ready or work queued.  A signal must
// still be acted on within its bound, not when the load stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/dump.hpp"
#include "support/guards.hpp"
#include "support/load_stand_in.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 50;
// The load stops by itself after this long, so the late action of a
// signal that waits for the load to end shows as a failed bound, not a hang.
constexpr int LOAD_MAX_S = 15;

// Clients on threads of their own, each running one request after another
// through the proxy until stopped or LOAD_MAX_S have passed.
class ClientLoad {
public:
    ClientLoad(int proxy_port, int origin_port)
    {
        const std::string request =
            "GET http://127.0.0.1:" + std::to_string(origin_port) + "/load HTTP/1.0\r\n\r\n";
        auto deadline = Clock::now() + std::chrono::seconds(LOAD_MAX_S);
        for (int i = 0; i < CLIENTS; i++) {
            threads_.emplace_back([this, proxy_port, request, deadline] {
                while (!stop_ && Clock::now() < deadline) {
                    Fd fd(connect_loopback(proxy_port));
                    if (fd.get() < 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        continue;
                    }
                    send_all(fd.get(), request);
                    bool eof = false;
                    if (!read_to_eof(fd.get(), 2000, eof).empty() && eof)
                        completed_++;
                }
            });
        }
    }
    ~ClientLoad()
    {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }
    ClientLoad(const ClientLoad&) = delete;
    ClientLoad& operator=(const ClientLoad&) = delete;

    long completed() const
    {
        return completed_.load();
    }

    // Waits until the load runs: many requests done, more under way.
    bool running() const
    {
        return wait_until([this] { return completed() >= 500; }, 10000);
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> completed_{0};
    std::vector<std::thread> threads_;
};

long ms_since(Clock::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// An origin with many workers, each answering one request after another
// with a body of 64 KiB, so that the proxy, not the origin, is what limits
// the load, and relaying each response takes many passes.
class BusyOrigin {
public:
    BusyOrigin()
    {
        listen_fd_ = listen_on(INADDR_LOOPBACK, 1024, &port_, SOCK_NONBLOCK);
        const std::string reply = "HTTP/1.0 200 OK\r\n\r\n" + std::string(64 * 1024, 'b');
        for (int i = 0; i < 16; i++) {
            workers_.emplace_back([this, reply] {
                while (!stop_) {
                    pollfd p = {listen_fd_, POLLIN, 0};
                    if (poll(&p, 1, 50) <= 0)
                        continue;
                    Fd fd(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
                    if (fd.get() < 0)
                        continue;
                    Origin::read_head(fd.get(), 2000);
                    send_all(fd.get(), reply);
                }
            });
        }
    }
    ~BusyOrigin()
    {
        stop_ = true;
        for (auto& t : workers_)
            t.join();
        close(listen_fd_);
    }
    BusyOrigin(const BusyOrigin&) = delete;
    BusyOrigin& operator=(const BusyOrigin&) = delete;

    int port() const
    {
        return port_;
    }

private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

} // namespace

TEST(BusySignals, SigtermEndsTheProcessWithinASecondAndAHalf)
{
    BusyOrigin origin;
    Proxy proxy = start_proxy();
    ProxyStopper stopper(proxy);
    ASSERT_GT(proxy.pid, 0);
    ClientLoad load(proxy.port, origin.port());
    ASSERT_TRUE(load.running()) << "only " << load.completed() << " requests done";

    auto sent = Clock::now();
    int status = stop_proxy(proxy, SIGTERM, LOAD_MAX_S + 5);
    long took = ms_since(sent);
    EXPECT_EQ(status, 0);
    EXPECT_LE(took, 1500) << "SIGTERM under load took " << took << " ms";
    std::string log = read_file(proxy.log_path);
    EXPECT_EQ(count_of(log, "shutting down."), 1u);
    EXPECT_EQ(log.substr(log.rfind(": ") + 2), "shutting down.\n");
}

TEST(BusySignals, DumpAndLoadSampleWithinASecond)
{
    LoadStandIn sampler;
    sampler.print_load("0.25");
    BusyOrigin origin;
    Proxy proxy = start_proxy_with_env({}, sampler.env());
    ProxyStopper stopper(proxy);
    ASSERT_GT(proxy.pid, 0);
    ClientLoad load(proxy.port, origin.port());
    ASSERT_TRUE(load.running()) << "only " << load.completed() << " requests done";

    {
        SCOPED_TRACE("SIGUSR1");
        auto sent = Clock::now();
        std::string log;
        EXPECT_TRUE(request_dump(proxy, log, 1000)) << "no dump after " << ms_since(sent) << " ms";
    }
    {
        SCOPED_TRACE("SIGALRM");
        sampler.print_load("4.50");
        int before = sampler.runs();
        auto sent = Clock::now();
        kill(proxy.pid, SIGALRM);
        EXPECT_TRUE(sampler.wait_for_runs(before + 1, 1000))
            << "no sample after " << ms_since(sent) << " ms";
        // The page shows what the sample took.
        Fd stats(connect_loopback(proxy.port));
        send_all(stats.get(), "GET http://quillmere.stats/ HTTP/1.0\r\n\r\n");
        EXPECT_NE(
            recv_all(stats.get(), LOAD_MAX_S * 1000).find("Current system load average: 4.50 "),
            std::string::npos);
    }
    EXPECT_GT(load.completed(), 500);
    EXPECT_EQ(stop_proxy(proxy, SIGTERM, LOAD_MAX_S + 5), 0);
}
