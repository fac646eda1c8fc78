// The event loop.  Writes gc_counter and the refused counter; everything
// else is done by the handlers it calls.
//
// The wait is ppoll over a set built afresh in every pass from conn_list,
// so any descriptor number works.  What each record is watched for follows
// from its state:
//  - a client whose origin connect is under way: its origin socket, for
//    writability;
//  - pending output: writability;
//  - reading: only while the partner has no pending output (backpressure),
//    and the wait does not sleep when a record already holds a chunk.
// Each record remembers its slot in the set, so the dispatch serves exactly
// the records watched in this pass; those appended by a handler have no
// slot yet and wait for the next pass.
#include "app/event_loop.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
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
// How long the listener rests after an accept failed for want of
// descriptors; it stays readable meanwhile, so watching it would spin.
constexpr long ACCEPT_PAUSE_MS = 100;

int gc_counter = 0;
pollfd* watch = nullptr;
size_t watch_cap = 0;
long accept_paused_until = 0;

long now_ms()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void reserve_watch(size_t n)
{
    if (n <= watch_cap)
        return;
    size_t cap = watch_cap == 0 ? 64 : watch_cap;
    while (cap < n)
        cap *= 2;
    auto* grown = static_cast<pollfd*>(xmalloc(cap * sizeof(pollfd)));
    free(watch);
    watch = grown;
    watch_cap = cap;
}

bool may_read(const Conn* rec)
{
    return rec->pending_fd < 0 && (rec->peer == nullptr || !has_output(rec->peer));
}

// A chunk, or the end of the input, is buffered, or the last read stopped
// at the bound and the socket may hold more.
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

// Enters rec in the set; returns true when it must be served without
// waiting for its socket.
bool watch_record(Conn* rec, size_t slot)
{
    pollfd& entry = watch[slot];
    entry.revents = 0;
    rec->slot = static_cast<int>(slot);
    if (rec->pending_fd >= 0) {
        entry.fd = rec->pending_fd;
        entry.events = POLLOUT;
        return false;
    }
    short events = has_output(rec) ? POLLOUT : 0;
    bool ready = false;
    if (may_read(rec)) {
        ready = input_ready(rec);
        if (!ready)
            events |= POLLIN;
    }
    // A record with nothing to wait for is left out of the wait, so that a
    // hang-up on a socket that must not be read yet cannot wake it again
    // and again.
    entry.fd = events != 0 ? rec->fd : -1;
    entry.events = events;
    return ready;
}

void admit_client()
{
    int fd = accept_client();
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            accept_paused_until = now_ms() + ACCEPT_PAUSE_MS;
        return;
    }
    if (load_gate_admits(Config.max_load, Stats.load_average)) {
        add_conn(CLIENT, fd);
        return;
    }
    Stats.refused++;
    send_error(fd, 503, "quillmere is not accepting connections due to high system load");
    close(fd);
}

void serve(Conn* rec, short revents)
{
    // A handler earlier in this pass may have closed it.
    if (rec->type == HOLDER)
        return;
    if (rec->pending_fd >= 0) {
        if (revents != 0)
            complete_request(rec);
        return;
    }
    if (revents & (POLLOUT | POLLERR | POLLHUP))
        flush_out(rec);
    if (!may_read(rec))
        return;
    if ((revents & (POLLIN | POLLERR | POLLHUP)) == 0 && !input_ready(rec))
        return;
    if (rec->type == CLIENT)
        handle_request(rec);
    else
        relay_chunk(rec);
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

    size_t count = 1;
    for (const Conn* rec = conn_list.next; rec != nullptr; rec = rec->next)
        count++;
    reserve_watch(count);

    long timeout = WAIT_MS;
    long pause_left = accept_paused_until - now_ms();
    watch[0].fd = pause_left > 0 ? -1 : listen_fd;
    watch[0].events = POLLIN;
    watch[0].revents = 0;
    if (pause_left > 0 && pause_left < timeout)
        timeout = pause_left;

    size_t slots = 1;
    Conn* last = nullptr;
    for (Conn* rec = conn_list.next; rec != nullptr; rec = rec->next) {
        if (rec->type == HOLDER)
            continue;
        if (watch_record(rec, slots++))
            timeout = 0;
        last = rec;
    }

    int ready = wait_for_events(watch, slots, static_cast<int>(timeout));
    if (ready < 0 || (ready == 0 && timeout != 0) || quit_requested) {
        for (Conn* rec = conn_list.next; rec != nullptr; rec = rec->next)
            rec->slot = -1;
        return;
    }

    if (watch[0].revents & POLLIN)
        admit_client();

    for (Conn* rec = conn_list.next; rec != nullptr && last != nullptr; rec = rec->next) {
        if (rec->slot >= 0) {
            short revents = watch[rec->slot].revents;
            rec->slot = -1;
            serve(rec, revents);
        }
        if (rec == last)
            break;
    }
}
