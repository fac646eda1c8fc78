// A stand-in for the uptime command that the proxy's load sampler runs: a
// shell script in a folder of its own, which becomes the proxy's whole
// PATH.  What the next runs do is set from the test: print a load chosen
// here, sleep first, or not be there at all.
#pragma once

#include <string>

#include "support/process.hpp"

class UptimeStandIn {
public:
    // Prints a one-minute load of 0.00 until told otherwise.
    UptimeStandIn();
    UptimeStandIn(const UptimeStandIn&) = delete;
    UptimeStandIn& operator=(const UptimeStandIn&) = delete;

    // The environment to start the proxy with: PATH is the stand-in's
    // folder and nothing else.
    EnvVars env() const;

    // Runs from now on print an uptime line whose one-minute load reads
    // load ("1.05"), with colons in its clock time and uptime before it.
    void print_load(const std::string& load);
    // Runs from now on sleep this long before they print (0: not at all).
    void sleep_first(int seconds);
    // No uptime on PATH from now on (put back by print_load).
    void remove();

    // How many runs have started so far.
    int runs() const;
    // Waits up to timeout_ms until at least n runs have started.
    bool wait_for_runs(int n, int timeout_ms) const;

private:
    void write_script();

    std::string dir_;
    std::string sleep_path_;
    std::string cat_path_;
};
