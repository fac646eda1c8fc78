/*
 * Runs python3 for the pip tests, first to write a package index into a folder, then to install
 * from it through a proxy. Nothing here serves the index, so the caller must have a server running
 * on index_port before pip_install.
 */
#include "support/pip_index.hpp"

#include "support/process.hpp"

ProgramRun make_pip_index(const std::string& dir)
{
    return run_program({"python3", QUILLMERE_SOURCE_DIR "/tests/support/simple_index.py", dir}, {},
                       30);
}

ProgramRun pip_install(int index_port, const std::string& proxy_url, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& env)
{
    std::vector<std::pair<std::string, std::string>> all = {{"HOME", make_temp_dir()}};
    all.insert(all.end(), env.begin(), env.end());
    // With no retries and a 10 s network timeout, a proxy that does not answer shows as a failed
    // install well before the 120 s given to the run.
    return run_program({"python3",
                        "-m",
                        "pip",
                        "--isolated",
                        "install",
                        "--no-cache-dir",
                        "--disable-pip-version-check",
                        "--no-input",
                        "--no-compile",
                        "--timeout",
                        "10",
                        "--retries",
                        "0",
                        "--index-url",
                        "http://127.0.0.1:" + std::to_string(index_port) + "/simple/",
                        "--proxy",
                        proxy_url,
                        "--target",
                        target,
                        "lanternfish"},
                       all, 120);
}
