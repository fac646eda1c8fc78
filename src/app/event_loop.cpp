// The event loop.  Writes the refused, denied and kept_clients_shed
// counters; everything else is done by the handlers it calls.
//
// Readiness comes from one edge-triggered epoll set (app/readiness), so a
// pass costs what its ready records cost, however many connections are
// open.  A record stays queued while it has work it may do now
// (input_ready, or news of its origin) and its partner has no pending
// output (backpressure).  A record held back by its partner's output is
// queued again when that output drains.
//
// Each pass serves the records queued when its wait returned, in list
// order (creation order), at most once; records queued or made during the
// pass are served from the next one.  The wait does not sleep while
// records are queued, and otherwise lasts until the next deadline of the
// timer heap (conn/timers), where every bound lives: the listener's rest,
// the heap trim and the load sample here, and the idle rule, the connect,
// attempt and lookup bounds, c-ares's retries and the drain of resets in
// the files that own them.  The due timers run right after the wait.
//
// On shutdown the listener goes, clients not yet relaying are closed, and
// the pairs still relaying get a grace period to finish; what is left
// after it is reset, so that a cut body cannot pass for a whole one.
#include "app/event_loop.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sysexits.h>
#include <unistd.h>

#include "app/access.hpp"
#include "app/auth_gate.hpp"
#include "app/config.hpp"
#include "app/readiness.hpp"
#include "app/route_settings.hpp"
#include "app/signals.hpp"
#include "app/socks_client.hpp"
#include "conn/conn_list.hpp"
#include "conn/timeouts.hpp"
#include "conn/timers.hpp"
#include "http/roles.hpp"
#include "log/clock.hpp"
#include "log/log.hpp"
#include "log/rate_limit.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"
#include "net/connect.hpp"
#include "net/input.hpp"
#include "net/listener.hpp"
#include "net/origin.hpp"
#include "net/origin_pool.hpp"
#include "net/output.hpp"
#include "net/relay.hpp"
#include "net/resolver.hpp"
#include "net/tls_context.hpp"
#include "net/tls_transport.hpp"

namespace {

constexpr int HOUSEKEEPING_PERIOD = 100;
// How long the listener rests after an accept failed for want of
// descriptors; it stays readable meanwhile, so watching it would spin.
constexpr long ACCEPT_PAUSE_MS = 100;
// How often freed heap memory is handed back to the system: a burst of
// connections leaves many freed blocks behind, but trimming walks the
// heap, so not on every pass.
constexpr long TRIM_PERIOD_MS = 10000;

int gc_counter = 0;
bool listener_watched = false;
bool socks_listener_watched = false;
bool tls_listener_watched = false;
bool shutting_down = false;
bool grace_over = false;
Timer accept_pause = {};
Timer trim_timer = {};
Timer grace_timer = {};
RateLimit accept_lines;

// Keeps the listeners in the set unless accepting rests.
void rest_listener(bool resting)
{
    if (shutting_down && !resting)
        return;
    if (listen_fd >= 0 && resting == listener_watched)
        listener_watched = watch_listener(listen_fd, !resting);
    if (socks_listen_fd >= 0 && resting == socks_listener_watched)
        socks_listener_watched = watch_listener(socks_listen_fd, !resting, SOCKS_LISTENER);
    if (tls_listen_fd >= 0 && resting == tls_listener_watched)
        tls_listener_watched = watch_listener(tls_listen_fd, !resting, TLS_LISTENER);
}

bool may_read(const Conn* rec)
{
    return rec->pending_fd < 0 && !rec->io.reset &&
           (rec->peer == nullptr || !has_output(rec->peer));
}

bool has_work(const Conn* rec)
{
    if (rec->type == HOLDER || rec->role == nullptr)
        return false;
    if (origin_pending(rec))
        return origin_has_news(rec) || rec->io.hup;
    return may_read(rec) && rec->role->wants_read(rec);
}

void on_accept_pause(Timer*)
{
    rest_listener(false);
}

void on_trim_timer(Timer*)
{
    release_free_memory();
    timer_arm_in(&trim_timer, TRIM_PERIOD_MS, on_trim_timer, nullptr);
}

void on_grace_timer(Timer*)
{
    grace_over = true;
}

// Accepts every client the listener holds, each through the access list
// and the load gate; those of the SOCKS port through its own.  A client
// of the TLS port is refused with a close: a page before its handshake
// would be read as a broken one.
void admit_clients(int listener)
{
    for (;;) {
        sockaddr_storage peer = {};
        int fd = accept_from(listener, &peer);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                log_limited(accept_lines, "cannot accept a client: %s", strerror(errno));
                timer_arm_in(&accept_pause, ACCEPT_PAUSE_MS, on_accept_pause, nullptr);
                rest_listener(true);
            }
            return;
        }
        const auto* from = reinterpret_cast<const sockaddr*>(&peer);
        if (listener == socks_listen_fd) {
            socks_admit(fd, from);
            continue;
        }
        bool tls = listener == tls_listen_fd;
        if (!client_admitted(from)) {
            // Not read, not gated, not logged: a denied flood costs an
            // accept and a write each.
            Stats.denied++;
            if (tls)
                close(fd);
            else
                turn_away(fd, TURN_AWAY_DENIED);
            continue;
        }
        if (!load_gate_admits(Config.max_load, Stats.load_average)) {
            Stats.refused++;
            if (tls)
                close(fd);
            else
                turn_away(fd, TURN_AWAY_OVERLOADED);
            continue;
        }
        Conn* rec = add_conn(CLIENT, fd);
        note_admission(rec, from);
        // A TLS client becomes an HTTP one once its handshake is done.
        if (!tls)
            admit_client(rec);
        else if (tls_attach(rec, tls_context(), timeouts.tls_handshake_ms, admit_client) != 0) {
            log_limited(accept_lines, "cannot start a TLS session for a client");
            close_conn(rec);
            continue;
        }
        watch_record(rec);
    }
}

RequestPolicy current_policy()
{
    return {Config.stathost, &Config.tunnel_ports, destination_allowed, &host_rules};
}

void watch_change(Conn* rec, WatchChange change)
{
    switch (change) {
    case WATCH_CONNECT: watch_connect(rec); break;
    case WATCH_PEER:
        // The origin socket's events are the origin record's from now on.
        if (rec->peer != nullptr && !rec->peer->dead)
            rewatch_record(rec->peer);
        break;
    case WATCH_NOTHING: break;
    }
}

// One turn of a record, as its role says.
void serve(Conn* rec)
{
    const Role* role = rec->role;
    if (role == nullptr)
        return;
    if (origin_pending(rec)) {
        // A client that has hung up or reset no longer waits for anything:
        // its lookup or connect ends with it.
        if (rec->io.hup)
            close_conn(rec);
        else if (origin_has_news(rec) && role->on_origin != nullptr)
            watch_change(rec, role->on_origin(rec));
        return;
    }
    if (rec->loop.out_ready) {
        rec->loop.out_ready = 0;
        role->on_write(rec);
    }
    if (!may_read(rec) || !role->wants_read(rec))
        return;
    role->on_read(rec);
}

// An idle connection of the pool relays nothing: shutdown does not wait
// for it.
bool relaying(const Conn* rec)
{
    return (rec->type == IGNORE || rec->type == SERVER) && !pool_holds(rec);
}

bool any_relaying()
{
    for (const Conn* rec = conn_list.next; rec != nullptr; rec = rec->next)
        if (relaying(rec))
            return true;
    return false;
}

// One pass over what the wait found.
void run_pass(const Readiness& found)
{
    tls_pass_begins();
    timers_run(monotonic_ms());
    if (found.ready == 0 && first_queued() == nullptr)
        return;
    Conn** batch = nullptr;
    size_t count = take_batch(&batch);

    if (found.listener && !shutting_down)
        admit_clients(listen_fd);
    if (found.socks_listener && !shutting_down)
        admit_clients(socks_listen_fd);
    if (found.tls_listener && !shutting_down)
        admit_clients(tls_listen_fd);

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

// A socket whose close is held is closed for a descriptor before an idle
// pooled connection is given up for one.
bool give_up_descriptor()
{
    if (close_held())
        return true;
    if (!pool_give_up_one())
        return false;
    close_held();
    return true;
}

} // namespace

void set_record_hooks()
{
    free_descriptor = give_up_descriptor;
    free_client_descriptor = shed_waiting_client;
    set_request_policy(current_policy);
}

LoopSetup open_loop(int signals, int wake)
{
    set_record_hooks();
    gc_counter = 0;
    shutting_down = false;
    grace_over = false;
    timer_cancel(&accept_pause);
    timer_cancel(&grace_timer);
    timer_arm_in(&trim_timer, TRIM_PERIOD_MS, on_trim_timer, nullptr);
    if (readiness_open() != 0)
        return LOOP_NO_SET;
    listener_watched = false;
    socks_listener_watched = false;
    tls_listener_watched = false;
    resolver_close();
    if (resolver_open(watch_resolver) != 0)
        return LOOP_NO_RESOLVER;
    rest_listener(false);
    if ((listen_fd >= 0 && !listener_watched) ||
        (socks_listen_fd >= 0 && !socks_listener_watched) ||
        (tls_listen_fd >= 0 && !tls_listener_watched))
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

long next_wait_ms(long max_wait_ms)
{
    if (first_queued() != nullptr)
        return 0;
    return timers_wait_ms(monotonic_ms(), max_wait_ms);
}

void loop_iteration(int max_wait_ms)
{
    if (++gc_counter >= HOUSEKEEPING_PERIOD) {
        collect_garbage();
        gc_counter = 0;
    }

    Readiness found = wait_ready(static_cast<int>(next_wait_ms(max_wait_ms)));
    if (found.ready < 0) {
        // Anything but an interrupted wait would fail again at once: the
        // loop could only spin.
        if (errno == EINTR)
            return;
        int err = errno;
        log_message(log_file, "the readiness wait failed: %s (errno %d)!", strerror(err), err);
        exit(EX_OSERR);
    }
    if (found.signals) {
        take_signals();
        // The credential checks' results come through the same watch.
        auth_gate_collect();
    }
    if (quit_requested && !shutting_down)
        return;
    hold_sends(true);
    hold_closes(true);
    run_pass(found);
    // The requests first: the origins work on them while the closes go.
    hold_sends(false);
    hold_closes(false);
}

void finish_relaying(long grace_ms)
{
    // Closed now, not at the exit: a client that connects meanwhile is
    // refused rather than left waiting in the backlog.
    rest_listener(true);
    shutting_down = true;
    close_listener();
    timer_cancel(&accept_pause);
    // Nothing has been relayed to these yet: they end as they would when
    // the process exits.
    for (Conn* rec = conn_list.next; rec != nullptr; rec = rec->next)
        if (rec->type == CLIENT)
            close_conn(rec);
    pool_close_all();
    grace_over = false;
    timer_arm_in(&grace_timer, grace_ms, on_grace_timer, nullptr);
    while (!grace_over && any_relaying())
        loop_iteration();
    timer_cancel(&grace_timer);
    // Pairs that finished in the grace period left their origins idle.
    pool_close_all();
    for (Conn* rec = conn_list.next; rec != nullptr; rec = rec->next) {
        if (relaying(rec)) {
            rec->io.reset = 1;
            close_conn(rec);
        }
    }
}
