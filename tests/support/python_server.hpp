// Python's http.server as an origin for end-to-end tests: a real server
// nobody here wrote, started on a loopback address and ended by its pid.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

class PythonServer {
public:
    // Serves dir on address (host order; 127.0.0.1 unless given) at port (a
    // free one when 0), speaking protocol ("HTTP/1.1" keeps connections
    // alive; "" leaves the server's own default, HTTP/1.0).  Waits up to
    // 10 s for it to accept connections.  Its request log goes to the file
    // dir + ".server.log".
    explicit PythonServer(const std::string& dir, uint32_t address = 0x7f000001, int port = 0,
                          const std::string& protocol = "");
    ~PythonServer();
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;

    bool ready() const
    {
        return ready_;
    }
    int port() const
    {
        return port_;
    }
    // The address in dotted form, as a URL names it.
    const std::string& host() const
    {
        return host_;
    }
    std::string log() const;

private:
    std::string log_path_;
    std::string host_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
};
