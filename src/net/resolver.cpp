// The resolver: one c-ares channel, the lookups whose answers are awaited
// (in start order, which is deadline order since every lookup gets the
// same bound) and the completions waiting to be delivered.
//
// A lookup record is owned by exactly one of: the pending chain while its
// owner waits (c-ares holds its pointer too), the ready chain once its
// answer is in, or c-ares alone once its owner has gone or been told it
// failed (the record is then freed when c-ares calls back, which it does
// at the latest at its own timeout or when the channel is destroyed).
//
// Three kinds of timer drive it: each lookup's bound (timeouts.lookup_ms),
// c-ares's own retry schedule (one timer, armed for ares_timeout after
// every call into c-ares), and the delivery of filed completions (due at
// once).
//
// c-ares's tries are fixed when its channel is made, so they are chosen to
// outlast the lookup bound, and a changed bound makes a new channel, to
// which the lookups still awaited move.
#include "net/resolver.hpp"

#include <ares.h>
#include <cstdlib>
#include <sys/epoll.h>

#include "conn/timeouts.hpp"
#include "conn/timers.hpp"
#include "log/xmalloc.hpp"

namespace {

// c-ares's own retry schedule against one server: a try waits TRY_MS,
// each next one twice as long as the one before.  With several servers or
// search domains c-ares tries longer still; the lookup bound ends the wait.
constexpr int TRY_MS = 1000;
constexpr int TRIES_MAX = 20;

// The fewest tries whose waits together last at least bound_ms, so that
// the lookup bound, not c-ares, decides when a silent server has failed.
int tries_for(long bound_ms)
{
    int tries = 1;
    long total = TRY_MS;
    while (total < bound_ms && tries < TRIES_MAX) {
        tries++;
        total = total * 2 + TRY_MS;
    }
    return tries;
}

enum class Place : uint8_t {
    NONE,
    PENDING,
    READY
};

struct Chain {
    Lookup* head = nullptr;
    Lookup* tail = nullptr;
};

} // namespace

struct Lookup {
    LookupDone done;
    void* owner;
    char* host; // asked again when the channel is made anew
    int port;
    Timer bound; // the lookup bound, while its owner waits
    AddrList* list;
    FailureCause cause; // why list is null
    bool abandoned;     // nobody waits for it any more
    Place place;
    Lookup* prev;
    Lookup* next;
};

namespace {

bool opened = false;
ares_channel channel = nullptr; // also null when a new one could not be made
int channel_tries = 0;
ResolverWatch watch_fn = nullptr;
bool closing = false;
bool remaking = false; // the channel is being made anew: awaited lookups stay
Chain pending;
Chain ready;
// Records c-ares still holds; while there are none it has nothing to do,
// and its timer is not armed.
size_t in_flight = 0;
Timer ares_timer = {};
Timer deliver_timer = {};

void deliver_ready();

void on_deliver_timer(Timer*)
{
    deliver_ready();
}

void arm_ares_timer();

void on_ares_timer(Timer*)
{
    if (channel != nullptr && in_flight > 0)
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    deliver_ready();
    arm_ares_timer();
}

// c-ares's next retry or timeout, as it reports it after each call.
void arm_ares_timer()
{
    timeval tv = {};
    if (channel == nullptr || in_flight == 0 || ares_timeout(channel, nullptr, &tv) == nullptr) {
        timer_cancel(&ares_timer);
        return;
    }
    // Rounded up: waking before the timer is due would only spin.
    long due = tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000;
    timer_arm_in(&ares_timer, due, on_ares_timer, nullptr);
}

void free_lookup(Lookup* l)
{
    timer_cancel(&l->bound);
    free(l->host);
    free(l);
}

Chain& chain_of(Place place)
{
    return place == Place::PENDING ? pending : ready;
}

void append(Lookup* l, Place place)
{
    Chain& c = chain_of(place);
    l->place = place;
    l->next = nullptr;
    l->prev = c.tail;
    if (c.tail != nullptr)
        c.tail->next = l;
    else
        c.head = l;
    c.tail = l;
    // Filed completions are delivered from the loop's next run of the
    // timers, never from inside the call that filed them.
    if (place == Place::READY) {
        timer_cancel(&l->bound);
        if (!timer_armed(&deliver_timer))
            timer_arm(&deliver_timer, 0, on_deliver_timer, nullptr);
    }
}

void detach(Lookup* l)
{
    if (l->place == Place::NONE)
        return;
    Chain& c = chain_of(l->place);
    if (l->prev != nullptr)
        l->prev->next = l->next;
    else
        c.head = l->next;
    if (l->next != nullptr)
        l->next->prev = l->prev;
    else
        c.tail = l->prev;
    l->prev = l->next = nullptr;
    l->place = Place::NONE;
}

void on_sock_state(void*, ares_socket_t fd, int readable, int writable)
{
    uint32_t events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
    if (watch_fn != nullptr)
        watch_fn(fd, events);
}

// c-ares's completion.  It may come from inside ares_getaddrinfo, so it
// only files the answer; done is called by deliver_ready.
void on_answer(void* arg, int status, int, ares_addrinfo* result)
{
    auto* l = static_cast<Lookup*>(arg);
    in_flight--;
    // Its owner still waits: the new channel asks again.
    if (remaking && !l->abandoned) {
        if (result != nullptr)
            ares_freeaddrinfo(result);
        return;
    }
    AddrList* list = nullptr;
    if (status == ARES_SUCCESS && result != nullptr && !l->abandoned && !closing)
        list = answer_to_list(result->nodes, l->port);
    l->cause = list != nullptr ? CAUSE_NONE : cause_of_ares_status(status);
    if (result != nullptr)
        ares_freeaddrinfo(result);
    if (l->abandoned || closing) {
        detach(l);
        free_lookup(l);
        return;
    }
    detach(l);
    l->list = list;
    append(l, Place::READY);
}

// Calls done for every filed completion.  Each record leaves the chain
// and is freed before its done runs, so done may start or cancel lookups.
void deliver_ready()
{
    while (ready.head != nullptr) {
        Lookup* l = ready.head;
        detach(l);
        LookupDone done = l->done;
        void* owner = l->owner;
        AddrList* list = l->list;
        FailureCause cause = l->cause;
        free_lookup(l);
        done(owner, list, cause);
    }
    timer_cancel(&deliver_timer);
}

// A pending lookup's bound has passed: it fails.  A pending record is
// always one c-ares holds, so it is freed when c-ares calls back.
void on_lookup_bound(Timer* timer)
{
    auto* l = static_cast<Lookup*>(timer->owner);
    detach(l);
    l->abandoned = true;
    l->done(l->owner, nullptr, CAUSE_NAME_SERVER_SILENT);
}

// A channel whose tries outlast the lookup bound now; null when c-ares
// cannot make one.
ares_channel make_channel()
{
    ares_options options = {};
    options.sock_state_cb = on_sock_state;
    options.timeout = TRY_MS;
    options.tries = tries_for(timeouts.lookup_ms);
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    ares_channel made = nullptr;
    if (ares_init_options(&made, &options, mask) != ARES_SUCCESS)
        return nullptr;
    channel_tries = options.tries;
    return made;
}

void ask(Lookup* l)
{
    in_flight++;
    ares_addrinfo_hints hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // May call on_answer before it returns (a name in the hosts file, a
    // name c-ares rejects), which files the completion for later.
    ares_getaddrinfo(channel, l->host, nullptr, &hints, on_answer, l);
}

// The lookup bound has changed since the channel was made: a new one with
// tries to match, and every lookup still awaited asked again on it, its
// own bound running on.  Destroying the old channel calls back each of
// its queries; the abandoned ones are freed then.
void remake_channel()
{
    remaking = true;
    ares_destroy(channel);
    remaking = false;
    channel = make_channel();
    Lookup* next = nullptr;
    for (Lookup* l = pending.head; l != nullptr; l = next) {
        next = l->next;
        if (channel != nullptr) {
            ask(l);
        } else {
            l->cause = CAUSE_LOOKUP_FAILED;
            detach(l);
            append(l, Place::READY);
        }
    }
}

} // namespace

int resolver_open(ResolverWatch watch)
{
    if (opened)
        return -1;
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
        return -1;
    watch_fn = watch;
    channel = make_channel();
    if (channel == nullptr) {
        watch_fn = nullptr;
        ares_library_cleanup();
        return -1;
    }
    opened = true;
    return 0;
}

void resolver_close()
{
    if (!opened)
        return;
    // Destroying the channel calls back every query with
    // ARES_EDESTRUCTION; closing makes on_answer free the records.
    closing = true;
    if (channel != nullptr)
        ares_destroy(channel);
    channel = nullptr;
    closing = false;
    opened = false;
    while (ready.head != nullptr) {
        Lookup* l = ready.head;
        detach(l);
        addr_list_free(l->list);
        free_lookup(l);
    }
    timer_cancel(&ares_timer);
    timer_cancel(&deliver_timer);
    watch_fn = nullptr;
    ares_library_cleanup();
}

Lookup* resolver_start(const char* host, int port, LookupDone done, void* owner)
{
    auto* l = static_cast<Lookup*>(xmalloc(sizeof(Lookup)));
    *l = Lookup{done,       owner, nullptr,     port,    Timer{}, nullptr,
                CAUSE_NONE, false, Place::NONE, nullptr, nullptr};
    l->list = make_literal_list(host, port);
    if (l->list != nullptr || channel == nullptr || host == nullptr || host[0] == '\0') {
        if (l->list == nullptr)
            l->cause = channel == nullptr ? CAUSE_LOOKUP_FAILED : CAUSE_BAD_NAME;
        append(l, Place::READY);
        return l;
    }
    if (channel_tries != tries_for(timeouts.lookup_ms))
        remake_channel();
    if (channel == nullptr) {
        l->cause = CAUSE_LOOKUP_FAILED;
        append(l, Place::READY);
        return l;
    }
    l->host = xstrdup(host);
    append(l, Place::PENDING);
    timer_arm_in(&l->bound, timeouts.lookup_ms, on_lookup_bound, l);
    ask(l);
    arm_ares_timer();
    return l;
}

void resolver_cancel(Lookup* lookup)
{
    if (lookup == nullptr)
        return;
    if (lookup->place == Place::READY) {
        detach(lookup);
        addr_list_free(lookup->list);
        free_lookup(lookup);
    } else if (lookup->place == Place::PENDING) {
        detach(lookup);
        lookup->abandoned = true;
        timer_cancel(&lookup->bound);
    }
}

void resolver_process(int fd, uint32_t events)
{
    if (channel == nullptr)
        return;
    bool readable = (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
    bool writable = (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
    ares_process_fd(channel, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
    deliver_ready();
    arm_ares_timer();
}
