// Asynchronous name lookups driven by the event loop.  One process-wide
// resolver: its sockets are watched in the loop's epoll set and its timers
// are in the loop's timer heap (conn/timers), so a slow or silent name
// server holds up only the lookups that wait for it.
//
// How the loop drives it:
//   - resolver_open once at start-up, resolver_close once at shutdown;
//   - the watch function enters, changes or removes a resolver socket in
//     the epoll set (level-triggered: a socket may hold more than one
//     answer, and the resolver reads what it needs, not everything);
//   - a ready resolver socket goes to resolver_process;
//   - the loop runs the timers that are due (timers_run).
// Completions (done) are called only from resolver_process and the
// resolver's timers, never from resolver_start or resolver_cancel.
#pragma once

#include <cstdint>

#include "net/addr_list.hpp"
#include "net/failure_cause.hpp"

// events: the EPOLLIN / EPOLLOUT bits wanted for fd; 0 means forget fd.
// The same fd may be reported again with other bits.
using ResolverWatch = void (*)(int fd, uint32_t events);

// Reads /etc/resolv.conf and sets up the resolver.  Returns 0, or -1 when
// it cannot (the caller logs).
int resolver_open(ResolverWatch watch);

// Drops every lookup without calling its done and releases the sockets
// (each is reported to watch with 0 first).
void resolver_close();

// list is null when the lookup failed or did not complete within
// timeouts.lookup_ms, and cause then says why (CAUSE_NAME_SERVER_SILENT for
// the bound); otherwise the owner takes it (addr_list_free) and cause is
// CAUSE_NONE.
using LookupDone = void (*)(void* owner, AddrList* list, FailureCause cause);

struct Lookup;

// Starts looking up host, whose addresses get the low 16 bits of port.
// IP literals need no query.  Never null; done is called exactly once,
// from a later resolver_process or timer run, unless the lookup is
// cancelled first.  The handle is invalid once done has been called.
Lookup* resolver_start(const char* host, int port, LookupDone done, void* owner);

// The owner has gone: done is never called for lookup.  Null is allowed.
void resolver_cancel(Lookup* lookup);

// A watched socket reported events.
void resolver_process(int fd, uint32_t events);
