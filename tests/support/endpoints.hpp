// Clients from a chosen loopback address of either family, the proxy's
// counters as its metrics page shows them, and the descriptors a process
// holds: what the access tests look at.  Header only, so that every test
// binary can use it without linking more.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include "support/sockets.hpp"

// A socket address for an IPv4 or IPv6 literal at port; false for
// anything else.
inline bool literal_address(const char* literal, int port, sockaddr_storage* out, socklen_t* len)
{
    sockaddr_in in = {};
    sockaddr_in6 in6 = {};
    *out = sockaddr_storage{};
    if (inet_pton(AF_INET, literal, &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        memcpy(out, &in, sizeof in);
        *len = sizeof in;
        return true;
    }
    if (inet_pton(AF_INET6, literal, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        memcpy(out, &in6, sizeof in6);
        *len = sizeof in6;
        return true;
    }
    return false;
}

// The address literal_address makes of a literal the test knows to be one,
// as the resolver would hand it over; an empty address and a failed test
// for anything else.
inline sockaddr_storage address_of(const char* literal, int port = 0)
{
    sockaddr_storage storage = {};
    socklen_t len = 0;
    if (!literal_address(literal, port, &storage, &len))
        ADD_FAILURE() << "not a literal: " << literal;
    return storage;
}

// A stored address as the socket calls take it.
inline const sockaddr* as_sockaddr(const sockaddr_storage& storage)
{
    return reinterpret_cast<const sockaddr*>(&storage);
}

// A TCP connection to remote:port (literals of one family), from local
// (any port) when local is not null, with send and receive timeouts of
// 5 s so that no test blocks on it for long.  -1 when it cannot be made,
// with errno from the step that failed.
inline int connect_between(const char* local, const char* remote, int port)
{
    sockaddr_storage to = {};
    socklen_t to_len = 0;
    if (!literal_address(remote, port, &to, &to_len)) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_storage from = {};
    socklen_t from_len = 0;
    bool ok = true;
    if (local != nullptr)
        ok = literal_address(local, 0, &from, &from_len) &&
             bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) == 0;
    if (ok)
        ok = connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) == 0;
    if (!ok) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Whether a socket can be bound to ::1 here (the namespace may have no
// IPv6 on loopback).
inline bool ipv6_loopback_available()
{
    sockaddr_storage addr = {};
    socklen_t len = 0;
    literal_address("::1", 0, &addr, &len);
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    close(fd);
    return ok;
}

// Sends one HTTP/1.0 request line (and an empty line) from local to the
// proxy on 127.0.0.1:port and returns everything that came back before the
// proxy closed, or "" when the connection could not be made.
inline std::string ask_proxy(const char* local, int port, const std::string& url,
                             int timeout_ms = 5000)
{
    int fd = connect_between(local, "127.0.0.1", port);
    if (fd < 0)
        return "";
    send_all(fd, "GET " + url + " HTTP/1.0\r\n\r\n");
    std::string reply = recv_all(fd, timeout_ms);
    close(fd);
    return reply;
}

// The value of the counter quillmere_NAME_total on a metrics page, or -1
// when the page does not show it.
inline long metric_value(const std::string& page, const std::string& name)
{
    std::string label = "\nquillmere_" + name + "_total ";
    size_t at = page.find(label);
    if (at == std::string::npos)
        return -1;
    return strtol(page.c_str() + at + label.size(), nullptr, 10);
}

// The same for the series of a labelled counter:
// quillmere_NAME_total{LABELS}, labels as the page writes them
// (cause="refused").
inline long metric_value(const std::string& page, const std::string& name,
                         const std::string& labels)
{
    std::string series = "\nquillmere_" + name + "_total{" + labels + "} ";
    size_t at = page.find(series);
    if (at == std::string::npos)
        return -1;
    return strtol(page.c_str() + at + series.size(), nullptr, 10);
}

// The counter quillmere_NAME_total as the proxy on 127.0.0.1:port shows it
// to a client from local; -1 when the page did not come.
inline long proxy_metric(const char* local, int port, const std::string& name)
{
    return metric_value(ask_proxy(local, port, "http://quillmere.stats/metrics"), name);
}

// The absolute-form URL for path on host:port.
inline std::string url_of(const std::string& host, int port, const std::string& path = "")
{
    return "http://" + host + ":" + std::to_string(port) + "/" + path;
}

// Whether a connection waits on the non-blocking listener fd; takes and
// closes it if so.
inline bool someone_connected(int fd)
{
    int got = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (got < 0)
        return false;
    close(got);
    return true;
}

// How many descriptors the process pid holds, or -1.
inline int process_fd_count(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int count = 0;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            count++;
    closedir(d);
    return count;
}
