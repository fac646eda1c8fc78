/*
 * Picks a Chromium binary and builds the command line for one headless run, which goes to
 * run_program with the watchdog's limit. run_chromium_through only supplies the proxy switches and
 * leaves the rest to run_headless_chromium.
 */
#include "support/browser.hpp"

#include <unistd.h>

#include "support/process.hpp"

std::string find_chromium()
{
    const char* chosen = getenv("QUILLMERE_CHROMIUM");
    // A value that is set and not empty settles the search: an executable path is taken as it is,
    // anything else is looked up on PATH, and the default names are not tried.
    if (chosen != nullptr && *chosen != '\0')
        return access(chosen, X_OK) == 0 ? chosen : find_on_path(chosen);
    for (const char* name : {"chromium", "chromium-browser"}) {
        std::string path = find_on_path(name);
        if (!path.empty())
            return path;
    }
    return "";
}

ProgramRun run_headless_chromium(const std::string& chromium,
                                 const std::vector<std::string>& proxy_args,
                                 const std::vector<std::string>& extra, const std::string& url)
{
    // Each call makes a new profile directory, so no cache or cookies carry over between runs.
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-quic",
                                     "--user-data-dir=" + make_temp_dir()};
    // Chromium refuses to start as root with its sandbox on.
    if (geteuid() == 0)
        argv.push_back("--no-sandbox");
    argv.insert(argv.end(), proxy_args.begin(), proxy_args.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return run_program(argv, {}, BROWSER_WATCHDOG_S);
}

ProgramRun run_chromium_through(const std::string& chromium, int proxy_port,
                                const std::vector<std::string>& extra, const std::string& url)
{
    return run_headless_chromium(chromium,
                                 {"--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port),
                                  "--proxy-bypass-list=<-loopback>"},
                                 extra, url);
}
