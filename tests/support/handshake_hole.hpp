// A listener that never completes a handshake, for tests of connects that
// do not finish.
#pragma once

#include <cstdint>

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
    bool ready() const
    {
        return ready_;
    }
    int port() const
    {
        return port_;
    }

private:
    int listen_fd_ = -1;
    int fillers_[3] = {-1, -1, -1};
    int port_ = 0;
    bool ready_ = false;
};
