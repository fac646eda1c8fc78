// Preloaded into the proxy (LD_PRELOAD) so that its readiness wait fails
// with EBADF once the process has waited for a second, as when the set's
// descriptor has been lost.  Until then the wait is the real one.
#include <cerrno>
#include <ctime>
#include <dlfcn.h>
#include <sys/epoll.h>

namespace {

using Wait = int (*)(int, epoll_event*, int, int);

long now_ms()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

long first_call = -1;

} // namespace

extern "C" int epoll_wait(int epfd, epoll_event* events, int max, int timeout)
{
    long now = now_ms();
    if (first_call < 0)
        first_call = now;
    if (now - first_call >= 1000) {
        errno = EBADF;
        return -1;
    }
    static auto real = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "epoll_wait"));
    return real(epfd, events, max, timeout);
}
