/*
 * Reads HTTP requests off a socket for a test origin and picks out the fields it needs. Bytes
 * beyond one request stay in the caller's pending buffer, which must be passed again for the next
 * request on that connection.
 */
#include "support/http_origin.hpp"

#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

#include "support/sockets.hpp"
#include "support/timing.hpp"

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    return text;
}

// name must be in lower case, as only head is lowered. Lowering keeps the length, so positions
// found in low hold in head too. Repeated fields are joined with ", ", and a missing one gives "".
std::string header_value(const std::string& head, const std::string& name)
{
    std::string low = lower(head);
    std::string joined;
    for (size_t at = low.find("\n" + name + ":"); at != std::string::npos;
         at = low.find("\n" + name + ":", at + 1)) {
        size_t start = at + name.size() + 2;
        size_t end = head.find('\n', start);
        std::string value = head.substr(start, end - start);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.pop_back();
        joined += (joined.empty() ? "" : ", ") + value;
    }
    return joined;
}

bool read_request(int fd, std::string& pending, HttpRequest& req, int timeout_ms)
{
    // One deadline covers the head and the body together, not each read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto more = [&]() {
        int left = ms_left(deadline);
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        pending.append(buf, static_cast<size_t>(n));
        return true;
    };
    size_t head_end = std::string::npos;
    for (;;) {
        size_t crlf = pending.find("\r\n\r\n");
        size_t lf = pending.find("\n\n");
        // The earlier blank line ends the head, so one inside the body does not count: with crlf
        // at 20 and lf at 50, head_end is 24.
        if (crlf != std::string::npos && (lf == std::string::npos || crlf + 2 <= lf))
            head_end = crlf + 4;
        else if (lf != std::string::npos)
            head_end = lf + 2;
        if (head_end != std::string::npos)
            break;
        if (!more())
            return false;
    }
    req.head = pending.substr(0, head_end);
    pending.erase(0, head_end);
    size_t blank = req.head.find(' ');
    size_t blank2 = req.head.find(' ', blank + 1);
    req.method = req.head.substr(0, blank);
    req.target = req.head.substr(blank + 1, blank2 - blank - 1);
    req.wants_close =
        lower(header_value(req.head, "connection")).find("close") != std::string::npos;
    // A missing field gives "", which strtoul turns into 0: no body.
    size_t length = static_cast<size_t>(
        std::strtoul(header_value(req.head, "content-length").c_str(), nullptr, 10));
    // Sent before the body is read, because such a client may hold the body back until it sees
    // this.
    if (length > 0 && lower(header_value(req.head, "expect")) == "100-continue")
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    // On failure here the head has already left pending and req is partly filled.
    while (pending.size() < length)
        if (!more())
            return false;
    req.body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
}
