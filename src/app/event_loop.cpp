// The event loop.  Writes the refused and denied counters; everything else
// is done by the handlers it calls.
//
// Readiness comes from one edge-triggered epoll set (app/readiness), so a
// pass costs what its ready records cost, however many connections are
// open.  A record stays queued while it has work it may do now
// (chunk_ready, or news of its origin) and its partner has no pending
// output (backpressure).  A record held back by its partner's output is
// queued again when that output drains.
//
// Each pass serves the records queued when its wait returned, in list
// order (creation order), at most once; records queued or made during the
// pass are served from the next one.  The wait does not sleep while
// records are queued, and is bounded by the timers that are due: the
// listener's rest, the resolver's, the connect limits, the resets waiting
// for their output to leave.
#include "app/event_loop.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <unistd.h>

#include "app/access.hpp"
#include "app/config.hpp"
#include "app/readiness.hpp"
#include "app/signals.hpp"
#include "conn/conn_list.hpp"
#include "http/forward.hpp"
#include "http/handle_request.hpp"
#include "http/pages.hpp"
#include "log/clock.hpp"
#include "log/rate_limit.hpp"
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
// How long the listener rests after an accept failed for want of
// descriptors; it stays readable meanwhile, so watching it would spin.
constexpr long ACCEPT_PAUSE_MS = 100;
// How often a record waiting for its output to leave before a reset is
// looked at again: the kernel says nothing when its queue empties.
constexpr long DRAIN_CHECK_MS = 10;
// How often the connects under way are checked against their time limit.
constexpr long EXPIRY_CHECK_MS = 100;
// How often housekeeping hands freed heap memory back to the system: a
// burst of connections leaves many freed blocks behind, but trimming walks
// the heap, so not on every housekeeping pass.
constexpr long TRIM_PERIOD_MS = 10000;

int gc_counter = 0;
int listener_fd = -1;
bool listener_watched = false;
long accept_paused_until = 0;
long trimmed_at = 0;
long expiry_checked_at = 0;
RateLimit accept_lines;


// Keeps the listener in the set unless accepting rests.
void rest_listener(bool resting)
{
    if (resting == !listener_watched)
        return;
    listener_watched = watch_listener(listener_fd, !resting);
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
        return origin_has_news(rec) || rec->io.hup;
    return may_read(rec) && chunk_ready(rec);
}

// Refuses a client before it has a record: the page, and a close.
void turn_away(int fd, int code, const char* message)
{
    send_error(fd, code, message);
    close(fd);
}

// Accepts every client the listener holds, each through the access list
// and the load gate.
void admit_clients()
{
    for (;;) {
        sockaddr_storage peer = {};
        int fd = accept_client(&peer);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                log_limited(accept_lines, "cannot accept a client: %s", strerror(errno));
                accept_paused_until = monotonic_ms() + ACCEPT_PAUSE_MS;
                rest_listener(true);
            }
            return;
        }
        const auto* from = reinterpret_cast<const sockaddr*>(&peer);
        if (!client_admitted(from)) {
            // Not read, not gated, not logged: a denied flood costs an
            // accept and a write each.
            Stats.denied++;
            turn_away(fd, 403, "Access denied!");
            continue;
        }
        if (!load_gate_admits(Config.max_load, Stats.load_average)) {
            Stats.refused++;
            turn_away(fd, 503, OVERLOAD_MESSAGE);
            continue;
        }
        Conn* rec = add_conn(CLIENT, fd);
        note_admission(rec, from);
        prepare_client(rec);
        watch_record(rec);
    }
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
        watch_connect(rec);
        break;
    case REQUEST_PAIRED:
        // The origin socket's events are the origin record's from now on.
        if (!rec->peer->dead)
            rewatch_record(rec->peer);
        break;
    case REQUEST_WAITING:
    case REQUEST_ENDED:
        break;
    }
}

void serve(Conn* rec)
{
    if (origin_pending(rec)) {
        // A client that has hung up or reset no longer waits for anything:
        // its lookup or connect ends with it.
        if (rec->io.hup)
            close_conn(rec);
        else if (origin_has_news(rec))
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

// Records whose partner ended with an error: once what they were given
// has left, they are closed with a reset.
void drain_all()
{
    Conn* rec = first_queued(DRAIN_QUEUE);
    while (rec != nullptr) {
        Conn* next = rec->loop.drain.next;
        flush_out(rec);
        if (output_gone(rec))
            close_conn(rec);
        rec = next;
    }
}

// Connects whose time has run out are served as failed.
void expire_connects()
{
    if (first_queued(TIMED_QUEUE) == nullptr)
        return;
    long now = monotonic_ms();
    if (now - expiry_checked_at < EXPIRY_CHECK_MS)
        return;
    expiry_checked_at = now;
    origin_expire(now);
}

void housekeeping()
{
    collect_garbage();
    kill_idle();
    long now = monotonic_ms();
    if (now - trimmed_at >= TRIM_PERIOD_MS) {
        release_free_memory();
        trimmed_at = now;
    }
}

long wait_timeout(long max_wait_ms)
{
    long timeout = first_queued() != nullptr ? 0 : max_wait_ms;
    if (accept_paused_until != 0) {
        long pause_left = accept_paused_until - monotonic_ms();
        if (pause_left <= 0) {
            accept_paused_until = 0;
            rest_listener(false);
        } else if (pause_left < timeout) {
            timeout = pause_left;
        }
    }
    if (first_queued(DRAIN_QUEUE) != nullptr && DRAIN_CHECK_MS < timeout)
        timeout = DRAIN_CHECK_MS;
    if (first_queued(TIMED_QUEUE) != nullptr && EXPIRY_CHECK_MS < timeout)
        timeout = EXPIRY_CHECK_MS;
    return resolver_wait_ms(static_cast<int>(timeout));
}

} // namespace

LoopSetup open_loop(int listener, int signals, int wake)
{
    gc_counter = 0;
    accept_paused_until = 0;
    if (readiness_open() != 0)
        return LOOP_NO_SET;
    listener_fd = listener;
    listener_watched = false;
    resolver_close();
    if (resolver_open(watch_resolver) != 0)
        return LOOP_NO_RESOLVER;
    rest_listener(false);
    if (!listener_watched)
        return LOOP_NO_LISTENER;
    for (int fd : {signals, wake})
        if (fd >= 0 && watch_signals(fd) != 0)
            return LOOP_NO_SIGNALS;
    return LOOP_READY;
}

bool load_gate_admits(float max_load, float load_average)
{
    return max_load == 0.0f || max_load > load_average;
}

void loop_iteration(int max_wait_ms)
{
    if (++gc_counter >= HOUSEKEEPING_PERIOD) {
        housekeeping();
        gc_counter = 0;
    }

    Readiness found = wait_ready(static_cast<int>(wait_timeout(max_wait_ms)));
    if (found.ready < 0)
        return;
    if (found.signals)
        take_signals();
    if (quit_requested)
        return;
    resolver_tick();
    expire_connects();
    drain_all();
    if (found.ready == 0 && first_queued() == nullptr)
        return;
    Conn** batch = nullptr;
    size_t count = take_batch(&batch);

    if (found.listener)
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
