// Loopback sockets for tests: connecting, sending and receiving with
// deadlines, a scripted origin server on its own thread, and the plain
// socket fixtures of the unit tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// A TCP connection to address (host order, such as 0x7f000002 for
// 127.0.0.2) and port, or -1.
int connect_to(uint32_t address, int port);

// Writes all of data; returns false on failure.
bool send_all(int fd, const std::string& data);

// Reads until end of stream or timeout_ms; returns what arrived.
std::string recv_all(int fd, int timeout_ms = 5000);

// Reads until end of stream or timeout_ms; eof tells which of them ended it.
std::string read_to_eof(int fd, int timeout_ms, bool& eof);

// Reads until end of stream, a failed read, or timeout_ms; *end gets 0 for
// an end of stream, the errno of a failed read (ECONNRESET for a reset), or
// -1 when the time ran out.
std::string read_to_end(int fd, int timeout_ms, int* end);

// Reads all of fds side by side until each reaches end of stream (or a
// failed read), or timeout_ms have passed in all; what each received, in
// order.  *ended gets how many of them ended.
std::vector<std::string> read_each_to_eof(const std::vector<int>& fds, int timeout_ms, int* ended);

// Waits up to timeout_ms until the peer has acknowledged every byte written
// to fd, so that closing with a reset cannot discard any of them.
bool wait_acknowledged(int fd, int timeout_ms = 5000);

// Reads until at least n bytes arrived, end of stream, or timeout_ms.
std::string recv_at_least(int fd, size_t n, int timeout_ms = 5000);

// Reads until text appears, end of stream, or timeout_ms.
std::string recv_until(int fd, const std::string& text, int timeout_ms = 5000);

// A close-on-exec TCP socket (with the extra socket type flags, such as
// SOCK_NONBLOCK) bound to addr (host order: INADDR_LOOPBACK, INADDR_ANY)
// at a port the kernel picks and listening with backlog; *port gets the
// port.  -1, *port 0 and nothing left open when any step fails.
int listen_on(uint32_t addr, int backlog, int* port, int flags = 0);

// The bytes that can be read from fd right now, without waiting.
std::string read_now(int fd);

// Whether fd becomes readable (or reports an error or hang-up) within
// timeout_ms.
bool wait_readable(int fd, int timeout_ms = 5000);

// Sets O_NONBLOCK on fd; fails the test when it cannot.
void set_nonblocking(int fd);

// A connected TCP pair on loopback: ends[0] the connecting end, ends[1]
// the accepted one.  False, with both ends -1 and nothing left open, when
// it cannot be made.
bool tcp_pair(int ends[2]);

// Closes fd so that its peer sees a connection reset instead of an end of
// stream.
void reset_close(int fd);

// How many entries /proc/self/fd lists now, or -1; only differences
// between two counts mean anything.
int count_open_fds();

// A non-blocking listener on 127.0.0.1 at a port the kernel picks, closed
// when it goes out of scope; connections are taken with accept_one.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const
    {
        return port_;
    } // 0 when the listener could not be set up
    // The next connection, waiting up to timeout_ms; -1 if none came.
    int accept_one(int timeout_ms = 5000);

private:
    int fd_ = -1;
    int port_ = 0;
};

// A listener on 127.0.0.1 (kernel-chosen port) whose thread accepts
// connections one after another and runs handler on each, then closes it.
// What every connection received before the handler returned is kept.
class Origin {
public:
    using Handler = std::function<void(int fd, Origin& origin)>;
    explicit Origin(Handler handler) : Origin("127.0.0.1", std::move(handler))
    {}
    // The same on address, a literal of either family (127.0.0.9, ::1), at
    // port (kernel-chosen when 0).
    Origin(const std::string& address, Handler handler, int port = 0);
    ~Origin();
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;

    // False when the address could not be bound (no IPv6 here, say).
    bool ready() const
    {
        return listen_fd_ >= 0;
    }
    int port() const
    {
        return port_;
    }
    int connections() const
    {
        return connections_.load();
    }
    // Append to the record of what the origin received (thread-safe).
    void record(const std::string& bytes);
    std::string received();

    // Handler helpers: read the request head (through the empty line).
    static std::string read_head(int fd, int timeout_ms = 5000);

private:
    void run();
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

// A handler that reads the request head, records it, and sends reply as
// it is, then closes.
Origin::Handler reply_with(const std::string& reply);

// reply_with an HTTP/1.0 response carrying body.
Origin::Handler respond_with(const std::string& body);

// The response respond_with sends for body, byte for byte.
std::string response_with(const std::string& body);
