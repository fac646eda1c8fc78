/*
 * Starts the program under test as a child process, either to run to its end with its output
 * captured or to stay up as a proxy, and supplies the folders, files and waits around it.
 * Arguments and environment are laid out in the parent, then the child redirects its output,
 * changes folder and calls execve. The parent learns from the log that a proxy is ready and from
 * waitpid that a process has ended. A started proxy has to go through stop_proxy, which reaps it
 * and sets its pid to -1.
 */
#include "support/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The shared folders this test process made: outside the build tree
// nothing else clears them, so they go when the process exits (not when a
// child forked from it does).
std::vector<std::string>* shared_dirs = nullptr;
// A forked child inherits the list and the exit handler; comparing pids keeps it from deleting
// folders the parent still uses.
pid_t shared_dirs_owner = 0;

void remove_shared_dirs()
{
    if (getpid() != shared_dirs_owner)
        return;
    for (const std::string& dir : *shared_dirs) {
        // With an error code remove_all reports a failure instead of throwing, so one stubborn
        // folder does not keep the others from being removed.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

// The result points into the strings of args, which must stay alive and unchanged until execve has
// used it. The null at the end marks where the list stops.
std::vector<char*> make_argv(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUILLMERE_BINARY));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The test's own environment with env set in it, for execve: built before
// the fork, since the child of a threaded process must not allocate.
std::vector<std::string> make_env(const EnvVars& env)
{
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        bool replaced = false;
        // The "=" is part of the comparison, so that setting PATH replaces "PATH=/bin" but leaves
        // "PATH_INFO=x" alone.
        for (const auto& [name, value] : env)
            replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            out.push_back(entry);
    }
    for (const auto& [name, value] : env)
        out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Waits for pid up to timeout_ms; returns the decoded status or -1.
int wait_pid(pid_t pid, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // waitpid has no timeout of its own, so it is polled every 10 ms. The deadline is checked
    // after the call, so a timeout of 0 still collects a process that has already ended.
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return decode_status(status);
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

// Follows the shell's convention: an exit code stands as it is and a signal becomes 128 plus its
// number, so a process ended by SIGKILL (9) gives 137.
int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::string make_temp_dir()
{
    std::string base = std::string(QUILLMERE_BUILD_DIR) + "/test-tmp";
    mkdir(base.c_str(), 0777);
    // mkdir's mode is cut by the umask (0777 under 022 becomes 0755) and mkdtemp makes its folder
    // 0700, so both are opened by chmod for a process running as another user.
    chmod(base.c_str(), 0777);
    std::string templ = base + "/qmXXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    EXPECT_NE(made, nullptr);
    if (made != nullptr)
        chmod(made, 0777);
    return made ? std::string(made) : base;
}

std::string make_shared_temp_dir()
{
    // A relative TMPDIR is passed over, since the path would mean another place to a child that
    // changes its folder.
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/qmXXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    EXPECT_NE(made, nullptr) << templ << ": " << strerror(errno);
    if (made == nullptr)
        return make_temp_dir();
    chmod(made, 0777);
    if (shared_dirs == nullptr) {
        // Never freed, so the list is still there when the exit handler runs. The handler is
        // registered once, with the first folder.
        shared_dirs = new std::vector<std::string>;
        shared_dirs_owner = getpid();
        atexit(remove_shared_dirs);
    }
    shared_dirs->push_back(made);
    return made;
}

RunResult run_quillmere(const std::vector<std::string>& args, const std::string& dir, int timeout_s,
                        const EnvVars& env)
{
    std::string cwd = dir.empty() ? make_temp_dir() : dir;
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(err_pipe), 0);
    auto argv = make_argv(args);
    std::vector<std::string> env_strings = make_env(env);
    std::vector<char*> envp = pointers(env_strings);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        // _exit skips the exit handlers and buffered output inherited from the test. 126 means the
        // folder could not be entered, 127 that the program could not be run.
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent gives up its own write ends, or the pipes would never reach end of stream when
    // the child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult result = {-1, "", ""};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_pipes = 2;
    // Both pipes are read as data comes: draining one to its end first could leave the child
    // blocked on the other once that was full. The 100 ms poll lets the deadline be noticed while
    // the child is silent.
    while (open_pipes > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (auto& f : fds) {
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(f.fd, buf, sizeof buf);
            if (n <= 0) {
                close(f.fd);
                // poll ignores negative descriptors, so a finished pipe can keep its place in the
                // array.
                f.fd = -1;
                open_pipes--;
            } else {
                (f.fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    // Output and exit share one deadline: if the pipes close 4 s into a limit of 10 s, about 6000
    // ms remain for the exit.
    int left_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())
                                       .count());
    result.status = wait_pid(pid, left_ms > 0 ? left_ms : 0);
    if (result.status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "quillmere did not exit within " << timeout_s << " s";
    }
    return result;
}

bool real_root()
{
    if (getuid() != 0)
        return false;
    // The initial user namespace maps every id onto itself.
    std::string map = read_file("/proc/self/uid_map");
    // The starting values cannot pass the test below by themselves. The initial namespace reads "0
    // 0 4294967295", while a line such as "0 1000 1" is root only inside its own namespace and
    // fails on the outside id and the count.
    unsigned long inside = 1, outside = 1, count = 0;
    return sscanf(map.c_str(), "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 &&
           outside == 0 && count == 4294967295ul;
}

// Binding to port 0 makes the kernel pick a port, which getsockname reads back. The socket is
// closed before returning so that the caller's process can bind the port itself.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A file that cannot be opened reads as "", which lets the waits poll a log that does not exist
// yet.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look after the deadline catches text written during the last sleep.
    return read_file(path).find(text) != std::string::npos;
}

Proxy start_proxy(const std::vector<std::string>& extra_args)
{
    return start_proxy_with_fd_limit(extra_args, 0);
}

Proxy start_proxy_with_fd_limit(const std::vector<std::string>& extra_args, int max_fds)
{
    return start_proxy_with_env(extra_args, {}, max_fds);
}

Proxy start_proxy_with_env(const std::vector<std::string>& extra_args, const EnvVars& env,
                           int max_fds)
{
    Proxy proxy;
    bool names_user = false;
    bool drops_to_user = false;
    // "-u" followed by a name sets both flags; "-u" followed by "" sets only names_user, so the
    // proxy keeps the ordinary folder and no second "-u" is added.
    for (size_t i = 0; i < extra_args.size(); i++) {
        names_user = names_user || extra_args[i] == "-u";
        drops_to_user = drops_to_user || (extra_args[i] == "-u" && i + 1 < extra_args.size() &&
                                          !extra_args[i + 1].empty());
    }
    // A proxy that gives up root reopens its log as that user.
    proxy.dir = drops_to_user ? make_shared_temp_dir() : make_temp_dir();
    proxy.log_path = proxy.dir + "/quillmere.log";
    proxy.port = free_port();
    std::vector<std::string> args = {"-p", std::to_string(proxy.port), "-l", proxy.log_path};
    if (!names_user) {
        args.push_back("-u");
        args.push_back("");
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto argv = make_argv(args);
    std::vector<std::string> env_strings = make_env(env);
    std::vector<char*> envp = pointers(env_strings);
    pid_t pid = fork();
    if (pid == 0) {
        // A test that fails before stopping its proxy must not leave it
        // running, nor holding the test runner's output open.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null_fd = open("/dev/null", O_RDWR);
        int out_fd = open((proxy.dir + "/output.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        close(null_fd);
        close(out_fd);
        if (max_fds > 0) {
            // Soft and hard limits are set together, so that a proxy without privilege cannot
            // raise its limit again.
            rlimit limit = {static_cast<rlim_t>(max_fds), static_cast<rlim_t>(max_fds)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (chdir(proxy.dir.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    proxy.pid = pid;
    // The log line is the sign of readiness. If it does not come within 10 s the test is marked
    // failed and the Proxy returned has pid -1, which the guards leave alone.
    if (!wait_for_text(proxy.log_path, "now accepting connections.", 10000)) {
        ADD_FAILURE() << "quillmere did not start; log:\n" << read_file(proxy.log_path);
        stop_proxy(proxy, SIGKILL);
    }
    return proxy;
}

int stop_proxy(Proxy& proxy, int sig, int timeout_s)
{
    // Stopping a proxy a second time does nothing and returns -1.
    if (proxy.pid <= 0)
        return -1;
    kill(proxy.pid, sig);
    int status = wait_pid(proxy.pid, timeout_s * 1000);
    // The process outlasted its timeout: it is killed and reaped here, and the caller still gets
    // -1 rather than 137.
    if (status == -1) {
        kill(proxy.pid, SIGKILL);
        waitpid(proxy.pid, nullptr, 0);
    }
    proxy.pid = -1;
    return status;
}

void allow_descriptors(rlim_t want)
{
    rlimit limit = {};
    // A failed ASSERT returns from this function only; the calling test runs on unless it checks
    // for the failure.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // As root, leave the hard limit above the soft one, so that the
    // proxy's raise shows.
    if (getuid() == 0 && limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2 * want)
        limit.rlim_max = 2 * want;
    // For a want of 8192 and a hard limit of 4096, root gets 8192 under a hard limit of 16384, and
    // another user is held to 4096.
    limit.rlim_cur = std::min(want, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0) << "cannot allow " << want << " descriptors";
}
