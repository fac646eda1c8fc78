// The settings file parser on any bytes: every error names the file and a
// line that exists, a clean parse gives only values in their ranges, and
// whatever was read is freed again.
#include <cstring>
#include <string>
#include <string_view>

#include "app/config_file.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Not NUL-terminated: a parser that reads past its text is caught.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t lines = 0;
    for (size_t at = 0; at < text.size(); lines++) {
        size_t nl = text.find('\n', at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
    }

    FileSettings settings = {};
    ConfigErrors errors = {};
    size_t n = parse_config_text("f.conf", text, &settings, &errors);
    FUZZ_CHECK(n == errors.count);
    size_t last = 0;
    for (size_t i = 0; i < errors.count; i++) {
        const char* e = errors.items[i];
        FUZZ_CHECK(strncmp(e, "f.conf:", 7) == 0);
        unsigned long line = strtoul(e + 7, nullptr, 10);
        FUZZ_CHECK(line >= 1 && line <= lines && line >= last);
        last = line;
    }
    FUZZ_CHECK((settings.given & ~SET_ANY) == 0);
    if (errors.count == 0) {
        if (settings.given & SET_PORT)
            FUZZ_CHECK(settings.port >= 1 && settings.port <= 65535);
        if (settings.given & SET_IDLE)
            FUZZ_CHECK(settings.idle_ms >= 1000 && settings.idle_ms <= SETTING_TIME_MAX_S * 1000);
        if (settings.given & SET_TUNNEL_IDLE)
            FUZZ_CHECK(settings.tunnel_idle_ms >= 0 &&
                       settings.tunnel_idle_ms <= SETTING_TIME_MAX_S * 1000);
        if (settings.given & SET_MAX_LOAD)
            FUZZ_CHECK(settings.max_load >= 0.0f);
        if (settings.given & SET_LOG)
            FUZZ_CHECK(settings.log != nullptr && settings.log[0] != '\0');
        if (settings.given & SET_TUNNEL_PORTS)
            FUZZ_CHECK(settings.tunnel_ports.count >= 1);
    }
    file_settings_free(settings);
    config_errors_free(errors);
    return 0;
}
