// The pool of idle origin connections: origin records whose last answer
// ended cleanly, kept open for the next request to the same origin.  A
// connection is filed under its kind (straight to the origin, or to a
// parent proxy), the host it was opened for, lowercased, and the port
// (the origin's as the request named it, or the parent's), and the
// address its socket is connected to; it is handed out again only to a
// request of the same kind whose client may reach that address now.  A
// direct request never gets a parent's connection, nor the other way
// round, even for the same host and port.
//
// Bounds follow demand: under one key at most as many idle connections
// as were busy at once over the last idle expiry (pool_limits.per_key, or
// a fixed number), and in all at most a quarter of the descriptor limit,
// never fewer than POOL_TOTAL_FLOOR (pool_limits.total, or a fixed
// number); to make room the longest idle one goes.  Each is closed after
// pool_limits.idle_ms idle (a timer on the heap), and a connection that
// has carried pool_limits.max_requests requests or lived
// pool_limits.max_age_ms is closed after its answer instead of filed.  A
// connection the pool lets go (over a bound, expired, given up for a
// descriptor) is reset, so no TIME_WAIT stays behind on this side.  An
// idle connection that turns readable or hangs up is closed at once: an
// origin sends nothing unasked, and what it sent is counted as excess.
// Writes the origin_reused, origin_excess_bytes and origin_shed counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/socket.h>

#include "conn/conn_list.hpp"
#include "net/origin.hpp"

// A bound that follows demand rather than a number.
inline constexpr size_t POOL_AUTO = SIZE_MAX;
// The least an automatic total allows.
inline constexpr size_t POOL_TOTAL_FLOOR = 1024;

struct PoolLimits {
    size_t per_key = POOL_AUTO; // idle under one key; POOL_AUTO: its peak busy
    size_t total = POOL_AUTO;   // idle in all; POOL_AUTO: from the descriptor limit
    long idle_ms = 15000;
    unsigned long max_requests = 1000; // requests one connection carries; 0: no limit
    long max_age_ms = 3600 * 1000;     // how long one connection is used; 0: no limit
};

// Read where each is applied, so a change holds for what comes after it.
inline PoolLimits pool_limits;

// What a pooled connection leads to: part of its key.
enum PoolKind : uint8_t {
    POOL_DIRECT = 0, // an origin, named by the request
    POOL_PARENT,     // a parent proxy, for requests to any destination
};

// Counts the origin record rec, carrying a request under kind, host and
// port, among its key's busy connections, until it is filed or closed.
// A record taken from the pool is counted already.
void pool_note_busy(Conn* rec, std::string_view host, int port, PoolKind kind = POOL_DIRECT);

// Files the origin record rec, idle, under kind, host and port: its peer and
// protocol state must be gone, its input empty and its output sent.  A
// record that cannot be kept (its socket has no peer address, its stream
// has ended, the bounds are zero, it has carried its last request or
// lived its time) is closed instead, and so is one whose
// socket already holds bytes (counted as excess) or the origin's end.
// Returns whether it was kept.
bool pool_give(Conn* rec, std::string_view host, int port, PoolKind kind = POOL_DIRECT);

// Takes out an idle record filed under kind, host and port whose connected
// address judge allows for client (a null judge allows every address),
// the most recently filed first; null when there is none.  One found to
// have been closed by its origin, or to hold bytes, is closed on the way
// (the bytes counted as excess).  The caller pairs the record and sets
// its idle limit again.
Conn* pool_take(std::string_view host, int port, const Conn* client, AddressCheck judge,
                PoolKind kind = POOL_DIRECT);

// The role of an idle record of the pool: it is closed if it turns
// readable or hangs up (pool_idle_turn).
extern const Role POOLED_ROLE;

// Whether rec is an idle record of the pool.
bool pool_holds(const Conn* rec);

// The turn of an idle record the loop found ready (readable, or hung
// up): whatever it holds is read and counted as excess, and it is closed.
void pool_idle_turn(Conn* rec);

// Resets the longest idle record, to free its descriptor for a new client
// or origin socket.  Returns whether there was one.
bool pool_give_up_one();

// Forgets rec if it is filed, without closing it: for close_conn, when a
// pooled record is closed by something other than the pool.
void pool_forget(Conn* rec);

// Resets every idle record.
void pool_close_all();

// The number of idle records.
size_t pool_idle_count();

// The bound on idle records in all as it stands: pool_limits.total, or
// for POOL_AUTO pool_auto_total of the descriptor limit now.
size_t pool_total_bound();

// A quarter of open_max descriptors, and never less than POOL_TOTAL_FLOOR.
size_t pool_auto_total(size_t open_max);

// What the debug dump shows of an idle record.
struct PooledView {
    const Conn* rec;
    const char* host;
    int port;
    PoolKind kind;
    const sockaddr* addr;
    long idle_ms; // how long it has been idle
};

// Calls visit for each idle record, the longest idle first.
void pool_each(void (*visit)(const PooledView& view, void* arg), void* arg);
