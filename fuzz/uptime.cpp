// The uptime-line parser on any line fgets can hand over from its 8192-byte
// buffer.  The slicing is checked against one done with std::string: the
// same number, read the same way, must come out, and a line without one
// must leave the result alone.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "log/calcload.hpp"

namespace {

constexpr size_t LINE_MAX = 8191;

// The number two bytes after the last ":" up to the next ",".
bool reference_load(const std::string& line, float* load)
{
    size_t colon = line.rfind(':');
    if (colon == std::string::npos || colon + 2 >= line.size())
        return false;
    size_t comma = line.find(',', colon + 2);
    if (comma == std::string::npos)
        return false;
    std::string number = line.substr(colon + 2, comma - colon - 2);
    return sscanf(number.c_str(), "%f", load) == 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> line = fuzz_line(data, size, LINE_MAX);

    const float untouched = -12345.5f;
    float load = untouched;
    bool ok = parse_uptime_line(line.data(), &load);
    float expected = untouched;
    bool expected_ok = reference_load(std::string(line.data()), &expected);

    FUZZ_CHECK(ok == expected_ok);
    if (!ok) {
        FUZZ_CHECK(load == untouched);
        return 0;
    }
    FUZZ_CHECK((std::isnan(load) && std::isnan(expected)) || load == expected);
    return 0;
}
