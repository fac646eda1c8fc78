/*
 * Computes, from the bytes one side sent, the bytes a test expects after the proxy. with_via adds
 * only the Via line and carries on past 1xx heads; relayed treats a single final head and puts
 * CLOSE_LINE before the Via line. Both leave input that is not HTTP unchanged and take the line
 * from via_line, which builds it once per process.
 */
#include "support/relayed.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <unistd.h>

namespace {

std::string lower_name(const std::string& line)
{
    std::string name = line.substr(0, line.find(':'));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

} // namespace

const std::string& via_line()
{
    static const std::string line = [] {
        char host[256] = {};
        std::string name = gethostname(host, sizeof host - 1) == 0 ? host : "";
        bool token = !name.empty();
        for (char c : name)
            token =
                token && (isalnum(static_cast<unsigned char>(c)) ||
                          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
        // Only an HTTP token can stand here: "build_1" is kept, while an empty name or "my host"
        // gives "quillmere".
        return "Via: 1.1 " + (token ? name : std::string("quillmere")) + "\r\n";
    }();
    return line;
}

std::string with_via(const std::string& message)
{
    std::string out = message;
    // An answer that is not HTTP passes as it came.
    std::string first = message.substr(0, message.find('\n'));
    // A request is known by its first line, as in "GET / HTTP/1.1".
    if (!message.starts_with("HTTP/") && first.find(" HTTP/1.") == std::string::npos)
        return out;
    size_t start = 0;
    while (true) {
        // Whichever kind of empty line comes first ends the head: "A: b\r\n\r\n" matches at 4 and
        // the Via line goes in at 6; with bare LF it goes in at 5.
        size_t crlf = out.find("\r\n\r\n", start);
        size_t lf = out.find("\n\n", start);
        if (crlf == std::string::npos && lf == std::string::npos)
            return out;
        // The empty line begins after the last field line's end.
        size_t at =
            crlf != std::string::npos && (lf == std::string::npos || crlf < lf) ? crlf + 2 : lf + 1;
        out.insert(at, via_line());
        bool interim =
            out.compare(start, 10, "HTTP/1.1 1") == 0 || out.compare(start, 10, "HTTP/1.0 1") == 0;
        if (!interim)
            return out;
        // Past the Via line and the empty line, to where the next head begins.
        start = at + via_line().size() + (out[at + via_line().size()] == '\r' ? 2 : 1);
    }
}

std::string relayed(const std::string& reply)
{
    if (reply.compare(0, 5, "HTTP/") != 0)
        return reply;
    if (reply.compare(0, 10, "HTTP/1.0 1") == 0 || reply.compare(0, 10, "HTTP/1.1 1") == 0)
        ADD_FAILURE() << "relayed() does not know 1xx heads";
    size_t line = reply.find('\n');
    while (line != std::string::npos) {
        line++;
        size_t lf = reply.find('\n', line);
        if (lf == std::string::npos)
            return reply;
        if (lf == line || (lf == line + 1 && reply[line] == '\r'))
            return reply.substr(0, line) + CLOSE_LINE + via_line() + reply.substr(line);
        std::string name = lower_name(reply.substr(line, lf - line));
        if (name == "connection" || name == "keep-alive" || name == "proxy-connection")
            ADD_FAILURE() << "relayed() does not drop connection options";
        line = lf;
    }
    return reply;
}
