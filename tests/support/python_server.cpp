/*
 * Serves a folder with python3 -m http.server for as long as a PythonServer lives. The constructor
 * picks the port, forks the server and tries to connect until that succeeds, the child exits or
 * ten seconds pass; ready_ is set only on success. The destructor stops and reaps the child, and
 * log reads the file that took its standard error.
 */
#include "support/python_server.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/process.hpp"
#include "support/sockets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string dotted(uint32_t address)
{
    in_addr addr = {};
    addr.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

} // namespace

PythonServer::PythonServer(const std::string& dir, uint32_t address, int port,
                           const std::string& protocol)
    : log_path_(dir + ".server.log"), host_(dotted(address))
{
    port_ = port != 0 ? port : free_port();
    std::string port_text = std::to_string(port_);
    std::vector<std::string> args = {"python3", "-m",      "http.server", "--bind",
                                     host_,     port_text, "--directory", dir};
    if (!protocol.empty()) {
        args.push_back("--protocol");
        args.push_back(protocol);
    }
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        // http.server writes its request lines to standard error, so this is the stream kept.
        dup2(log_fd, 2);
        execvp("python3", argv.data());
        _exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && Clock::now() < deadline) {
        int fd = connect_to(address, port_);
        if (fd >= 0) {
            close(fd);
            ready_ = true;
            break;
        }
        // The child is reaped here, so pid_ must be cleared, or the destructor would signal a pid
        // that may belong to another process.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PythonServer::~PythonServer()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // 250 checks 20 ms apart give the server about 5 s to end on SIGTERM before SIGKILL.
    for (int i = 0; i < 250; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::string PythonServer::log() const
{
    return read_file(log_path_);
}
