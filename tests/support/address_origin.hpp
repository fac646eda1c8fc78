// Origins on a chosen loopback address, IPv4 or IPv6 (127.0.0.9, ::1), for
// tests that reach them by a name or a literal; and a listener that never
// completes a handshake.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Listens on address (a literal) at port (one the kernel picks when 0);
// its thread reads each connection's request head, records it, sends
// reply and closes.  Stops by itself after 120 s.
class AddressOrigin {
public:
    AddressOrigin(const std::string& address, const std::string& reply, int port = 0);
    ~AddressOrigin();
    AddressOrigin(const AddressOrigin&) = delete;
    AddressOrigin& operator=(const AddressOrigin&) = delete;

    // False when the address could not be bound (no IPv6 here, say).
    bool ready() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    // Every request head received, in order.
    std::string received();

private:
    void run();
    std::string reply_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

// A listener on address (host order) at port (kernel-picked when 0) whose
// accept queue is full and never drained: the kernel drops every further
// handshake packet, so a connect to it stays under way until the
// connecting side gives up.
class HandshakeHole {
public:
    explicit HandshakeHole(uint32_t address, int port = 0);
    ~HandshakeHole();
    HandshakeHole(const HandshakeHole&) = delete;
    HandshakeHole& operator=(const HandshakeHole&) = delete;

    // Whether the queue is full: a connect made now would not complete.
    bool ready() const { return ready_; }
    int port() const { return port_; }

private:
    int listen_fd_ = -1;
    int fillers_[3] = {-1, -1, -1};
    int port_ = 0;
    bool ready_ = false;
};
