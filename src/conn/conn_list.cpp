// The connection list.  Writes the counters connections, garbage_collects
// and idle_kills.
//
// Every record has an idle timer, armed for its idle limit after the last
// bytes it or its peer moved; activity only notes the time, and the timer
// that comes due looks again, so a busy pair costs no heap work per read.
//
// A tail pointer makes appending constant time, and collect_garbage and
// kill_idle each make one walk; both give the results, order and counts of
// a walk that starts over at the head after every record it frees or closes,
// because a closed record is a HOLDER that such a walk passes over.
#include "conn/conn_list.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "conn/timeouts.hpp"
#include "conn/transport.hpp"
#include "log/clock.hpp"
#include "log/log.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"

// The head is a HOLDER that is never dead; only its next link is used.
Conn conn_list = {.fd = -1,
                  .type = HOLDER,
                  .role = nullptr,
                  .transport = nullptr,
                  .transport_state = nullptr,
                  .dead = 0,
                  .next = nullptr,
                  .prev = nullptr,
                  .peer = nullptr,
                  .created = 0,
                  .last_activity = 0,
                  .pending_fd = -1,
                  .origin = nullptr,
                  .exchange = nullptr,
                  .addr = {},
                  .admitted_ms = 0,
                  .io = {},
                  .loop = {}};

namespace {

Conn* tail = &conn_list;
unsigned long created_count = 0;
Conn* queue_heads[2] = {nullptr, nullptr};

// Sockets closed in this pass, still open; past the bound a close is not
// held.
bool closes_held = false;
std::array<int, 512> held_fds;
size_t held_count = 0;

QueueLink& link_of(Conn* rec, QueueKind kind)
{
    switch (kind) {
    case DRAIN_QUEUE: return rec->loop.drain;
    case SERVICE_QUEUE: break;
    }
    return rec->loop.service;
}

void unqueue_all(Conn* rec)
{
    for (QueueKind kind : {SERVICE_QUEUE, DRAIN_QUEUE})
        unqueue_conn(rec, kind);
}

// The last moment the record or its live peer moved bytes.
long pair_activity(const Conn* rec)
{
    long last = rec->last_activity;
    if (rec->peer != nullptr && !rec->peer->dead && rec->peer->last_activity > last)
        last = rec->peer->last_activity;
    return last;
}

bool is_idle(const Conn* rec, long now)
{
    long limit = rec->loop.idle_limit_ms;
    return rec->type != HOLDER && limit > 0 && now - pair_activity(rec) >= limit;
}

void close_idle(Conn* rec)
{
    if (rec->dead)
        return;
    if (rec->role != nullptr && rec->role->on_timer != nullptr)
        rec->role->on_timer(rec);
    close_conn(rec);
    Stats.idle_kills++;
}

// Both ends of a pair share their activity, so both are idle together.
void close_idle_pair(Conn* rec)
{
    Conn* peer = rec->peer;
    close_idle(rec);
    if (peer != nullptr)
        close_idle(peer);
}

void arm_idle(Conn* rec);

// The idle timer is armed for the limit after some activity; bytes moved
// since only push the deadline on, so it is checked again then.  Judged at
// its deadline, which has come: idle exactly when nothing moved since it
// was armed.
void on_idle_timer(Timer* timer)
{
    auto* rec = static_cast<Conn*>(timer->owner);
    if (is_idle(rec, timer->deadline_ms))
        close_idle_pair(rec);
    else
        arm_idle(rec);
}

void arm_idle(Conn* rec)
{
    if (rec->dead || rec->loop.idle_limit_ms <= 0) {
        timer_cancel(&rec->loop.idle);
        return;
    }
    timer_arm(&rec->loop.idle, pair_activity(rec) + rec->loop.idle_limit_ms, on_idle_timer, rec);
}

} // namespace

void note_admission(Conn* rec, const sockaddr* peer)
{
    sockaddr_in6& client = rec->addr;
    client = sockaddr_in6{};
    client.sin6_family = AF_INET6;
    if (peer->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(peer);
        client.sin6_port = v4->sin_port;
        client.sin6_addr.s6_addr[10] = 0xff;
        client.sin6_addr.s6_addr[11] = 0xff;
        memcpy(client.sin6_addr.s6_addr + 12, &v4->sin_addr, 4);
    } else if (peer->sa_family == AF_INET6) {
        client = *reinterpret_cast<const sockaddr_in6*>(peer);
    }
    rec->admitted_ms = monotonic_ms();
}

void queue_conn(Conn* rec, QueueKind kind)
{
    QueueLink& link = link_of(rec, kind);
    if (link.on || rec->dead)
        return;
    Conn*& head = queue_heads[kind];
    link.on = 1;
    link.prev = nullptr;
    link.next = head;
    if (head != nullptr)
        link_of(head, kind).prev = rec;
    head = rec;
}

void unqueue_conn(Conn* rec, QueueKind kind)
{
    QueueLink& link = link_of(rec, kind);
    if (!link.on)
        return;
    if (link.prev != nullptr)
        link_of(link.prev, kind).next = link.next;
    else
        queue_heads[kind] = link.next;
    if (link.next != nullptr)
        link_of(link.next, kind).prev = link.prev;
    link = QueueLink{};
}

Conn* first_queued(QueueKind kind)
{
    return queue_heads[kind];
}

Conn* add_conn(ConnType type, int fd)
{
    Conn* rec = static_cast<Conn*>(xmalloc(sizeof(Conn)));
    *rec = Conn{};
    rec->fd = fd;
    rec->type = type;
    rec->transport = &PLAIN_TRANSPORT;
    rec->pending_fd = -1;
    rec->loop.seq = ++created_count;
    rec->created = monotonic_ms();
    rec->last_activity = rec->created;
    rec->loop.idle_limit_ms = timeouts.idle_ms;
    arm_idle(rec);

    rec->prev = tail;
    tail->next = rec;
    tail = rec;

    Stats.connections++;
    return rec;
}

void hold_closes(bool on)
{
    if (!on)
        close_held();
    closes_held = on;
}

bool close_held()
{
    for (size_t i = 0; i < held_count; i++)
        close(held_fds[i]);
    bool any = held_count > 0;
    held_count = 0;
    return any;
}

void close_conn(Conn* rec)
{
    if (rec->dead)
        return;
    if (rec->io.reset) {
        // A zero linger turns the close into a reset, so the far end reads
        // an error rather than a clean end of stream.
        linger hard = {1, 0};
        setsockopt(rec->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    // First, while the record is whole: the pool finds its entry by the
    // socket, the protocol layer writes the request's log line.
    if (rec->role != nullptr && rec->role->on_close != nullptr)
        rec->role->on_close(rec);
    if (rec->loop.held && !rec->io.reset && !buf_empty(rec->io.out)) {
        iovec held = {const_cast<char*>(buf_bytes(rec->io.out)), buf_size(rec->io.out)};
        msghdr msg = {};
        msg.msg_iov = &held;
        msg.msg_iovlen = 1;
        rec->transport->send(rec, &msg, 0);
    }
    if (rec->transport->close != nullptr)
        rec->transport->close(rec);
    if (closes_held && !rec->io.reset && held_count < held_fds.size())
        held_fds[held_count++] = rec->fd;
    else
        close(rec->fd);
    rec->fd = -1;
    if (rec->pending_fd >= 0) {
        close(rec->pending_fd);
        rec->pending_fd = -1;
    }
    buf_release(rec->io.in);
    buf_release(rec->io.out);
    close_pipe(rec);
    unqueue_all(rec);
    timer_cancel(&rec->loop.idle);
    rec->dead = 1;
    rec->type = HOLDER;
    rec->role = nullptr;
}

void set_role(Conn* rec, const Role* role)
{
    rec->role = role;
    rec->type = role->type;
}

void close_pipe(Conn* rec)
{
    StreamState& io = rec->io;
    if (!io.has_pipe)
        return;
    close(io.pipe_rd);
    close(io.pipe_wr);
    io.has_pipe = 0;
    io.piped = 0;
    timer_cancel(&io.pipe_keep);
}

void del_conn(Conn* rec)
{
    if (rec == nullptr) {
        log_message(log_file, "internal error: del_conn a null ptr!");
        return;
    }
    unqueue_all(rec);
    timer_cancel(&rec->loop.idle);
    rec->prev->next = rec->next;
    if (rec->next != nullptr)
        rec->next->prev = rec->prev;
    else
        tail = rec->prev;
    free(rec);
}

void collect_garbage()
{
    Stats.garbage_collects++;
    Conn* rec = conn_list.next;
    while (rec != nullptr) {
        Conn* next = rec->next;
        if (rec->dead)
            del_conn(rec);
        rec = next;
    }
}

void kill_idle()
{
    long now = monotonic_ms();
    for (Conn* rec = conn_list.next; rec != nullptr; rec = rec->next) {
        if (is_idle(rec, now))
            close_idle_pair(rec);
    }
}

void note_activity(Conn* rec)
{
    long now = monotonic_ms();
    rec->last_activity = now;
    if (rec->peer != nullptr)
        rec->peer->last_activity = now;
}

void set_idle_limit(Conn* rec, long ms)
{
    rec->loop.idle_limit_ms = ms;
    arm_idle(rec);
}

Census take_census()
{
    Census census = {};
    for (const Conn* rec = &conn_list; rec != nullptr; rec = rec->next) {
        switch (rec->type) {
        case SERVER: census.servers++; break;
        case CLIENT: census.clients++; break;
        case IGNORE: census.ignores++; break;
        case HOLDER: census.holders++; break;
        }
    }
    return census;
}
