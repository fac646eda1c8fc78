// Running another program from a test (a client such as curl, or a
// browser) with a watchdog, its output captured, or in the background (a
// load balancer, a monitoring server) until the test stops it.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// Skips the test when path (what find_on_path gave for name) is empty, or
// fails it under CI, naming the Debian package that brings the program.
#define REQUIRE_PROGRAM(path, name, package)                                                       \
    do {                                                                                           \
        if ((path).empty()) {                                                                      \
            if (getenv("CI") != nullptr)                                                           \
                FAIL() << "CI is set but " name " was not found (Debian package " package ")";     \
            GTEST_SKIP() << name " not found; install the Debian package " package;                \
        }                                                                                          \
    } while (0)

// Skips the test when the interpreter python cannot import module, or
// fails it under CI, naming the Debian package that brings the module.
#define REQUIRE_PYTHON_MODULE_OF(python, module, package)                                          \
    do {                                                                                           \
        if (!python_has_module(module, python)) {                                                  \
            if (getenv("CI") != nullptr)                                                           \
                FAIL() << "CI is set but " << (python) << " cannot import " module                 \
                       << " (Debian package " package ")";                                         \
            GTEST_SKIP() << (python) << " cannot import " module                                   \
                         << "; install the Debian package " package;                               \
        }                                                                                          \
    } while (0)

// The same for python3 on PATH.
#define REQUIRE_PYTHON_MODULE(module, package) REQUIRE_PYTHON_MODULE_OF("python3", module, package)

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

// The interpreter Debian's python3-* packages install for, which may not
// be the first python3 on PATH (a pyenv shim, say); PATH's python3 when
// the system has none of its own.
std::string system_python();

// Whether python (a name on PATH or a path) runs and imports module (a
// dotted name).
bool python_has_module(const std::string& module, const std::string& python = "python3");

// Runs argv (looked up on PATH) in a process group of its own with the
// proxy variables of the environment cleared and env set, standard input
// from /dev/null, and a watchdog of timeout_s seconds; when the program
// ends or the watchdog fires, the whole group is killed and reaped.
ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& env, int timeout_s);

// A program started in the background by start_program.
struct Background {
    pid_t pid = -1;
    std::string output_path; // its standard output and error
};

// Starts argv (looked up on PATH) in a process group of its own, with the
// proxy variables of the environment cleared, standard input from
// /dev/null and both outputs appended to output_path; it is killed if the
// test process dies first.  pid is -1 when it could not be started.
Background start_program(const std::vector<std::string>& argv, const std::string& output_path);

// Sends sig to the program's process group and waits up to timeout_s for
// it to exit (SIGKILL after that); returns its status as ProgramRun.status
// has it, or -1 when it had to be killed or was not running.
int stop_program(Background& program, int sig = 15, int timeout_s = 5);

// Stops a background program with SIGKILL when it goes out of scope,
// unless the test stopped it first.
struct BackgroundStopper {
    Background& program;
    explicit BackgroundStopper(Background& p) : program(p)
    {}
    ~BackgroundStopper()
    {
        stop_program(program, 9, 5);
    }
    BackgroundStopper(const BackgroundStopper&) = delete;
    BackgroundStopper& operator=(const BackgroundStopper&) = delete;
};
