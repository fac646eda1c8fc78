// The connection list.  Writes the counters connections, requests,
// garbage_collects and idle_kills.
//
// A tail pointer makes appending constant time, and collect_garbage and
// kill_idle each make one walk; both give the results, order and counts of
// a walk that starts over at the head after every record it frees or closes,
// because a closed record is a HOLDER that such a walk passes over.
#include "conn/conn_list.hpp"

#include <cstdlib>
#include <unistd.h>

#include "log/log.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"

// The head is a HOLDER that is never dead; only its next link is used.
Conn conn_list = {.fd = -1, .host = nullptr, .port = 0, .request = nullptr, .type = HOLDER,
                  .dead = 0, .next = nullptr, .prev = nullptr, .peer = nullptr, .created = 0,
                  .last_activity = 0, .in = {}, .out = {}, .pending_fd = -1, .in_eof = 0,
                  .in_error = 0, .in_more = 0, .in_hup = 0, .head = HEAD_LINE_START, .out_ready = 0,
                  .connect_ready = 0, .queued = 0, .seq = 0, .qnext = nullptr,
                  .qprev = nullptr};

namespace {

Conn* tail = &conn_list;
unsigned long created_count = 0;
Conn* queue_head = nullptr;

} // namespace

void queue_conn(Conn* rec)
{
    if (rec->queued || rec->dead)
        return;
    rec->queued = 1;
    rec->qprev = nullptr;
    rec->qnext = queue_head;
    if (queue_head != nullptr)
        queue_head->qprev = rec;
    queue_head = rec;
}

void unqueue_conn(Conn* rec)
{
    if (!rec->queued)
        return;
    if (rec->qprev != nullptr)
        rec->qprev->qnext = rec->qnext;
    else
        queue_head = rec->qnext;
    if (rec->qnext != nullptr)
        rec->qnext->qprev = rec->qprev;
    rec->qnext = nullptr;
    rec->qprev = nullptr;
    rec->queued = 0;
}

Conn* first_queued()
{
    return queue_head;
}

Conn* add_conn(ConnType type, int fd)
{
    Conn* rec = static_cast<Conn*>(xmalloc(sizeof(Conn)));
    *rec = Conn{};
    rec->fd = fd;
    rec->type = type;
    rec->port = 80;
    rec->pending_fd = -1;
    rec->seq = ++created_count;
    rec->created = time(nullptr);
    rec->last_activity = rec->created;

    rec->prev = tail;
    tail->next = rec;
    tail = rec;

    Stats.connections++;
    return rec;
}

void close_conn(Conn* rec)
{
    if (rec->dead)
        return;
    close(rec->fd);
    rec->fd = -1;
    if (rec->pending_fd >= 0) {
        close(rec->pending_fd);
        rec->pending_fd = -1;
    }
    if (rec->host != nullptr) {
        if (rec->request != nullptr)
            Stats.requests++;
        free(rec->host);
        rec->host = nullptr;
    }
    free(rec->request);
    rec->request = nullptr;
    buf_release(rec->in);
    buf_release(rec->out);
    unqueue_conn(rec);
    rec->dead = 1;
    rec->type = HOLDER;
}

void del_conn(Conn* rec)
{
    if (rec == nullptr) {
        log_message(log_file, "internal error: del_conn a null ptr!");
        return;
    }
    unqueue_conn(rec);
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
    time_t now = time(nullptr);
    for (Conn* rec = conn_list.next; rec != nullptr; rec = rec->next) {
        // Unsigned, so a last_activity in the future (the clock was set
        // back) counts as very idle rather than never idle.
        auto idle = static_cast<unsigned long>(now - rec->last_activity);
        if (idle > static_cast<unsigned long>(IDLE_LIMIT) && rec->type != HOLDER) {
            close_conn(rec);
            Stats.idle_kills++;
        }
    }
    // An idle end closed beside a partner that was not idle leaves that
    // partner linked to a record the next collection frees, and with nothing
    // left to relay to.  Close it now, uncounted: it was not idle itself.
    for (Conn* rec = conn_list.next; rec != nullptr; rec = rec->next) {
        if (rec->type != HOLDER && rec->peer != nullptr && rec->peer->dead)
            close_conn(rec);
    }
}
