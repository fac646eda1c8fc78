// Reaching a client's origin without blocking: the name lookup, then a
// non-blocking connect to each resolved address in turn, IPv6 and IPv4
// alike, until one completes.  A connect that has not completed within
// timeouts.connect_ms counts as failed for its address; an attempt that
// has not reached its origin within timeouts.attempt_ms ends as timed out.
#pragma once

#include <sys/socket.h>

#include "conn/conn_list.hpp"
#include "net/failure_cause.hpp"

// Whether the record may connect to addr; an address it may not is
// skipped.  Null allows every address.
using AddressCheck = bool (*)(const Conn* rec, const sockaddr* addr);

// Starts the lookup of host for rec; its addresses get the low 16 bits of
// port.  The record waits until origin_has_news.
void origin_start(Conn* rec, const char* host, int port, AddressCheck check);

// Ends the record's attempt, if it has one: the lookup is cancelled and
// the addresses freed.  A client's role calls it as the client closes.
void origin_end(Conn* rec);

// Whether the record waits for its origin: a lookup or a connect under way.
inline bool origin_pending(const Conn* rec)
{
    return rec->origin != nullptr;
}

// Whether a step can be taken now: the lookup has ended, the connect
// under way has reported or run out of time, or the whole attempt has.
bool origin_has_news(const Conn* rec);

enum OriginStep {
    ORIGIN_WAITING,        // nothing to do yet
    ORIGIN_CONNECTING,     // a new connect is under way on pending_fd
    ORIGIN_CONNECTED,      // pending_fd is connected (one open counted)
    ORIGIN_UNREACHABLE,    // the lookup failed, or no address could be reached
    ORIGIN_REFUSED,        // every address was one the record may not connect to
    ORIGIN_NO_DESCRIPTORS, // no socket could be made for want of descriptors
    ORIGIN_TIMED_OUT,      // the bound of the whole attempt ran out
};

// Why an attempt ended without a connection.
struct OriginFailure {
    FailureCause cause; // for ORIGIN_UNREACHABLE the lookup's or the last address's;
                        // CAUSE_TIMED_OUT for ORIGIN_TIMED_OUT
    int err;            // the errno behind it (ORIGIN_NO_DESCRIPTORS too), or 0
};

// Takes the next step with the events pending_fd reported (in
// rec->loop.connect_events).  Every outcome but the first two ends the
// attempt; on ORIGIN_CONNECTED the caller takes pending_fd.  why, when not
// null, is filled in for every outcome.
OriginStep origin_step(Conn* rec, OriginFailure* why = nullptr);
