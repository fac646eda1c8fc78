#include "support/uptime_stand_in.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/programs.hpp"
#include "support/timing.hpp"

namespace {

// Replaces path's content in one step, so that a run under way reads the
// old content or the new one, never half of each.
void write_whole(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    EXPECT_EQ(chmod(temp.c_str(), mode), 0) << temp;
    EXPECT_EQ(rename(temp.c_str(), path.c_str()), 0) << path;
}

} // namespace

UptimeStandIn::UptimeStandIn() : dir_(make_temp_dir())
{
    sleep_path_ = find_on_path("sleep");
    cat_path_ = find_on_path("cat");
    EXPECT_FALSE(sleep_path_.empty() || cat_path_.empty()) << "sleep and cat are needed on PATH";
    sleep_first(0);
    print_load("0.00");
}

EnvVars UptimeStandIn::env() const
{
    return {{"PATH", dir_}};
}

void UptimeStandIn::write_script()
{
    // The run is counted before anything else, so that a test can tell when
    // the sampler is waiting on it.
    write_whole(dir_ + "/uptime",
                "#!/bin/sh\n"
                "echo run >> " +
                    dir_ +
                    "/runs\n"
                    "seconds=$(" +
                    cat_path_ + " " + dir_ +
                    "/sleep)\n"
                    "[ \"$seconds\" = 0 ] || " +
                    sleep_path_ + " \"$seconds\"\n" + cat_path_ + " " + dir_ + "/line\n",
                0755);
}

void UptimeStandIn::print_load(const std::string& load)
{
    write_whole(dir_ + "/line",
                " 10:00:00 up 1 day,  2:03,  1 user,  load average: " + load + ", 0.40, 0.30\n");
    write_script();
}

void UptimeStandIn::sleep_first(int seconds)
{
    write_whole(dir_ + "/sleep", std::to_string(seconds) + "\n");
}

void UptimeStandIn::remove()
{
    EXPECT_EQ(unlink((dir_ + "/uptime").c_str()), 0);
}

int UptimeStandIn::runs() const
{
    int n = 0;
    for (char c : read_file(dir_ + "/runs"))
        n += c == '\n';
    return n;
}

bool UptimeStandIn::wait_for_runs(int n, int timeout_ms) const
{
    return wait_until([&] { return runs() >= n; }, timeout_ms);
}
