// Owners for what a test must not leave behind however it ends: a
// descriptor, a proxy it starts itself, or a proxy it started by hand.
#pragma once

#include <string>
#include <vector>

#include "support/process.hpp"

// Closes the descriptor it holds when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd)
    {}
    ~Fd()
    {
        reset();
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const
    {
        return fd_;
    }
    // Closes the descriptor held (if any) and holds fd instead.
    void reset(int fd = -1);

private:
    int fd_;
};

// Closes every descriptor it holds (those not -1) when it goes out of
// scope.
struct FdSet {
    std::vector<int> fds;
    FdSet() = default;
    ~FdSet();
    FdSet(const FdSet&) = delete;
    FdSet& operator=(const FdSet&) = delete;
};

// Starts a proxy with start_proxy(args) and kills it with SIGKILL when it
// goes out of scope, unless the test stopped it first.  Declared after the
// origins it talks to, it goes before them.
struct ProxyGuard {
    Proxy proxy;
    explicit ProxyGuard(const std::vector<std::string>& args = {});
    ~ProxyGuard();
    ProxyGuard(const ProxyGuard&) = delete;
    ProxyGuard& operator=(const ProxyGuard&) = delete;
};

// Kills a proxy that the test started itself with SIGKILL when it goes out
// of scope, unless the test stopped it first, so that none outlives the
// test (a proxy left running would also hold the test's output open).
struct ProxyStopper {
    Proxy& proxy;
    explicit ProxyStopper(Proxy& p) : proxy(p)
    {}
    ~ProxyStopper();
    ProxyStopper(const ProxyStopper&) = delete;
    ProxyStopper& operator=(const ProxyStopper&) = delete;
};

// A proxy started with -c and a settings file of the test's own (and
// args), killed with SIGKILL when it goes out of scope unless the test
// stopped it first.
struct ConfProxy {
    std::string dir;
    std::string conf; // dir + "/q.conf"
    Proxy proxy;
    explicit ConfProxy(const std::string& text, std::vector<std::string> args = {});
    ~ConfProxy();
    ConfProxy(const ConfProxy&) = delete;
    ConfProxy& operator=(const ConfProxy&) = delete;

    // Writes text as the file, sends SIGHUP and waits up to 5 s for the
    // log to say the outcome (want: "reloaded" or "failed") once more than
    // it had; whether it did.
    bool reload(const std::string& text, const std::string& want = "reloaded");
    // The proxy's metrics page.
    std::string metrics() const;
};
