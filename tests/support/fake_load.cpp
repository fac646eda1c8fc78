// Preloaded into the proxy (LD_PRELOAD): getloadavg reads the one-minute
// load from the file "load" in the folder QUILLMERE_LOAD_DIR names, after
// sleeping the seconds the file "sleep" there holds, and counts each call
// as a line of the file "runs" before anything else, so that a test can
// tell when the sampler is waiting on it.  Without a "load" file it fails
// as a system without the figure does.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The first line of the file at path, or "" when there is none.
std::string first_line(const std::string& path, bool* found)
{
    FILE* in = fopen(path.c_str(), "r");
    *found = in != nullptr;
    if (in == nullptr)
        return "";
    char line[64] = {};
    if (fgets(line, sizeof line, in) == nullptr)
        line[0] = '\0';
    fclose(in);
    return line;
}

} // namespace

extern "C" int getloadavg(double* loads, int count)
{
    const char* dir = getenv("QUILLMERE_LOAD_DIR");
    if (dir == nullptr || count < 1)
        return -1;
    std::string base = dir;
    if (FILE* runs = fopen((base + "/runs").c_str(), "a")) {
        fputs("run\n", runs);
        fclose(runs);
    }
    bool found = false;
    int seconds = atoi(first_line(base + "/sleep", &found).c_str());
    // The whole time, signals or not, as a command the sampler waited on
    // would take it.
    timespec left = {seconds, 0};
    while (seconds > 0 && nanosleep(&left, &left) != 0) {
    }
    std::string load = first_line(base + "/load", &found);
    if (!found)
        return -1;
    loads[0] = strtod(load.c_str(), nullptr);
    return 1;
}
