// Origin attempts.  Writes the lookups_failed counter (opens is counted by
// finish_connect).  An attempt lives from the request line to the first
// completed connect or the last failure, and ends with its record if that
// closes first: the lookup is cancelled, the addresses freed, its timers
// disarmed.  Two timers bound it: the connect under way (timeouts.connect_ms
// for each address) and the whole attempt (timeouts.attempt_ms, lookup and
// connects together).  The cause of the last failure is kept for the
// caller to put into words.
#include "net/origin.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/epoll.h>
#include <unistd.h>

#include "conn/timeouts.hpp"
#include "conn/timers.hpp"
#include "log/stats.hpp"
#include "log/xmalloc.hpp"
#include "net/connect.hpp"
#include "net/failure_cause.hpp"
#include "net/resolver.hpp"

struct OriginAttempt {
    Lookup* lookup;      // null once the lookup has ended
    AddrList* addrs;     // the addresses, once looked up; null if it failed
    size_t next;         // the next address to try
    Timer connect_bound; // the connect under way
    Timer attempt_bound; // the whole attempt
    AddressCheck check;
    uint8_t looked_up;
    uint8_t expired;    // the connect under way has run out of time
    uint8_t timed_out;  // the whole attempt has run out of time
    uint8_t refused;    // an address was skipped by check
    uint8_t failed;     // an address was tried and failed
    FailureCause cause; // why the lookup or the last address tried failed
    int err;            // the errno behind cause, or 0
};

namespace {

void end_attempt(Conn* rec)
{
    OriginAttempt* a = rec->origin;
    if (a == nullptr)
        return;
    resolver_cancel(a->lookup);
    addr_list_free(a->addrs);
    timer_cancel(&a->connect_bound);
    timer_cancel(&a->attempt_bound);
    free(a);
    rec->origin = nullptr;
}

void on_connect_bound(Timer* timer)
{
    auto* rec = static_cast<Conn*>(timer->owner);
    rec->origin->expired = 1;
    queue_conn(rec);
}

void on_attempt_bound(Timer* timer)
{
    auto* rec = static_cast<Conn*>(timer->owner);
    rec->origin->timed_out = 1;
    queue_conn(rec);
}

void looked_up(void* owner, AddrList* list, FailureCause cause)
{
    auto* rec = static_cast<Conn*>(owner);
    OriginAttempt* a = rec->origin;
    a->lookup = nullptr;
    a->looked_up = 1;
    a->addrs = list;
    if (list == nullptr) {
        Stats.lookups_failed++;
        a->cause = cause;
    }
    queue_conn(rec);
}

void note_failure(OriginAttempt* a, int err)
{
    a->failed = 1;
    a->cause = cause_of_errno(err);
    a->err = err;
}

// Starts a connect to the next address the record may reach.
OriginStep connect_next(Conn* rec, OriginAttempt* a)
{
    while (a->addrs != nullptr && a->next < a->addrs->count) {
        const Address& addr = a->addrs->items[a->next++];
        const auto* sa = reinterpret_cast<const sockaddr*>(&addr.addr);
        if (a->check != nullptr && !a->check(rec, sa)) {
            a->refused = 1;
            continue;
        }
        int fd = connect_address(sa, addr.len);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                a->err = errno;
                return ORIGIN_NO_DESCRIPTORS;
            }
            note_failure(a, errno);
            continue;
        }
        rec->pending_fd = fd;
        rec->loop.connect_events = 0;
        a->expired = 0;
        timer_arm_in(&a->connect_bound, timeouts.connect_ms, on_connect_bound, rec);
        return ORIGIN_CONNECTING;
    }
    return a->refused && !a->failed ? ORIGIN_REFUSED : ORIGIN_UNREACHABLE;
}

// Tells the caller why the attempt ended.  A lookup that found nothing
// to try has no failure of its own.
void report(const OriginAttempt* a, OriginStep step, OriginFailure* why)
{
    if (why == nullptr)
        return;
    *why = OriginFailure{};
    if (step == ORIGIN_TIMED_OUT) {
        why->cause = CAUSE_TIMED_OUT;
        why->err = ETIMEDOUT;
        return;
    }
    if (step == ORIGIN_UNREACHABLE)
        why->cause = a->cause != CAUSE_NONE ? a->cause : CAUSE_NO_ADDRESS;
    if (step == ORIGIN_UNREACHABLE || step == ORIGIN_NO_DESCRIPTORS)
        why->err = a->err;
}

} // namespace

void origin_end(Conn* rec)
{
    end_attempt(rec);
}

void origin_start(Conn* rec, const char* host, int port, AddressCheck check)
{
    auto* a = static_cast<OriginAttempt*>(xmalloc(sizeof(OriginAttempt)));
    *a = OriginAttempt{};
    a->check = check;
    rec->origin = a;
    timer_arm_in(&a->attempt_bound, timeouts.attempt_ms, on_attempt_bound, rec);
    a->lookup = resolver_start(host, port, looked_up, rec);
}

bool origin_has_news(const Conn* rec)
{
    const OriginAttempt* a = rec->origin;
    if (a == nullptr)
        return false;
    if (a->timed_out)
        return true;
    if (!a->looked_up)
        return false;
    if (rec->pending_fd < 0)
        return true;
    return rec->loop.connect_events != 0 || a->expired;
}

OriginStep origin_step(Conn* rec, OriginFailure* why)
{
    OriginAttempt* a = rec->origin;
    if (!origin_has_news(rec))
        return ORIGIN_WAITING;
    if (a->timed_out) {
        if (rec->pending_fd >= 0) {
            close(rec->pending_fd);
            rec->pending_fd = -1;
        }
        report(a, ORIGIN_TIMED_OUT, why);
        end_attempt(rec);
        return ORIGIN_TIMED_OUT;
    }
    if (rec->pending_fd >= 0) {
        uint32_t events = rec->loop.connect_events;
        rec->loop.connect_events = 0;
        timer_cancel(&a->connect_bound);
        if (a->expired) {
            note_failure(a, ETIMEDOUT);
        } else if (finish_connect(rec->pending_fd, events) == 0) {
            report(a, ORIGIN_CONNECTED, why);
            end_attempt(rec);
            return ORIGIN_CONNECTED;
        } else {
            note_failure(a, errno);
        }
        close(rec->pending_fd);
        rec->pending_fd = -1;
    }
    OriginStep step = connect_next(rec, a);
    report(a, step, why);
    if (step != ORIGIN_CONNECTING)
        end_attempt(rec);
    return step;
}
