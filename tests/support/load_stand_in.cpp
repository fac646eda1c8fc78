/*
 * Steers the preloaded getloadavg through files in a temporary folder: the test writes "load" and
 * "sleep", and the library appends to "runs", which is counted here. The constructor writes both
 * control files, so they exist before a proxy can be started with env.
 */
#include "support/load_stand_in.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/timing.hpp"

namespace {

// Replaces path's content in one step, so that a sample under way reads
// the old content or the new one, never half of each.
void write_whole(const std::string& path, const std::string& text)
{
    // The temporary file is in the same folder, as rename cannot cross file systems, and the inner
    // scope flushes and closes it before the rename.
    std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    EXPECT_EQ(rename(temp.c_str(), path.c_str()), 0) << path;
}

} // namespace

LoadStandIn::LoadStandIn() : dir_(make_temp_dir())
{
    sleep_first(0);
    print_load("0.00");
}

EnvVars LoadStandIn::env() const
{
    return {{"LD_PRELOAD", FAKE_LOAD_LIBRARY},
            {"QUILLMERE_LOAD_DIR", dir_},
            {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

void LoadStandIn::print_load(const std::string& load)
{
    write_whole(dir_ + "/load", load + "\n");
}

void LoadStandIn::sleep_first(int seconds)
{
    write_whole(dir_ + "/sleep", std::to_string(seconds) + "\n");
}

void LoadStandIn::remove()
{
    EXPECT_EQ(unlink((dir_ + "/load").c_str()), 0);
}

int LoadStandIn::runs() const
{
    int n = 0;
    for (char c : read_file(dir_ + "/runs"))
        n += c == '\n';
    return n;
}

bool LoadStandIn::wait_for_runs(int n, int timeout_ms) const
{
    return wait_until([&] { return runs() >= n; }, timeout_ms);
}
