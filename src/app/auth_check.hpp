// Checking Basic proxy credentials against the password file without
// holding up the loop.  A success is remembered (auth_cache); credentials
// not seen before go to a small fixed set of worker threads that run the
// hash, and their results come back through a descriptor the readiness
// set watches.
//
// The workers are the one exception to the single thread: each touches
// only the job it took (the stored hash, a copy of the password, the
// verdict), its own crypt work area and the two queues, which a mutex
// guards; a worker wakes the loop by writing to the descriptor.  The
// password file, the cache, the throttle, the counters and every
// connection record are the loop thread's alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/socket.h>

#include "app/auth_file.hpp"

inline constexpr int AUTH_WORKERS = 4;          // checks running at once
inline constexpr size_t AUTH_WAITING_MAX = 256; // checks waiting for a worker

// Starts the workers (with every signal blocked, so signals keep going to
// the loop's descriptor) and makes the result descriptor.  Returns 0, or
// -1 with errno set; a second call while started does nothing.
int auth_check_start();

// Stops and joins the workers, drops the jobs not finished, forgets the
// cache and the file, and closes the descriptor.
void auth_check_stop();

// The descriptor that becomes readable when results are ready (an
// eventfd, non-blocking); -1 while not started.
int auth_check_fd();

// Makes file the password file, taking its entries (*file is left empty);
// the previous one is freed and every remembered success forgotten.  Queues
// one check of each kind and cost of hash in it for the workers (once
// started), to learn how long a refusal must take; runs no hash itself.
// Checks under way finish against the hash they began with, and their
// successes are not remembered.
void auth_install_file(AuthFile* file);

// How long a refusal takes at least, in ms: the costliest check of the
// file seen; -1 while the checks that time it have not all been collected.
long auth_refusal_floor_ms();

enum AuthVerdict {
    AUTH_GRANTED,   // remembered: the request may go on, as user
    AUTH_REFUSED,   // malformed, or no users: answer 407
    AUTH_THROTTLED, // not remembered and the client is throttled: answer 407
    AUTH_QUEUED,    // a check is under way; its result comes through auth_collect
    AUTH_BUSY,      // every waiting place is taken: answer 503
};

struct AuthAnswer {
    AuthVerdict verdict;
    const char* user; // AUTH_GRANTED: valid until the next auth_install_file
};

// Judges a Proxy-Authorization value sent by client.  tag is the caller's
// name for the request, handed back with the result of a queued check.
// Counts the granted, refused and throttled answers (AuthStats); a request
// without the field need not come here.
AuthAnswer auth_submit(std::string_view value, const sockaddr* client, uint64_t tag, long now_ms);

// Takes back a queued check whose request has gone (its client closed);
// one already running finishes and is counted, but is not handed back.
void auth_cancel(uint64_t tag);

// Called for each finished check: user is valid during the call only.
using AuthDone = void (*)(uint64_t tag, bool granted, const char* user, void* context);

// Reads the descriptor and hands every finished check to done, in the
// order they finished; remembers successes, counts, and notes failures
// for the throttle.  A refusal is handed over no sooner than the costliest
// check of the file takes after its auth_submit (now_ms there), and not
// while that is still being timed: one found sooner is handed over by a
// later call or run of the timers.  A client that
// becomes throttled has its checks still waiting refused at once (counted
// as throttled), as its new ones would be.  Returns how many were handed
// over now.
size_t auth_collect(AuthDone done, void* context, long now_ms);

// Checks queued and not yet taken by a worker, and checks running.
size_t auth_checks_waiting();
size_t auth_checks_running();
