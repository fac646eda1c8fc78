// A stand-in for the system's load average as the proxy's sampler reads
// it: a library preloaded into the proxy (support/fake_load.cpp) answers
// getloadavg from files in a folder of its own.  What the next samples
// give is set from the test: a load chosen here, a sleep first, or no
// figure at all.
#pragma once

#include <string>

#include "support/process.hpp"

class LoadStandIn {
public:
    // Gives a one-minute load of 0.00 until told otherwise.
    LoadStandIn();
    LoadStandIn(const LoadStandIn&) = delete;
    LoadStandIn& operator=(const LoadStandIn&) = delete;

    // The environment to start the proxy with: the library preloaded and
    // told where its folder is.
    EnvVars env() const;

    // Samples from now on read load ("1.05") as the one-minute load.
    void print_load(const std::string& load);
    // Samples from now on sleep this long first (0: not at all).
    void sleep_first(int seconds);
    // Samples from now on find no load figure (put back by print_load).
    void remove();

    // How many samples have started so far.
    int runs() const;
    // Waits up to timeout_ms until at least n samples have started.
    bool wait_for_runs(int n, int timeout_ms) const;

private:
    std::string dir_;
};
