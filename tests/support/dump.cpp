/*
 * Reads a counter by having the proxy append a dump to its log, waiting for one more end marker
 * than before, and parsing the number out of the last finished dump.
 */
#include "support/dump.hpp"

#include <csignal>
#include <cstdlib>

#include "support/timing.hpp"

namespace {

const std::string DUMP_END = "end debug dump.";

} // namespace

size_t count_of(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size()))
        count++;
    return count;
}

bool request_dump(const Proxy& proxy, std::string& log, int timeout_ms)
{
    // Counted before the signal goes out, so that a dump already in the log cannot end the wait.
    size_t before = count_of(read_file(proxy.log_path), DUMP_END);
    kill(proxy.pid, SIGUSR1);
    return wait_until(
        [&] {
            log = read_file(proxy.log_path);
            return count_of(log, DUMP_END) > before;
        },
        timeout_ms);
}

long dump_value(const std::string& log, const std::string& label)
{
    // Searching backwards from the last end marker passes over a dump still being written behind
    // it.
    size_t at = log.rfind(label + ": ", log.rfind(DUMP_END));
    if (at == std::string::npos)
        return -1;
    return std::strtol(log.c_str() + at + label.size() + 2, nullptr, 10);
}

long dumped_counter(const Proxy& proxy, const std::string& label)
{
    std::string log;
    if (!request_dump(proxy, log))
        return -1;
    return dump_value(log, label);
}
