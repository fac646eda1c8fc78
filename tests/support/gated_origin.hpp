// An origin that holds every request it gets until told to answer them all,
// so that every proxied pair stays open at the same time.
#pragma once

#include <atomic>
#include <string>
#include <thread>

// Accepts every connection and reads its request head, and answers them
// all only once released: until then each request is held.  Each answer
// names the path it was asked for ("GET /c17 HTTP/1.0" gets "reply /c17").
// At most 240 s, then it closes what it holds unanswered.
class GatedOrigin {
public:
    GatedOrigin();
    ~GatedOrigin();
    GatedOrigin(const GatedOrigin&) = delete;
    GatedOrigin& operator=(const GatedOrigin&) = delete;

    int port() const
    {
        return port_;
    }
    // How many request heads (or ends of stream before one) have arrived.
    int heads() const
    {
        return heads_.load();
    }
    void release()
    {
        release_ = true;
    }

private:
    void run();

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> release_{false};
    std::atomic<int> heads_{0};
    std::thread thread_;
};
