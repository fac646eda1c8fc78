/*
 * Decides whether a test may look up names, and runs the Python name server that then answers
 * them. The two checks return the reason against it as text, empty when there is none.
 * NameServer::start forks the server with its standard output on a pipe and returns once a ready
 * line arrives, the pipe ends or five seconds pass. The destructor kills and reaps the child
 * whatever start returned.
 */
#include "support/name_server.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/programs.hpp"
#include "support/timing.hpp"

std::string private_names_problem()
{
    const char* flag = getenv("QUILLMERE_PRIVATE_NAMES");
    if (flag == nullptr || std::string(flag) != "1")
        return "not inside in_private_names (no namespaces here, or not run through ctest)";
    std::ifstream conf("/etc/resolv.conf");
    std::string line;
    bool any = false;
    while (std::getline(conf, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        if (key != "nameserver")
            continue;
        any = true;
        if (value.rfind("127.", 0) != 0 && value != "::1")
            return "/etc/resolv.conf names a server beyond loopback: " + value;
    }
    return any ? "" : "/etc/resolv.conf names no server";
}

std::string name_server_problem()
{
    std::string problem = private_names_problem();
    if (!problem.empty())
        return problem;
    if (find_on_path("python3").empty())
        return "python3 is not installed (needed for the test's name server)";
    return "";
}

bool NameServer::start(const std::vector<std::string>& rows)
{
    // One child per object: a second fork would overwrite pid_, and the destructor could no longer
    // end the first.
    if (pid_ > 0)
        return false;
    std::string python = find_on_path("python3");
    if (python.empty())
        return false;
    int out[2];
    if (pipe(out) != 0)
        return false;
    std::vector<std::string> args = {
        python,     std::string(QUILLMERE_SOURCE_DIR) + "/tests/support/dns_server.py",
        "--listen", "127.0.0.1",
        "--listen", "127.0.0.2"};
    args.insert(args.end(), rows.begin(), rows.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With the parent's write end closed, a child that exits early gives end of file instead of a
    // five second wait.
    close(out[1]);
    std::string got;
    pollfd p = {out[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The line may arrive split over several reads, so the search covers all text so far.
    while (pid_ > 0 && got.find("ready\n") == std::string::npos && ms_left(deadline) > 0) {
        if (poll(&p, 1, ms_left(deadline)) <= 0)
            break;
        char buf[64];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    return got.find("ready\n") != std::string::npos;
}

NameServer::~NameServer()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}
