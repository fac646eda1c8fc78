// The pool.  Each origin record carrying a request or idle has an entry:
// its key, its connected address, its expiry timer and, while idle, its
// place in the list of all idle entries (the longest idle first) and in
// its key's list.  A key (kind, host and port) counts its idle and busy
// entries and keeps the peak of the busy ones over the idle expiry; keys
// hang in buckets by hash, and a key with neither is freed.  A table
// indexed by descriptor finds the entry of a record, so asking whether a
// record is pooled costs nothing.  A record taken out keeps its entry,
// lent: filed again, it needs no new entry and no question to the socket
// about its address.  Keys and entries are allocated through xmalloc and
// freed when their last record closes.
#include "net/origin_pool.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conn/timers.hpp"
#include "log/clock.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"
#include "net/input.hpp"
#include "net/output.hpp"

namespace {

constexpr size_t BUCKETS = 256;
// Read from an idle record before it is closed anyway: enough to count
// what a confused origin sends, not a reason to stay in the loop.
constexpr size_t EXCESS_READ_MAX = 65536;
// How often the descriptor limit behind an automatic total is read again.
constexpr long LIMIT_READ_MS = 1000;

struct PoolEntry;

struct PoolKey {
    char* host; // lowercased
    size_t host_len;
    int port;
    PoolKind kind;
    size_t bucket;
    PoolKey* bucket_next;
    PoolKey* bucket_prev;
    PoolEntry* newest_idle; // its idle entries, the most recently filed first
    PoolEntry* oldest_idle;
    size_t idle;
    size_t busy;
    // The most busy at once in the window begun at window_ms, and in the
    // window before it.
    size_t peak;
    size_t last_peak;
    long window_ms;
};

struct PoolEntry {
    Conn* rec;
    PoolKey* key;
    sockaddr_storage addr;
    socklen_t addr_len;
    long idle_since_ms;
    unsigned long requests; // carried on this connection, the present one included
    bool lent;              // its record is out of the pool, carrying a request
    Timer expiry;
    PoolEntry* older; // in the list of all idle entries
    PoolEntry* newer;
    PoolEntry* key_older; // in its key's list
    PoolEntry* key_newer;
};

std::array<PoolKey*, BUCKETS> buckets = {};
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

bool same_key(const PoolKey* k, PoolKind kind, std::string_view host, int port)
{
    return k->kind == kind && k->port == port && k->host_len == host.size() &&
           strncasecmp(k->host, host.data(), host.size()) == 0;
}

// The key of kind, host and port; made when make says so, else null when
// there is none.
PoolKey* find_key(PoolKind kind, std::string_view host, int port, bool make)
{
    size_t bucket = bucket_of(kind, host, port);
    for (PoolKey* k = buckets[bucket]; k != nullptr; k = k->bucket_next)
        if (same_key(k, kind, host, port))
            return k;
    if (!make)
        return nullptr;
    auto* k = static_cast<PoolKey*>(xmalloc(sizeof(PoolKey)));
    *k = PoolKey{};
    k->host = static_cast<char*>(xmalloc(host.size() + 1));
    for (size_t i = 0; i < host.size(); i++)
        k->host[i] = static_cast<char>(tolower(static_cast<unsigned char>(host[i])));
    k->host[host.size()] = '\0';
    k->host_len = host.size();
    k->port = port;
    k->kind = kind;
    k->bucket = bucket;
    k->window_ms = monotonic_ms();
    k->bucket_next = buckets[bucket];
    if (k->bucket_next != nullptr)
        k->bucket_next->bucket_prev = k;
    buckets[bucket] = k;
    return k;
}

// Frees the key once no connection is filed under it.
void release_key(PoolKey* k)
{
    if (k->idle > 0 || k->busy > 0)
        return;
    if (k->bucket_prev != nullptr)
        k->bucket_prev->bucket_next = k->bucket_next;
    else
        buckets[k->bucket] = k->bucket_next;
    if (k->bucket_next != nullptr)
        k->bucket_next->bucket_prev = k->bucket_prev;
    free(k->host);
    free(k);
}

// Counts the key's busy connections into its peak.  The peak covers the
// present window of one idle expiry and the one before it, so what was
// busy at once up to an expiry ago is always inside it.
void note_busy(PoolKey* k, long now)
{
    if (now - k->window_ms >= pool_limits.idle_ms) {
        k->last_peak = now - k->window_ms >= 2 * pool_limits.idle_ms ? 0 : k->peak;
        k->peak = 0;
        k->window_ms = now;
    }
    k->peak = std::max(k->peak, k->busy);
}

// How many idle connections the key may keep.
size_t key_bound(PoolKey* k, long now)
{
    if (pool_limits.per_key != POOL_AUTO)
        return pool_limits.per_key;
    note_busy(k, now);
    return std::max<size_t>(1, std::max(k->peak, k->last_peak));
}

// The total bound, the descriptor limit read again at most once per
// LIMIT_READ_MS.
size_t total_bound(long now)
{
    if (pool_limits.total != POOL_AUTO)
        return pool_limits.total;
    static long read_ms = 0;
    static size_t total = 0;
    if (total == 0 || now - read_ms >= LIMIT_READ_MS) {
        rlimit limit = {};
        total = pool_auto_total(getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0);
        read_ms = now;
    }
    return total;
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

// A lent entry goes idle: the newest of all and of its key.
void link_entry(PoolEntry* e)
{
    PoolKey* k = e->key;
    e->older = newest;
    e->newer = nullptr;
    if (newest != nullptr)
        newest->newer = e;
    else
        oldest = e;
    newest = e;
    e->key_older = k->newest_idle;
    e->key_newer = nullptr;
    if (k->newest_idle != nullptr)
        k->newest_idle->key_newer = e;
    else
        k->oldest_idle = e;
    k->newest_idle = e;
    e->lent = false;
    k->busy--;
    k->idle++;
    idle_count++;
}

// Takes an idle entry out of the lists; its record goes out of the pool,
// busy, with its entry lent.
void lend_entry(PoolEntry* e)
{
    PoolKey* k = e->key;
    if (e->older != nullptr)
        e->older->newer = e->newer;
    else
        oldest = e->newer;
    if (e->newer != nullptr)
        e->newer->older = e->older;
    else
        newest = e->older;
    if (e->key_older != nullptr)
        e->key_older->key_newer = e->key_newer;
    else
        k->oldest_idle = e->key_newer;
    if (e->key_newer != nullptr)
        e->key_newer->key_older = e->key_older;
    else
        k->newest_idle = e->key_older;
    timer_cancel(&e->expiry);
    idle_count--;
    k->idle--;
    k->busy++;
    e->lent = true;
}

// Takes the entry out of every list and its key and frees it; the record
// is left as it is.
void drop_entry(PoolEntry* e)
{
    if (!e->lent)
        lend_entry(e);
    PoolKey* k = e->key;
    k->busy--;
    release_key(k);
    if (e->rec->fd >= 0 && static_cast<size_t>(e->rec->fd) < by_fd_size)
        by_fd[e->rec->fd] = nullptr;
    free(e);
}

void close_entry(PoolEntry* e)
{
    Conn* rec = e->rec;
    drop_entry(e);
    close_conn(rec);
}

// An idle connection the proxy lets go carries no request and no answer:
// a reset ends it without leaving this side in TIME_WAIT, which a
// thousand such closes a second would fill the local ports with.
void shed_entry(PoolEntry* e)
{
    Stats.origin_shed++;
    e->rec->io.reset = 1;
    close_entry(e);
}

void on_expiry(Timer* timer)
{
    shed_entry(static_cast<PoolEntry*>(timer->owner));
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

// The entry of rec, lent and filed under kind, host and port: the one it
// has, moved to that key when it had another, or a new one with the
// address its socket is connected to; null when the socket has none.
PoolEntry* entry_for(Conn* rec, std::string_view host, int port, PoolKind kind)
{
    PoolEntry* e = entry_of(rec);
    if (e != nullptr && e->lent && same_key(e->key, kind, host, port))
        return e;
    if (e == nullptr) {
        e = static_cast<PoolEntry*>(xmalloc(sizeof(PoolEntry)));
        *e = PoolEntry{};
        e->rec = rec;
        e->lent = true;
        e->requests = 1;
        e->addr_len = sizeof e->addr;
        if (getpeername(rec->fd, reinterpret_cast<sockaddr*>(&e->addr), &e->addr_len) != 0) {
            free(e);
            return nullptr;
        }
        note_fd(rec->fd, e);
    } else {
        if (!e->lent)
            lend_entry(e);
        e->key->busy--;
        release_key(e->key);
    }
    e->key = find_key(kind, host, port, true);
    e->key->busy++;
    note_busy(e->key, monotonic_ms());
    return e;
}

// Whether the connection has carried all it may: its requests or its age.
bool worn_out(const PoolEntry* e, long now)
{
    return (pool_limits.max_requests > 0 && e->requests >= pool_limits.max_requests) ||
           (pool_limits.max_age_ms > 0 && now - e->rec->created >= pool_limits.max_age_ms);
}

} // namespace

void pool_note_busy(Conn* rec, std::string_view host, int port, PoolKind kind)
{
    if (rec->fd >= 0 && !rec->dead)
        entry_for(rec, host, port, kind);
}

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
    long now = monotonic_ms();
    // Bytes already waiting past the answer, or the origin's end, may have
    // been announced before the record came here: the socket is asked
    // itself, since the next announcement comes only with new bytes.
    bool quiet = e != nullptr && still_quiet(rec->fd);
    if (!quiet || worn_out(e, now)) {
        if (e != nullptr && !quiet)
            drain_excess(rec->fd);
        pool_forget(rec);
        close_conn(rec);
        return false;
    }
    PoolKey* k = e->key;
    // Room is made before the record is filed, so it is never its own
    // victim; this record is still counted busy in the key's bound.
    size_t bound = key_bound(k, now);
    while (k->idle >= bound && k->oldest_idle != nullptr)
        shed_entry(k->oldest_idle);
    size_t total = total_bound(now);
    while (idle_count >= total && oldest != nullptr)
        shed_entry(oldest);

    e->idle_since_ms = now;
    rec->peer = nullptr;
    set_idle_limit(rec, 0);
    // Its next answer is a stream of its own, copied before any is spliced.
    rec->io.more = 0;
    rec->io.bulk = 0;
    rec->io.copied = 0;
    set_role(rec, &POOLED_ROLE);
    link_entry(e);
    long expiry = now + pool_limits.idle_ms;
    if (pool_limits.max_age_ms > 0)
        expiry = std::min(expiry, rec->created + pool_limits.max_age_ms);
    timer_arm(&e->expiry, expiry, on_expiry, e);
    return true;
}

Conn* pool_take(std::string_view host, int port, const Conn* client, AddressCheck judge,
                PoolKind kind)
{
    PoolKey* k = find_key(kind, host, port, false);
    PoolEntry* e = k != nullptr ? k->newest_idle : nullptr;
    while (e != nullptr) {
        // An idle one left behind keeps the key alive, so the next link
        // stays valid across a close.
        PoolEntry* next = e->key_older;
        if (judge == nullptr || judge(client, reinterpret_cast<const sockaddr*>(&e->addr))) {
            Conn* rec = e->rec;
            if (!still_quiet(rec->fd)) {
                drain_excess(rec->fd);
                close_entry(e);
            } else {
                lend_entry(e);
                note_busy(k, monotonic_ms());
                e->requests++;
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
    shed_entry(oldest);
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
        shed_entry(oldest);
}

size_t pool_idle_count()
{
    return idle_count;
}

size_t pool_total_bound()
{
    return total_bound(monotonic_ms());
}

size_t pool_auto_total(size_t open_max)
{
    return std::max(POOL_TOTAL_FLOOR, open_max / 4);
}

void pool_each(void (*visit)(const PooledView& view, void* arg), void* arg)
{
    long now = monotonic_ms();
    for (const PoolEntry* e = oldest; e != nullptr; e = e->newer) {
        PooledView view = {e->rec,
                           e->key->host,
                           e->key->port,
                           e->key->kind,
                           reinterpret_cast<const sockaddr*>(&e->addr),
                           now - e->idle_since_ms};
        visit(view, arg);
    }
}

const Role POOLED_ROLE = {SERVER,  input_ready, pool_idle_turn, send_pending,
                          nullptr, nullptr,     pool_forget};
