// The readiness set.  The data of each event says what it is for, in its
// low bits: records are aligned, so a record's address has them clear.
// Events only set flags on the records and put them on the service queue:
//  - io.more: the socket may hold bytes not read yet (or its end);
//  - io.fin, io.hup: the peer has sent all it will, or hung up;
//  - loop.out_ready: the socket can take pending output again;
//  - loop.connect_events: the origin connect under way has ended.
// An origin socket is entered once, when its connect starts, with its
// client's record; when the connect is done it is changed over to the
// origin's own record.  Closing a socket takes it out of the set.  A
// socket the set will not take is logged (rate-limited) with the cause;
// a record's is closed.
#include "app/readiness.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

#include "log/rate_limit.hpp"
#include "log/xmalloc.hpp"
#include "net/resolver.hpp"

namespace {

constexpr int MAX_EVENTS = 256;

constexpr uint64_t TAG_MASK = 7;
constexpr uint64_t TAG_RECORD = 0;
constexpr uint64_t TAG_CONNECT = 1;  // the origin connect of the client record
constexpr uint64_t TAG_RESOLVER = 2; // a resolver socket; the descriptor above the tag
constexpr uint64_t KEY_LISTENER = 3;
constexpr uint64_t KEY_SOCKS_LISTENER = 4;
constexpr uint64_t KEY_TLS_LISTENER = 5;
constexpr uint64_t KEY_SIGNALS = 7;
constexpr int TAG_BITS = 3;

constexpr uint32_t SOCKET_EVENTS = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

int epoll_fd = -1;
Conn** batch = nullptr;
size_t batch_cap = 0;
RateLimit watch_lines;

const char* op_name(int op)
{
    return op == EPOLL_CTL_ADD ? "add" : op == EPOLL_CTL_MOD ? "change" : "remove";
}

void log_watch_failure(int op, int fd, int err)
{
    log_limited(watch_lines, "cannot %s socket %d in the readiness set: %s", op_name(op), fd,
                strerror(err));
}

int watch_fd(int op, int fd, uint32_t events, uint64_t key)
{
    epoll_event ev = {};
    ev.events = events;
    ev.data.u64 = key;
    return epoll_ctl(epoll_fd, op, fd, &ev);
}

// The same, logging a failure.
int watch_fd_logged(int op, int fd, uint32_t events, uint64_t key)
{
    if (watch_fd(op, fd, events, key) == 0)
        return 0;
    int err = errno;
    log_watch_failure(op, fd, err);
    errno = err;
    return -1;
}

int watch_for(Conn* rec, int op, int fd, uint64_t tag)
{
    if (watch_fd_logged(op, fd, SOCKET_EVENTS, reinterpret_cast<uintptr_t>(rec) | tag) == 0)
        return 0;
    close_conn(rec);
    return -1;
}

void note_event(const epoll_event& ev)
{
    uint64_t tag = ev.data.u64 & TAG_MASK;
    if (tag == TAG_RESOLVER) {
        resolver_process(static_cast<int>(ev.data.u64 >> TAG_BITS), ev.events);
        return;
    }
    Conn* rec = reinterpret_cast<Conn*>(ev.data.u64 & ~TAG_MASK);
    // A record closed earlier in this pass may still have events here.
    if (rec->type == HOLDER)
        return;
    if (tag == TAG_CONNECT) {
        // Only while that connect is under way; the socket has been handed
        // to the origin's record since.
        if (rec->pending_fd < 0)
            return;
        rec->loop.connect_events |= ev.events;
    } else {
        if (ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            rec->io.more = 1;
        if (ev.events & EPOLLRDHUP)
            rec->io.fin = 1;
        if (ev.events & (EPOLLHUP | EPOLLERR))
            rec->io.hup = 1;
        if (ev.events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
            rec->loop.out_ready = 1;
    }
    queue_conn(rec);
}

} // namespace

int readiness_open()
{
    if (epoll_fd >= 0)
        close(epoll_fd);
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    return epoll_fd < 0 ? -1 : 0;
}

int watch_record(Conn* rec)
{
    return watch_for(rec, EPOLL_CTL_ADD, rec->fd, TAG_RECORD);
}

int watch_connect(Conn* rec)
{
    return watch_for(rec, EPOLL_CTL_ADD, rec->pending_fd, TAG_CONNECT);
}

int rewatch_record(Conn* rec)
{
    return watch_for(rec, EPOLL_CTL_MOD, rec->fd, TAG_RECORD);
}

bool watch_listener(int fd, bool wanted, ListenerKind kind)
{
    if (wanted)
        return watch_fd_logged(EPOLL_CTL_ADD, fd, EPOLLIN,
                               kind == SOCKS_LISTENER ? KEY_SOCKS_LISTENER
                               : kind == TLS_LISTENER ? KEY_TLS_LISTENER
                                                      : KEY_LISTENER) == 0;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr) == 0)
        return false;
    log_watch_failure(EPOLL_CTL_DEL, fd, errno);
    return true;
}

int watch_signals(int fd)
{
    return watch_fd_logged(EPOLL_CTL_ADD, fd, EPOLLIN, KEY_SIGNALS);
}

// Level-triggered, since the resolver reads only what it needs.
void watch_resolver(int fd, uint32_t events)
{
    uint64_t key = (static_cast<uint64_t>(fd) << TAG_BITS) | TAG_RESOLVER;
    if (events == 0) {
        // c-ares may report a socket it has closed already: gone from the
        // set with it, which is no failure.
        if (epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != ENOENT &&
            errno != EBADF)
            log_watch_failure(EPOLL_CTL_DEL, fd, errno);
        return;
    }
    if (watch_fd(EPOLL_CTL_MOD, fd, events, key) == 0)
        return;
    if (errno == ENOENT)
        watch_fd_logged(EPOLL_CTL_ADD, fd, events, key);
    else
        log_watch_failure(EPOLL_CTL_MOD, fd, errno);
}

Readiness wait_ready(int timeout_ms)
{
    epoll_event events[MAX_EVENTS];
    Readiness found = {};
    found.ready = epoll_wait(epoll_fd, events, MAX_EVENTS, timeout_ms);
    for (int i = 0; i < found.ready; i++) {
        if (events[i].data.u64 == KEY_LISTENER)
            found.listener = true;
        else if (events[i].data.u64 == KEY_SOCKS_LISTENER)
            found.socks_listener = true;
        else if (events[i].data.u64 == KEY_TLS_LISTENER)
            found.tls_listener = true;
        else if (events[i].data.u64 == KEY_SIGNALS)
            found.signals = true;
        else
            note_event(events[i]);
    }
    return found;
}

size_t take_batch(Conn*** out)
{
    size_t count = 0;
    for (Conn* rec = first_queued(); rec != nullptr; rec = rec->loop.service.next)
        count++;
    if (count > batch_cap) {
        size_t cap = batch_cap == 0 ? 256 : batch_cap;
        while (cap < count)
            cap *= 2;
        auto* grown = static_cast<Conn**>(xmalloc(cap * sizeof(Conn*)));
        free(batch);
        batch = grown;
        batch_cap = cap;
    }
    size_t n = 0;
    while (Conn* rec = first_queued()) {
        unqueue_conn(rec);
        batch[n++] = rec;
    }
    std::sort(batch, batch + n,
              [](const Conn* a, const Conn* b) { return a->loop.seq < b->loop.seq; });
    *out = batch;
    return n;
}
