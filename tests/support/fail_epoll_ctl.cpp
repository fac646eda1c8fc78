// Preloaded into the proxy (LD_PRELOAD) so that the readiness set takes no
// connection socket: every edge-triggered add fails with ENOSPC, as when
// the user's limit on watched descriptors is reached.  The listener, the
// signal descriptors and the resolver's sockets are watched without
// EPOLLET and still go in, so the proxy starts and accepts.
#include <cerrno>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) noexcept
{
    if (op == EPOLL_CTL_ADD && event != nullptr && (event->events & EPOLLET) != 0) {
        errno = ENOSPC;
        return -1;
    }
    return static_cast<int>(syscall(SYS_epoll_ctl, epfd, op, fd, event));
}
