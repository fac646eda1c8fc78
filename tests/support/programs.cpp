/*
 * Runs other programs for tests through fork and execvp, either to their end with both outputs
 * gathered in memory, or in the background with output going to a file. Each child leads a process
 * group whose id is its pid, so one kill of the negative pid also reaches helpers it started.
 * run_program keeps the dead leader unreaped until that kill is done, while stop_program takes the
 * pid out of the Background first and then polls for the exit.
 */
#include "support/programs.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// argv as execvp takes it; the strings stay argv's.
std::vector<char*> exec_args(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// In the child, before exec: a process group of its own, standard input
// from /dev/null, and no proxy variables, so that the program talks to
// what the test names and to nothing the environment does.
void enter_own_group()
{
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
}

} // namespace

std::string find_on_path(const std::string& name)
{
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        // An empty PATH entry is skipped here, not taken as the current folder.
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

std::string system_python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : find_on_path("python3");
}

bool python_has_module(const std::string& module, const std::string& python)
{
    if (python.empty() || (python.find('/') == std::string::npos && find_on_path(python).empty()))
        return false;
    ProgramRun run = run_program({python, "-c", "import " + module}, {}, 30);
    return !run.timed_out && run.status == 0;
}

ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& env, int timeout_s)
{
    ProgramRun run;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return run;
    }
    std::vector<char*> args = exec_args(argv);
    pid_t pid = fork();
    if (pid == 0) {
        enter_own_group();
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit keeps the child from flushing the test's copied
        // output buffers or running its exit handlers.
        _exit(127);
    }
    // Done in parent and child alike, so the group exists whichever runs first and kill(-pid)
    // finds it.
    setpgid(pid, pid);
    // A pipe reports its end only after every write end is closed, the parent's included.
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    auto drain = [&](int wait_ms) {
        if (poll(fds, 2, wait_ms) <= 0)
            return false;
        bool any = false;
        for (auto& f : fds) {
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(f.fd, buf, sizeof buf);
            if (n <= 0) {
                close(f.fd);
                // poll ignores a negative descriptor, and the loops below take it as a pipe
                // already closed.
                f.fd = -1;
            } else {
                (f.fd == out_pipe[0] ? run.out : run.err).append(buf, static_cast<size_t>(n));
                any = true;
            }
        }
        return any;
    };
    auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        // Reading while waiting keeps a program that writes more than a pipe holds from blocking
        // until the watchdog fires; the 50 ms also paces the loop.
        drain(50);
        // Not reaped yet, so the pid (and the group id) cannot be reused
        // while the group is being killed below.
        siginfo_t info = {};
        // With WNOHANG, waitid also returns 0 when nothing has exited yet, leaving si_pid at the 0
        // set above, so the pid is compared too.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            break;
        if (Clock::now() >= deadline) {
            run.timed_out = true;
            break;
        }
    }
    // Whatever the program left behind in its group goes with it.
    kill(-pid, SIGKILL);
    // Output written just before the exit may still sit in the pipes. The 2 s bound covers a
    // process that moved to another group and still holds a write end.
    auto drain_deadline = Clock::now() + std::chrono::seconds(2);
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && Clock::now() < drain_deadline)
        drain(50);
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = decode_status(status);
    return run;
}

Background start_program(const std::vector<std::string>& argv, const std::string& output_path)
{
    Background program;
    program.output_path = output_path;
    std::vector<char*> args = exec_args(argv);
    pid_t pid = fork();
    if (pid == 0) {
        enter_own_group();
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The child creates the file, so it may not exist yet when start_program returns.
        int out_fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return program;
    }
    setpgid(pid, pid);
    program.pid = pid;
    return program;
}

int stop_program(Background& program, int sig, int timeout_s)
{
    // Negated, a pid of 0 would signal the test's own group and -1 would name process 1.
    if (program.pid <= 0)
        return -1;
    pid_t pid = program.pid;
    // Cleared before the wait, so a second stop, such as BackgroundStopper's after the test's own,
    // returns at once.
    program.pid = -1;
    kill(-pid, sig);
    auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0)
            return -1;
        if (Clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        usleep(10000);
    }
    // Anything the program left in its group goes with it.
    kill(-pid, SIGKILL);
    return decode_status(status);
}
