// The event loop.  Writes the refused counter; everything else is done by
// the handlers it calls.
//
// Readiness comes from one edge-triggered epoll set, so a pass costs what
// its ready records cost, however many connections are open.  A socket is
// entered once: a client's when it is admitted, an origin's when its
// connect starts (its events go to the client record until the connect is
// done, then to the origin's own record); closing the socket takes it out.
// The listener and the signal descriptor are in the same set.
// Events only set flags on the records and put them on the service queue:
//  - io.more: the socket may hold bytes not read yet (or its end);
//  - loop.out_ready: the socket can take pending output again;
//  - loop.connect_events: the origin connect under way has ended.
// A record stays queued while it has work it may do now (chunk_ready) and
// its partner has no pending output (backpressure).  A record held back by
// its partner's output is queued again when that output drains.
//
// Each pass serves the records queued when its wait returned, in list
// order (creation order), at most once; records queued or made during the
// pass are served from the next one.  The wait does not sleep while
// records are queued.
#include "app/event_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <ctime>
#include <sys/epoll.h>
#include <unistd.h>

#include "app/access.hpp"
#include "app/config.hpp"
#include "app/signals.hpp"
#include "conn/conn_list.hpp"
#include "http/forward.hpp"
#include "http/handle_request.hpp"
#include "http/pages.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"
#include "net/listener.hpp"
#include "net/origin.hpp"
#include "net/output.hpp"
#include "net/read_line.hpp"
#include "net/relay.hpp"
#include "net/resolver.hpp"

namespace {

constexpr int HOUSEKEEPING_PERIOD = 100;
constexpr int MAX_EVENTS = 256;
// How long the listener rests after an accept failed for want of
// descriptors; it stays readable meanwhile, so watching it would spin.
constexpr long ACCEPT_PAUSE_MS = 100;
// How often a record waiting for its output to leave before a reset is
// looked at again: the kernel says nothing when its queue empties.
constexpr long DRAIN_CHECK_MS = 10;

// What an event is for, in the low bits of its data: records are aligned,
// so a record's address has them clear.
constexpr uint64_t TAG_MASK = 7;
constexpr uint64_t TAG_RECORD = 0;
constexpr uint64_t TAG_CONNECT = 1;  // the origin connect of the client record
constexpr uint64_t TAG_RESOLVER = 2; // a resolver socket; the descriptor above the tag
constexpr uint64_t KEY_LISTENER = 3;
constexpr uint64_t KEY_SIGNALS = 7;
constexpr int TAG_BITS = 3;
// How often the connects under way are checked against their time limit.
constexpr long EXPIRY_CHECK_MS = 100;

// How often housekeeping hands freed heap memory back to the system: a
// burst of connections leaves many freed blocks behind, but trimming walks
// the heap, so not on every housekeeping pass.
constexpr long TRIM_PERIOD_MS = 10000;

constexpr uint32_t SOCKET_EVENTS = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

int gc_counter = 0;
int epoll_fd = -1;
int listener_fd = -1;
bool listener_watched = false;
long accept_paused_until = 0;
long trimmed_at = 0;
long expiry_checked_at = 0;
Conn** batch = nullptr;
size_t batch_cap = 0;

long now_ms()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

uint64_t record_key(const Conn* rec, uint64_t tag)
{
    return reinterpret_cast<uintptr_t>(rec) | tag;
}

// Returns 0, or -1 when the socket could not be entered.
int watch_fd(int op, int fd, uint32_t events, uint64_t key)
{
    epoll_event ev = {};
    ev.events = events;
    ev.data.u64 = key;
    return epoll_ctl(epoll_fd, op, fd, &ev);
}

// A socket that cannot be watched would never be served: its record is
// closed instead of being left to wait for the idle limit.
int watch_record(Conn* rec, int op, int fd, uint64_t tag)
{
    if (watch_fd(op, fd, SOCKET_EVENTS, record_key(rec, tag)) == 0)
        return 0;
    close_conn(rec);
    return -1;
}

// Keeps the listener in the set unless accepting rests.
void watch_listener(bool wanted)
{
    if (wanted == listener_watched)
        return;
    if (wanted)
        listener_watched = watch_fd(EPOLL_CTL_ADD, listener_fd, EPOLLIN, KEY_LISTENER) == 0;
    else
        listener_watched = epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listener_fd, nullptr) != 0;
}

bool may_read(const Conn* rec)
{
    return rec->pending_fd < 0 && !rec->io.reset &&
           (rec->peer == nullptr || !has_output(rec->peer));
}

bool has_work(const Conn* rec)
{
    if (rec->type == HOLDER)
        return false;
    if (origin_pending(rec))
        return origin_has_news(rec);
    return may_read(rec) && chunk_ready(rec);
}

// The resolver asks for its sockets: level-triggered, since it reads only
// what it needs.
void watch_resolver(int fd, uint32_t events)
{
    uint64_t key = (static_cast<uint64_t>(fd) << TAG_BITS) | TAG_RESOLVER;
    if (events == 0) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    if (watch_fd(EPOLL_CTL_MOD, fd, events, key) != 0 && errno == ENOENT)
        watch_fd(EPOLL_CTL_ADD, fd, events, key);
}

// Accepts every client the listener holds, each through the load gate.
void admit_clients()
{
    for (;;) {
        sockaddr_storage peer = {};
        int fd = accept_client(&peer);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                accept_paused_until = now_ms() + ACCEPT_PAUSE_MS;
                watch_listener(false);
            }
            return;
        }
        const auto* from = reinterpret_cast<const sockaddr*>(&peer);
        if (!client_admitted(from)) {
            // Not read, not gated, not logged: a denied flood costs an
            // accept and a write each.
            Stats.denied++;
            send_error(fd, 403, "Access denied!");
            close(fd);
            continue;
        }
        if (!load_gate_admits(Config.max_load, Stats.load_average)) {
            Stats.refused++;
            send_error(fd, 503, OVERLOAD_MESSAGE);
            close(fd);
            continue;
        }
        Conn* rec = add_conn(CLIENT, fd);
        note_admission(rec, from);
        prepare_client(rec);
        watch_record(rec, EPOLL_CTL_ADD, fd, TAG_RECORD);
    }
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

void start_request(Conn* rec)
{
    RequestPolicy policy = {Config.stathost, &Config.tunnel_ports, destination_allowed};
    handle_request(rec, policy);
}

void reach_origin(Conn* rec)
{
    switch (advance_request(rec)) {
    case REQUEST_CONNECTING:
        watch_record(rec, EPOLL_CTL_ADD, rec->pending_fd, TAG_CONNECT);
        break;
    case REQUEST_PAIRED:
        // The origin socket's events are the origin record's from now on.
        if (!rec->peer->dead)
            watch_record(rec->peer, EPOLL_CTL_MOD, rec->peer->fd, TAG_RECORD);
        break;
    case REQUEST_WAITING:
    case REQUEST_ENDED:
        break;
    }
}

// A record whose partner ended with an error: once what it was given has
// left, it is closed with a reset.
void drain(Conn* rec)
{
    flush_out(rec);
    if (output_gone(rec))
        close_conn(rec);
}

void serve(Conn* rec)
{
    if (origin_pending(rec)) {
        if (origin_has_news(rec))
            reach_origin(rec);
        return;
    }
    if (rec->loop.out_ready) {
        rec->loop.out_ready = 0;
        flush_out(rec);
        // The partner was held back while this output waited.
        if (!has_output(rec) && rec->peer != nullptr && !rec->peer->dead)
            queue_conn(rec->peer);
    }
    if (!may_read(rec) || !chunk_ready(rec))
        return;
    if (rec->type == CLIENT)
        start_request(rec);
    else
        relay_chunk(rec);
}

// Takes the queued records off the queue, in list order.
size_t take_batch()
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
    return n;
}

void drain_all()
{
    Conn* rec = first_queued(DRAIN_QUEUE);
    while (rec != nullptr) {
        Conn* next = rec->loop.drain.next;
        drain(rec);
        rec = next;
    }
}

long wait_timeout(long max_wait_ms)
{
    long timeout = first_queued() != nullptr ? 0 : max_wait_ms;
    long pause_left = accept_paused_until - now_ms();
    watch_listener(pause_left <= 0);
    if (pause_left > 0 && pause_left < timeout)
        timeout = pause_left;
    if (first_queued(DRAIN_QUEUE) != nullptr && DRAIN_CHECK_MS < timeout)
        timeout = DRAIN_CHECK_MS;
    if (first_queued(TIMED_QUEUE) != nullptr && EXPIRY_CHECK_MS < timeout)
        timeout = EXPIRY_CHECK_MS;
    return resolver_wait_ms(static_cast<int>(timeout));
}

// Connects whose time has run out are served as failed.
void expire_connects()
{
    if (first_queued(TIMED_QUEUE) == nullptr)
        return;
    long now = now_ms();
    if (now - expiry_checked_at < EXPIRY_CHECK_MS)
        return;
    expiry_checked_at = now;
    origin_expire(now);
}

} // namespace

LoopSetup open_loop(int listener, int signals, int wake)
{
    if (epoll_fd >= 0)
        close(epoll_fd);
    gc_counter = 0;
    accept_paused_until = 0;
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0)
        return LOOP_NO_SET;
    listener_fd = listener;
    listener_watched = false;
    resolver_close();
    if (resolver_open(watch_resolver) != 0)
        return LOOP_NO_RESOLVER;
    watch_listener(true);
    if (!listener_watched)
        return LOOP_NO_LISTENER;
    for (int fd : {signals, wake})
        if (fd >= 0 && watch_fd(EPOLL_CTL_ADD, fd, EPOLLIN, KEY_SIGNALS) != 0)
            return LOOP_NO_SIGNALS;
    return LOOP_READY;
}

bool load_gate_admits(float max_load, float load_average)
{
    return max_load == 0.0f || max_load > load_average;
}

int watch_conn(Conn* rec)
{
    return watch_record(rec, EPOLL_CTL_ADD, rec->fd, TAG_RECORD);
}

void loop_iteration(int max_wait_ms)
{
    if (++gc_counter >= HOUSEKEEPING_PERIOD) {
        collect_garbage();
        kill_idle();
        gc_counter = 0;
        long now = now_ms();
        if (now - trimmed_at >= TRIM_PERIOD_MS) {
            release_free_memory();
            trimmed_at = now;
        }
    }

    epoll_event events[MAX_EVENTS];
    int ready = epoll_wait(epoll_fd, events, MAX_EVENTS, static_cast<int>(wait_timeout(max_wait_ms)));
    if (ready < 0)
        return;
    bool listener_ready = false;
    for (int i = 0; i < ready; i++) {
        if (events[i].data.u64 == KEY_LISTENER)
            listener_ready = true;
        else if (events[i].data.u64 == KEY_SIGNALS)
            take_signals();
        else
            note_event(events[i]);
    }
    if (quit_requested)
        return;
    resolver_tick();
    expire_connects();
    drain_all();
    if (ready == 0 && first_queued() == nullptr)
        return;
    size_t count = take_batch();

    if (listener_ready)
        admit_clients();

    for (size_t i = 0; i < count; i++) {
        Conn* rec = batch[i];
        // A handler earlier in this pass may have closed it.
        if (rec->type == HOLDER)
            continue;
        serve(rec);
        if (has_work(rec))
            queue_conn(rec);
    }
}
