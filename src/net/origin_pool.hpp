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
// Bounds: at most pool_limits.per_key idle connections under one key and
// pool_limits.total in all (the longest idle one is closed to make room);
// each is closed after pool_limits.idle_ms idle (a timer on the heap).
// Past its key's bound, the longest idle of the key is not closed at once
// but given pool_limits.surplus_ms, in case the next requests come for it
// meanwhile: under load a pass of the loop finishes more answers than 32
// and the next pass brings as many requests, which would otherwise each
// open a connection while the one that could have served them closes.
// Those connections were all in use a moment before, so the grace never
// holds more descriptors than the busiest moment just did.  An
// idle connection that turns readable or hangs up is closed at once: an
// origin sends nothing unasked, and what it sent is counted as excess.
// Writes the origin_reused and origin_excess_bytes counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/socket.h>

#include "conn/conn_list.hpp"
#include "net/origin.hpp"

struct PoolLimits {
    size_t per_key = 32;
    size_t total = 1024;
    long idle_ms = 15000;
    long surplus_ms = 100; // how long one over per_key stays before it is closed
};

// Read where each is applied, so a change holds for what comes after it.
inline PoolLimits pool_limits;

// What a pooled connection leads to: part of its key.
enum PoolKind : uint8_t {
    POOL_DIRECT = 0, // an origin, named by the request
    POOL_PARENT,     // a parent proxy, for requests to any destination
};

// Files the origin record rec, idle, under kind, host and port: its peer and
// protocol state must be gone, its input empty and its output sent.  A
// record that cannot be kept (its socket has no peer address, its stream
// has ended, the bounds are zero) is closed instead, and so is one whose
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

// Whether rec is an idle record of the pool.
bool pool_holds(const Conn* rec);

// The turn of an idle record the loop found ready (readable, or hung
// up): whatever it holds is read and counted as excess, and it is closed.
void pool_idle_turn(Conn* rec);

// Closes the longest idle record, to free its descriptor for a new client
// or origin socket.  Returns whether there was one.
bool pool_give_up_one();

// Forgets rec if it is filed, without closing it: for close_conn, when a
// pooled record is closed by something other than the pool.
void pool_forget(Conn* rec);

// Closes every idle record.
void pool_close_all();

// The number of idle records.
size_t pool_idle_count();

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
