// The event loop.  Writes gc_counter and the refused counter; everything
// else is done by the handlers it calls.
//
// Readiness comes from one edge-triggered epoll set, so a pass costs what
// its ready records cost, however many connections are open.  A socket is
// entered once: a client's when it is admitted, an origin's when its
// connect starts; closing the socket takes it out.
// Events only set flags on the records and put them on the service queue:
//  - in_more: the socket may hold bytes not read yet (or its end);
//  - out_ready: the socket can take pending output again;
//  - connect_ready: the origin connect under way has ended.
// A record stays queued while it has work it may do now: a buffered chunk,
// unread bytes, or the end of its input, and its partner has no pending
// output (backpressure).  A record held back by its partner's output is
// queued again when that output drains.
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
#include <ctime>
#include <sys/epoll.h>
#include <unistd.h>

#include "app/config.hpp"
#include "app/signals.hpp"
#include "conn/conn_list.hpp"
#include "http/handle_request.hpp"
#include "http/pages.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"
#include "net/listener.hpp"
#include "net/output.hpp"
#include "net/read_line.hpp"
#include "net/relay.hpp"

namespace {

constexpr int HOUSEKEEPING_PERIOD = 100;
constexpr int WAIT_MS = 1000;
constexpr int MAX_EVENTS = 256;
// How long the listener rests after an accept failed for want of
// descriptors; it stays readable meanwhile, so watching it would spin.
constexpr long ACCEPT_PAUSE_MS = 100;
// Event data for an origin socket carries its client record with this bit
// set: the socket is entered once, when its connect starts, and its events
// belong to the client's SERVER peer once the connect is done.
constexpr uintptr_t ORIGIN_TAG = 1;

int gc_counter = 0;
int epoll_fd = -1;
bool listener_watched = false;
long accept_paused_until = 0;
Conn** batch = nullptr;
size_t batch_cap = 0;

long now_ms()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Returns 0, or -1 when the socket could not be entered.
int watch_fd(int op, int fd, uint32_t events, void* data)
{
    epoll_event ev = {};
    ev.events = events;
    ev.data.ptr = data;
    return epoll_ctl(epoll_fd, op, fd, &ev);
}

constexpr uint32_t SOCKET_EVENTS = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

// A socket that cannot be watched would never be served: its record is
// closed instead of being left to wait for the idle limit.
void watch_record(Conn* rec)
{
    if (watch_fd(EPOLL_CTL_ADD, rec->fd, SOCKET_EVENTS, rec) != 0)
        close_conn(rec);
}

// Makes the epoll set on first use and keeps the listener in it unless
// accepting rests.
void watch_listener(bool wanted)
{
    if (epoll_fd < 0)
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (wanted == listener_watched)
        return;
    if (wanted)
        watch_fd(EPOLL_CTL_ADD, listen_fd, EPOLLIN, nullptr);
    else
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
    listener_watched = wanted;
}

bool may_read(const Conn* rec)
{
    return rec->pending_fd < 0 && (rec->peer == nullptr || !has_output(rec->peer));
}

// Unread bytes, a buffered chunk, or the end of the input.
bool input_ready(const Conn* rec)
{
    if (rec->in_more)
        return true;
    if (buf_empty(rec->in) && !rec->in_eof && !rec->in_error)
        return false;
    long n = rec->type == CLIENT ? peek_chunk(rec, REQUEST_LINE_MAX, false)
                                 : peek_chunk(rec, RELAY_CHUNK_MAX, relay_partial_ok(rec));
    return n != CHUNK_WAIT;
}

bool has_work(const Conn* rec)
{
    if (rec->type == HOLDER)
        return false;
    if (rec->pending_fd >= 0)
        return rec->connect_ready;
    return may_read(rec) && input_ready(rec);
}

void admit_client()
{
    int fd = accept_client();
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            accept_paused_until = now_ms() + ACCEPT_PAUSE_MS;
            watch_listener(false);
        }
        return;
    }
    if (load_gate_admits(Config.max_load, Stats.load_average)) {
        watch_record(add_conn(CLIENT, fd));
        return;
    }
    Stats.refused++;
    send_error(fd, 503, "quillmere is not accepting connections due to high system load");
    close(fd);
}

// The record an event is for, or null when it is gone.
Conn* event_record(const epoll_event& ev)
{
    auto data = reinterpret_cast<uintptr_t>(ev.data.ptr);
    Conn* rec = reinterpret_cast<Conn*>(data & ~ORIGIN_TAG);
    // A record closed earlier in this pass may still have events here.
    if (rec->type == HOLDER)
        return nullptr;
    if ((data & ORIGIN_TAG) == 0 || rec->pending_fd >= 0)
        return rec;
    // The connect is done: the origin socket is the SERVER peer's.  The two
    // are closed together, so a live client has a live peer.
    return rec->peer != nullptr && !rec->peer->dead ? rec->peer : nullptr;
}

void note_event(const epoll_event& ev)
{
    Conn* rec = event_record(ev);
    if (rec == nullptr)
        return;
    // While the connect is under way, what the client's own socket reports
    // is noted for when the pair exists.
    if (rec->pending_fd >= 0 && (reinterpret_cast<uintptr_t>(ev.data.ptr) & ORIGIN_TAG)) {
        rec->connect_ready = 1;
    } else {
        if (ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            rec->in_more = 1;
        if (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            rec->in_hup = 1;
        if (ev.events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
            rec->out_ready = 1;
    }
    queue_conn(rec);
}

void start_request(Conn* rec)
{
    handle_request(rec);
    if (rec->type == CLIENT && rec->pending_fd >= 0) {
        void* data = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(rec) | ORIGIN_TAG);
        if (watch_fd(EPOLL_CTL_ADD, rec->pending_fd, SOCKET_EVENTS, data) != 0)
            close_conn(rec);
    }
}

void serve(Conn* rec)
{
    if (rec->pending_fd >= 0) {
        if (rec->connect_ready) {
            rec->connect_ready = 0;
            complete_request(rec);
        }
        return;
    }
    if (rec->out_ready) {
        rec->out_ready = 0;
        flush_out(rec);
        // The partner was held back while this output waited.
        if (!has_output(rec) && rec->peer != nullptr && !rec->peer->dead)
            queue_conn(rec->peer);
    }
    if (!may_read(rec) || !input_ready(rec))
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
    for (Conn* rec = first_queued(); rec != nullptr; rec = rec->qnext)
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
    std::sort(batch, batch + n, [](const Conn* a, const Conn* b) { return a->seq < b->seq; });
    return n;
}

} // namespace

bool load_gate_admits(float max_load, float load_average)
{
    return max_load == 0.0f || max_load > load_average;
}

void loop_iteration()
{
    if (++gc_counter >= HOUSEKEEPING_PERIOD) {
        collect_garbage();
        kill_idle();
        gc_counter = 0;
    }

    long timeout = first_queued() != nullptr ? 0 : WAIT_MS;
    long pause_left = accept_paused_until - now_ms();
    watch_listener(pause_left <= 0);
    if (pause_left > 0 && pause_left < timeout)
        timeout = pause_left;

    epoll_event events[MAX_EVENTS];
    int ready = wait_for_events(epoll_fd, events, MAX_EVENTS, static_cast<int>(timeout));
    if (ready < 0 || (ready == 0 && first_queued() == nullptr) || quit_requested)
        return;

    bool listener_ready = false;
    for (int i = 0; i < ready; i++) {
        if (events[i].data.ptr == nullptr)
            listener_ready = true;
        else
            note_event(events[i]);
    }
    size_t count = take_batch();

    if (listener_ready)
        admit_client();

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
