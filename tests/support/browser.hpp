// Headless Chromium for end-to-end tests: finding it, skipping without it
// (failing under CI), and running it on a fresh profile with a watchdog.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/programs.hpp"

// The browser named by QUILLMERE_CHROMIUM, or chromium or chromium-browser
// on PATH; "" when there is none.
std::string find_chromium();

// Skips the test when no Chromium is found, or fails it under CI.
#define REQUIRE_CHROMIUM(path)                                                                     \
    do {                                                                                           \
        if ((path).empty()) {                                                                      \
            if (getenv("CI") != nullptr)                                                           \
                FAIL() << "CI is set but no Chromium was found (chromium, chromium-browser, "      \
                          "QUILLMERE_CHROMIUM)";                                                   \
            GTEST_SKIP() << "no Chromium found (chromium, chromium-browser on PATH, or "           \
                            "QUILLMERE_CHROMIUM); install the Debian package chromium";            \
        }                                                                                          \
    } while (0)

inline constexpr int BROWSER_WATCHDOG_S = 60;

// Runs Chromium headless on a fresh profile with proxy_args (how it finds
// its proxy), then extra, then url; bounded by the watchdog.
ProgramRun run_headless_chromium(const std::string& chromium,
                                 const std::vector<std::string>& proxy_args,
                                 const std::vector<std::string>& extra, const std::string& url);

// The same through the proxy on 127.0.0.1:proxy_port, for loopback origins
// too (Chromium leaves them out of its proxy unless told otherwise).
ProgramRun run_chromium_through(const std::string& chromium, int proxy_port,
                                const std::vector<std::string>& extra, const std::string& url);
