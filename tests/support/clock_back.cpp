// Preloaded into the proxy (LD_PRELOAD): once the file named by
// QUILLMERE_CLOCK_BACK exists, the wall clock reads one second earlier,
// as if it had been set back.  The monotonic clock is left alone.
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace {

using GetTime = int (*)(clockid_t, timespec*);

GetTime real_clock_gettime()
{
    static auto real = reinterpret_cast<GetTime>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

bool set_back()
{
    const char* path = getenv("QUILLMERE_CLOCK_BACK");
    struct stat st = {};
    return path != nullptr && stat(path, &st) == 0;
}

bool is_wall(clockid_t id)
{
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

} // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept
{
    int r = real_clock_gettime()(id, ts);
    if (r == 0 && is_wall(id) && set_back())
        ts->tv_sec -= 1;
    return r;
}

extern "C" time_t time(time_t* out) noexcept
{
    timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out != nullptr)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

extern "C" int gettimeofday(timeval* tv, void*) noexcept
{
    timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return 0;
}
