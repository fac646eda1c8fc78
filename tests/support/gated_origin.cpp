/*
 * One background thread accepts connections, collects request heads and holds the peers, while the
 * test's side only sets atomic flags and reads the count of heads. The flags end the polling loop,
 * and the thread then answers or just closes each peer it holds.
 */
#include "support/gated_origin.hpp"

#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "support/sockets.hpp"

GatedOrigin::GatedOrigin()
{
    listen_fd_ = listen_on(INADDR_LOOPBACK, 4096, &port_);
    thread_ = std::thread([this] { run(); });
}

GatedOrigin::~GatedOrigin()
{
    // Set before the join, which would otherwise wait for a release or the deadline. The listener
    // is closed last because the thread polls it.
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

void GatedOrigin::run()
{
    struct Peer {
        int fd;
        std::string got;
        bool head_done;
    };
    std::vector<Peer> peers;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!stop_ && !release_ && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> watch;
        watch.push_back({listen_fd_, POLLIN, 0});
        // poll ignores an entry with descriptor -1, so a peer that is done no longer wakes the
        // loop, yet watch[i] still belongs to peers[i - 1].
        for (const Peer& p : peers)
            watch.push_back({p.head_done ? -1 : p.fd, POLLIN, 0});
        // The 50 ms limit bounds how long a change of the flags goes unnoticed.
        if (poll(watch.data(), watch.size(), 50) <= 0)
            continue;
        if (watch[0].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                peers.push_back({fd, "", false});
        }
        // Bounded by watch, not peers: a peer accepted just above has no entry until the next
        // round.
        for (size_t i = 1; i < watch.size(); i++) {
            if ((watch[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            Peer& p = peers[i - 1];
            char buf[4096];
            ssize_t n = read(p.fd, buf, sizeof buf);
            if (n > 0)
                p.got.append(buf, static_cast<size_t>(n));
            if (n <= 0 || p.got.find("\r\n\r\n") != std::string::npos) {
                p.head_done = true;
                heads_++;
            }
        }
    }
    for (Peer& p : peers) {
        if (release_) {
            // For "GET /c17 HTTP/1.0" the blanks are at 3 and 8, which gives the 4 characters
            // "/c17".
            size_t start = p.got.find(' ');
            size_t end = start == std::string::npos ? start : p.got.find(' ', start + 1);
            std::string path =
                end == std::string::npos ? "?" : p.got.substr(start + 1, end - start - 1);
            send_all(p.fd, "HTTP/1.0 200 OK\r\n\r\nreply " + path);
        }
        close(p.fd);
    }
}
