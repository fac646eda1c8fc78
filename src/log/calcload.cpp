// Load sampling through the uptime command.  Writes Stats.load_average.
#include "log/calcload.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

#include "log/log.hpp"
#include "log/stats.hpp"

bool parse_uptime_line(const char* line, float* load)
{
    const char* colon = strrchr(line, ':');
    if (colon == nullptr || colon[1] == '\0' || colon[2] == '\0')
        return false;
    const char* start = colon + 2;
    const char* comma = strchr(start, ',');
    if (comma == nullptr)
        return false;
    // The number is copied out so the conversion stops at the comma; the
    // line is at most 8191 bytes, and so is the copy.
    std::array<char, 8192> number;
    size_t len = static_cast<size_t>(comma - start);
    if (len >= number.size())
        return false;
    memcpy(number.data(), start, len);
    number[len] = '\0';
    return sscanf(number.data(), "%f", load) == 1;
}

void calcload()
{
    FILE* uptime = popen("uptime", "r");
    if (uptime == nullptr) {
        log_message(log_file, "calcload: unable to exec uptime!");
        Stats.load_average = 0.0f;
        return;
    }
    std::array<char, 8192> line;
    bool have_line = fgets(line.data(), static_cast<int>(line.size()), uptime) != nullptr;
    // The shell starts even when uptime cannot: it reports that as 127.
    int status = pclose(uptime);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        log_message(log_file, "calcload: unable to exec uptime!");
        Stats.load_average = 0.0f;
        return;
    }
    float load = 0.0f;
    if (have_line && parse_uptime_line(line.data(), &load))
        Stats.load_average = load;
}
