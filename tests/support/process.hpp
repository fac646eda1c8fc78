// Starting the built binary from a test, with a watchdog, and reading its
// log.  Every process started here is ended by its pid.
#pragma once

#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

// Variables set (or replaced) in the environment of a program a test starts.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The outcome of a program run to its end.
struct RunResult {
    int status;      // exit status, or 128 + signal
    std::string out; // standard output
    std::string err; // standard error
};

// Runs the quillmere binary with args in dir (a new temporary folder when
// empty), with a watchdog of timeout_s seconds and env added to the
// environment.
RunResult run_quillmere(const std::vector<std::string>& args, const std::string& dir = "",
                        int timeout_s = 10, const EnvVars& env = {});

// A fresh empty folder under the build tree's temporary area.
std::string make_temp_dir();

// A fresh folder that every user may enter and write, under the system's
// temporary folder ($TMPDIR, else /tmp): for programs that drop to another
// user before they write there (squid, the proxy with -u), which a build
// tree inside a private home folder would keep out.  It is removed, with
// all in it, when the test process exits.
std::string make_shared_temp_dir();

// A proxy started in the background.
struct Proxy {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
    std::string log_path;
};

// Starts quillmere on a free loopback port with its log in a new folder
// (one every user may enter when the args name a -u user; extra args are
// appended; -u "" unless the args name -u) and waits for
// "now accepting connections." in its log.  Fails the test when it does not
// come within 10 s.
Proxy start_proxy(const std::vector<std::string>& extra_args = {});

// Room for want descriptors in this process, for both ends of every
// connection, and for the proxy, which inherits the limit and raises its
// soft limit to the hard one.  Fails the test when the limit cannot be set.
void allow_descriptors(rlim_t want);

// The same, with the proxy's descriptor limit (soft and hard) set to
// max_fds before it starts.
Proxy start_proxy_with_fd_limit(const std::vector<std::string>& extra_args, int max_fds);

// The same, with env added to the proxy's environment (and, when max_fds
// is positive, its descriptor limit set).
Proxy start_proxy_with_env(const std::vector<std::string>& extra_args, const EnvVars& env,
                           int max_fds = 0);

// Sends sig and waits up to timeout_s for the proxy to exit; returns its
// status as RunResult.status does, or -1 (after SIGKILL) when it did not.
// The default leaves room for the 5 s a SIGTERM gives pairs still
// relaying.
int stop_proxy(Proxy& proxy, int sig = 15, int timeout_s = 10);

// The whole log file.
std::string read_file(const std::string& path);

// Writes data as the whole of the file at path, byte for byte.
void write_file(const std::string& path, const std::string& data);

// Waits up to timeout_ms for text to appear in the file; returns whether it did.
bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms = 5000);

// Whether the test runs as the machine's root, not as the root of a user
// namespace (where changing to another user is not possible).
bool real_root();

// A port on 127.0.0.1 that nothing listens on now.
int free_port();

// A wait status as RunResult.status gives it: the exit status, 128 +
// signal, or -1 for a process that neither exited nor was killed.
int decode_status(int status);
