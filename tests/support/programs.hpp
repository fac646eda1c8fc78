// Running another program from a test (a client such as curl, or a
// browser) with a watchdog, its output captured.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The outcome of run_program.
struct ProgramRun {
    int status = -1; // exit status, or 128 + signal
    bool timed_out = false;
    std::string out;
    std::string err;
};

// The full path of an executable name found on PATH (/usr/bin:/bin when
// PATH is unset), or "" when there is none.
std::string find_on_path(const std::string& name);

// Runs argv (looked up on PATH) in a process group of its own with the
// proxy variables of the environment cleared and env set, standard input
// from /dev/null, and a watchdog of timeout_s seconds; when the program
// ends or the watchdog fires, the whole group is killed and reaped.
ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& env, int timeout_s);
