// Preloaded into the proxy (LD_PRELOAD) so that its readiness set cannot be
// created, as when the process has no descriptor left for one.
#include <cerrno>
#include <sys/epoll.h>

extern "C" int epoll_create1(int) noexcept
{
    errno = EMFILE;
    return -1;
}

extern "C" int epoll_create(int) noexcept
{
    errno = EMFILE;
    return -1;
}
