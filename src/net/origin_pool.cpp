// The pool.  Each idle record has an entry: its key, its connected
// address, its expiry timer, its place in the list of all entries (the
// longest idle first) and in its bucket (entries of one hash of kind, host
// and port, the most recently filed first).  A table indexed by descriptor
// finds the entry of a record, so asking whether a record is pooled costs
// nothing.  A record taken out keeps its entry, lent, in no list: filed
// again, it needs no new entry and no question to the socket about its
// address.  Entries are allocated through xmalloc and freed when their
// record closes.
#include "net/origin_pool.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conn/timers.hpp"
#include "log/clock.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"

namespace {

constexpr size_t BUCKETS = 256;
// Read from an idle record before it is closed anyway: enough to count
// what a confused origin sends, not a reason to stay in the loop.
constexpr size_t EXCESS_READ_MAX = 65536;

struct PoolEntry {
    Conn* rec;
    char* host; // lowercased
    size_t host_len;
    int port;
    PoolKind kind;
    sockaddr_storage addr;
    socklen_t addr_len;
    long idle_since_ms;
    bool surplus; // over its key's bound: closed when its short grace ends
    bool lent;    // its record is out of the pool, carrying a request
    size_t bucket;
    Timer expiry;
    PoolEntry* older; // in the list of all entries
    PoolEntry* newer;
    PoolEntry* bucket_next; // in its bucket
    PoolEntry* bucket_prev;
};

std::array<PoolEntry*, BUCKETS> buckets = {};
PoolEntry* oldest = nullptr;
PoolEntry* newest = nullptr;
size_t idle_count = 0;
PoolEntry** by_fd = nullptr;
size_t by_fd_size = 0;

size_t bucket_of(PoolKind kind, std::string_view host, int port)
{
    uint32_t h = (2166136261u ^ kind) * 16777619u;
    for (char c : host)
        h = (h ^ static_cast<uint8_t>(tolower(static_cast<unsigned char>(c)))) * 16777619u;
    h = (h ^ static_cast<uint32_t>(port)) * 16777619u;
    return h % BUCKETS;
}

bool same_key(const PoolEntry* e, PoolKind kind, std::string_view host, int port)
{
    return e->kind == kind && e->port == port && e->host_len == host.size() &&
           strncasecmp(e->host, host.data(), host.size()) == 0;
}

bool same_address(const PoolEntry* a, const PoolEntry* b)
{
    return a->addr_len == b->addr_len && memcmp(&a->addr, &b->addr, a->addr_len) == 0;
}

void note_fd(int fd, PoolEntry* e)
{
    auto index = static_cast<size_t>(fd);
    if (index >= by_fd_size) {
        size_t size = by_fd_size == 0 ? 1024 : by_fd_size;
        while (size <= index)
            size *= 2;
        auto* grown = static_cast<PoolEntry**>(xmalloc(size * sizeof(PoolEntry*)));
        if (by_fd_size > 0)
            memcpy(grown, by_fd, by_fd_size * sizeof(PoolEntry*));
        memset(grown + by_fd_size, 0, (size - by_fd_size) * sizeof(PoolEntry*));
        free(by_fd);
        by_fd = grown;
        by_fd_size = size;
    }
    by_fd[index] = e;
}

PoolEntry* entry_of(const Conn* rec)
{
    if (rec->fd < 0 || static_cast<size_t>(rec->fd) >= by_fd_size)
        return nullptr;
    PoolEntry* e = by_fd[rec->fd];
    return e != nullptr && e->rec == rec ? e : nullptr;
}

void link_entry(PoolEntry* e)
{
    e->older = newest;
    e->newer = nullptr;
    if (newest != nullptr)
        newest->newer = e;
    else
        oldest = e;
    newest = e;
    PoolEntry*& head = buckets[e->bucket];
    e->bucket_prev = nullptr;
    e->bucket_next = head;
    if (head != nullptr)
        head->bucket_prev = e;
    head = e;
    note_fd(e->rec->fd, e);
    e->lent = false;
    idle_count++;
}

// Takes the entry out of every list; the record stays out of the pool
// with its entry lent.
void lend_entry(PoolEntry* e)
{
    if (e->older != nullptr)
        e->older->newer = e->newer;
    else
        oldest = e->newer;
    if (e->newer != nullptr)
        e->newer->older = e->older;
    else
        newest = e->older;
    if (e->bucket_prev != nullptr)
        e->bucket_prev->bucket_next = e->bucket_next;
    else
        buckets[e->bucket] = e->bucket_next;
    if (e->bucket_next != nullptr)
        e->bucket_next->bucket_prev = e->bucket_prev;
    timer_cancel(&e->expiry);
    idle_count--;
    e->lent = true;
    e->surplus = false;
}

// Takes the entry out of every list and frees it; the record is left as
// it is.
void drop_entry(PoolEntry* e)
{
    if (!e->lent)
        lend_entry(e);
    if (e->rec->fd >= 0 && static_cast<size_t>(e->rec->fd) < by_fd_size)
        by_fd[e->rec->fd] = nullptr;
    free(e->host);
    free(e);
}

void close_entry(PoolEntry* e)
{
    Conn* rec = e->rec;
    drop_entry(e);
    close_conn(rec);
}

void on_expiry(Timer* timer)
{
    close_entry(static_cast<PoolEntry*>(timer->owner));
}

// Reads what an idle socket holds, up to a bound, and counts it.
void drain_excess(int fd)
{
    std::array<char, 4096> scratch;
    size_t total = 0;
    while (total < EXCESS_READ_MAX) {
        ssize_t n = recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n > 0)
            total += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    Stats.origin_excess_bytes += total;
}

// Whether an idle socket is still fit to carry a request: open at the
// origin's side and holding nothing.
bool still_quiet(int fd)
{
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The longest idle entry with the same key as e that is still within its
// key's bound, or null; *count gets how many of them there are.
PoolEntry* oldest_of_key(const PoolEntry* e, size_t* count)
{
    PoolEntry* found = nullptr;
    *count = 0;
    for (PoolEntry* it = buckets[e->bucket]; it != nullptr; it = it->bucket_next) {
        if (!it->surplus &&
            same_key(it, e->kind, std::string_view(e->host, e->host_len), e->port) &&
            same_address(it, e)) {
            found = it;
            (*count)++;
        }
    }
    return found;
}

// The entry for rec to be filed under kind, host and port: the one it was
// lent, or a new one with the address its socket is connected to; null
// when the socket has none.
PoolEntry* entry_for(Conn* rec, std::string_view host, int port, PoolKind kind)
{
    PoolEntry* e = entry_of(rec);
    if (e == nullptr) {
        e = static_cast<PoolEntry*>(xmalloc(sizeof(PoolEntry)));
        *e = PoolEntry{};
        e->rec = rec;
        e->lent = true;
        e->addr_len = sizeof e->addr;
        if (getpeername(rec->fd, reinterpret_cast<sockaddr*>(&e->addr), &e->addr_len) != 0) {
            free(e);
            return nullptr;
        }
        note_fd(rec->fd, e);
    }
    if (e->host == nullptr || !same_key(e, kind, host, port)) {
        free(e->host);
        e->host = static_cast<char*>(xmalloc(host.size() + 1));
        for (size_t i = 0; i < host.size(); i++)
            e->host[i] = static_cast<char>(tolower(static_cast<unsigned char>(host[i])));
        e->host[host.size()] = '\0';
        e->host_len = host.size();
        e->port = port;
        e->kind = kind;
        e->bucket = bucket_of(kind, host, port);
    }
    return e;
}

} // namespace

bool pool_give(Conn* rec, std::string_view host, int port, PoolKind kind)
{
    StreamState& io = rec->io;
    // An empty pipe left by a bulk upload is not kept with the record.
    if (io.has_pipe && io.piped == 0)
        close_pipe(rec);
    bool fit = rec->fd >= 0 && !rec->dead && pool_limits.per_key > 0 && pool_limits.total > 0 &&
               buf_empty(io.in) && buf_empty(io.out) && !io.eof && !io.error && !io.hup &&
               !io.fin && !io.reset && !io.has_pipe && !io.shut && !pool_holds(rec);
    PoolEntry* e = fit ? entry_for(rec, host, port, kind) : nullptr;
    // Bytes already waiting past the answer, or the origin's end, may have
    // been announced before the record came here: the socket is asked
    // itself, since the next announcement comes only with new bytes.
    bool quiet = e != nullptr && still_quiet(rec->fd);
    if (!quiet) {
        if (e != nullptr)
            drain_excess(rec->fd);
        pool_forget(rec);
        close_conn(rec);
        return false;
    }
    e->idle_since_ms = monotonic_ms();

    size_t same = 0;
    PoolEntry* longest = oldest_of_key(e, &same);
    if (same >= pool_limits.per_key && longest != nullptr) {
        long grace_end = e->idle_since_ms + pool_limits.surplus_ms;
        longest->surplus = true;
        if (longest->expiry.deadline_ms > grace_end)
            timer_arm(&longest->expiry, grace_end, on_expiry, longest);
    }
    while (idle_count >= pool_limits.total && oldest != nullptr)
        close_entry(oldest);

    rec->peer = nullptr;
    set_idle_limit(rec, 0);
    // Its next answer is a stream of its own, copied before any is spliced.
    rec->io.more = 0;
    rec->io.bulk = 0;
    rec->io.copied = 0;
    link_entry(e);
    timer_arm(&e->expiry, e->idle_since_ms + pool_limits.idle_ms, on_expiry, e);
    return true;
}

Conn* pool_take(std::string_view host, int port, const Conn* client, AddressCheck judge,
                PoolKind kind)
{
    PoolEntry* e = buckets[bucket_of(kind, host, port)];
    while (e != nullptr) {
        PoolEntry* next = e->bucket_next;
        if (same_key(e, kind, host, port) &&
            (judge == nullptr || judge(client, reinterpret_cast<const sockaddr*>(&e->addr)))) {
            Conn* rec = e->rec;
            if (!still_quiet(rec->fd)) {
                drain_excess(rec->fd);
                close_entry(e);
            } else {
                lend_entry(e);
                Stats.origin_reused++;
                return rec;
            }
        }
        e = next;
    }
    return nullptr;
}

bool pool_holds(const Conn* rec)
{
    const PoolEntry* e = entry_of(rec);
    return e != nullptr && !e->lent;
}

void pool_idle_turn(Conn* rec)
{
    PoolEntry* e = entry_of(rec);
    if (e == nullptr || e->lent)
        return;
    drain_excess(rec->fd);
    close_entry(e);
}

bool pool_give_up_one()
{
    if (oldest == nullptr)
        return false;
    close_entry(oldest);
    return true;
}

void pool_forget(Conn* rec)
{
    if (PoolEntry* e = entry_of(rec))
        drop_entry(e);
}

void pool_close_all()
{
    while (oldest != nullptr)
        close_entry(oldest);
}

size_t pool_idle_count()
{
    return idle_count;
}

void pool_each(void (*visit)(const PooledView& view, void* arg), void* arg)
{
    long now = monotonic_ms();
    for (const PoolEntry* e = oldest; e != nullptr; e = e->newer) {
        PooledView view = {e->rec,
                           e->host,
                           e->port,
                           e->kind,
                           reinterpret_cast<const sockaddr*>(&e->addr),
                           now - e->idle_since_ms};
        visit(view, arg);
    }
}
