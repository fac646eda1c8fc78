/*
 * Builds the bytes a test expects a client to get for an origin's answer. relayed walks the head
 * line by line up to its empty line; a head it does not model adds a test failure but does not
 * stop the walk.
 */
#include "support/relayed.hpp"

#include <gtest/gtest.h>

namespace {

std::string lower_name(const std::string& line)
{
    // Without a colon, find gives npos and the whole line is taken.
    std::string name = line.substr(0, line.find(':'));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

} // namespace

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
        // In "HTTP/1.0 200 OK\r\nA: b\r\n\r\n" the empty line starts at 23 with its LF at 24, so
        // CLOSE_LINE goes in at 23.
        if (lf == line || (lf == line + 1 && reply[line] == '\r'))
            return reply.substr(0, line) + CLOSE_LINE + reply.substr(line);
        std::string name = lower_name(reply.substr(line, lf - line));
        if (name == "connection" || name == "keep-alive" || name == "proxy-connection")
            ADD_FAILURE() << "relayed() does not drop connection options";
        line = lf;
    }
    return reply;
}
