// The tests' own name server (tests/support/dns_server.py) started from a
// test, and the check that the test runs with private names, so that no
// query can leave the machine.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Why names may not be looked up here, or "" when they may: the test runs
// under tests/in_private_names and every name server /etc/resolv.conf
// names is a loopback address.
std::string private_names_problem();

// Why NameServer cannot serve here, or "" when it can: the private names
// above, and python3 on PATH to run it.
std::string name_server_problem();

// dns_server.py on 127.0.0.1 and 127.0.0.2 port 53, the two servers of
// tests/names/resolv.conf; killed by its pid when it goes out of scope.
class NameServer {
public:
    NameServer() = default;
    ~NameServer();
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    // Starts it with rows (see dns_server.py); false when it did not report
    // ready within 5 s.
    bool start(const std::vector<std::string>& rows);

private:
    pid_t pid_ = -1;
};
