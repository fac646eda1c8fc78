// The credential checks: the current password file, the job slots, the
// two queues (waiting for a worker, finished for the loop) and the worker
// threads.  The loop thread owns the file, the free slots and everything
// it reads from a finished job; a job's slot passes to a worker with the
// waiting queue and back with the finished queue, both under one mutex,
// which is also all that orders the two threads' use of a slot.  A
// password copy lives in its slot only until its check ends, and the
// cache keys are a keyed digest under a secret drawn at start, so neither
// memory nor the cache holds a password.
//
// A refusal that a check found is held on a timer until the costliest
// check of the file would have ended, so how long a refusal takes says
// nothing of which user names exist or what kind of hash a user has.  That
// floor is timed on the workers when the file is installed (one check of a
// wrong password for each kind and cost of hash in it, queued ahead of the
// credential checks) and raised by any later check of the file that took
// longer; the loop never runs a hash.
#include "app/auth_check.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <crypt.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include "app/auth_cache.hpp"
#include "conn/timers.hpp"
#include "http/proxy_auth.hpp"
#include "log/auth_stats.hpp"
#include "log/sha256.hpp"
#include "log/xmalloc.hpp"
#include "net/networks.hpp"

namespace {

// The settings of method and cost of a file that are timed at its
// install: the first this many (files hold a few).
constexpr size_t COST_SETTINGS_MAX = 16;

// Slots a credential check never takes: one for each timing of a new file,
// and one for each worker, which may still run a timing of an earlier file
// (those still waiting or finished are dropped at an install).
constexpr size_t TIMING_SLOTS = COST_SETTINGS_MAX + AUTH_WORKERS;

// Waiting and running checks, and finished ones the loop has not taken
// yet; a request finds no free slot only when the loop has fallen far
// behind, and is then answered as when the queue is full.
constexpr size_t JOB_SLOTS = 2 * AUTH_WAITING_MAX + TIMING_SLOTS;

enum JobState : uint8_t {
    JOB_FREE,
    JOB_WAITING,
    JOB_RUNNING,
    JOB_FINISHED,
    JOB_HELD // refused, its answer held until the refusal floor (unarmed while it is timed)
};

struct Job {
    // Written by the loop before the job is queued, read by its worker.
    char hash[AUTH_HASH_MAX + 1];
    char password[PROXY_AUTH_DECODED_MAX + 1];
    // Written by the worker before it queues the job as finished.
    bool matched;
    long took_us; // how long the check took
    // Changed under the mutex only.
    JobState state;
    // The loop thread's alone.
    bool timing; // times the file for the refusal floor: nobody's check
    bool cancelled;
    bool known_user;
    unsigned generation;
    uint64_t tag;
    long submitted_ms;
    Timer hold; // while held: due at submitted_ms + refusal_floor_ms
    AuthDone held_done;
    void* held_context;
    sockaddr_storage client;
    Sha256Digest key;
    char user[AUTH_USER_MAX + 1];
};

struct Fifo {
    size_t items[JOB_SLOTS];
    size_t head;
    size_t count;
};

Job jobs[JOB_SLOTS];

// Guarded by lock.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work_ready = PTHREAD_COND_INITIALIZER;
Fifo waiting;
Fifo finished;
size_t running;
bool stopping;

// The loop thread's.
size_t free_slots[JOB_SLOTS];
size_t free_count;
pthread_t workers[AUTH_WORKERS];
crypt_data* work_areas[AUTH_WORKERS];
int started_workers;
int event_fd = -1;
AuthFile current;
unsigned generation;
long refusal_floor_ms; // the costliest check of current seen: no refusal comes sooner
size_t timings_due;    // timings of current not yet collected: until none is, no refusal goes
HmacKey secret;        // drawn at start, prepared once for every key made

void fifo_push(Fifo* f, size_t slot)
{
    f->items[(f->head + f->count) % JOB_SLOTS] = slot;
    f->count++;
}

void fifo_push_front(Fifo* f, size_t slot)
{
    f->head = (f->head + JOB_SLOTS - 1) % JOB_SLOTS;
    f->items[f->head] = slot;
    f->count++;
}

size_t fifo_pop(Fifo* f)
{
    size_t slot = f->items[f->head];
    f->head = (f->head + 1) % JOB_SLOTS;
    f->count--;
    return slot;
}

// Takes out of f every slot that take(slot) says to, keeping the order of
// the rest; take may act on the slots it takes.
template <typename Take>
void fifo_take_out(Fifo* f, Take take)
{
    size_t kept = 0;
    for (size_t i = 0; i < f->count; i++) {
        size_t s = f->items[(f->head + i) % JOB_SLOTS];
        if (!take(s))
            f->items[(f->head + kept++) % JOB_SLOTS] = s;
    }
    f->count = kept;
}

void release_slot(size_t slot)
{
    explicit_bzero(&jobs[slot], sizeof jobs[slot]);
    jobs[slot].state = JOB_FREE;
    free_slots[free_count++] = slot;
}

// Whether password hashes to hash.  The comparison takes the same time
// wherever the two differ.
bool verify(const char* password, const char* hash, crypt_data* area)
{
    memset(area, 0, sizeof *area);
    const char* out = crypt_rn(password, hash, area, static_cast<int>(sizeof *area));
    size_t len = strlen(hash);
    bool matched = out != nullptr && strlen(out) == len && equal_in_constant_time(out, hash, len);
    explicit_bzero(area, sizeof *area);
    return matched;
}

// The part of a stored hash that sets what its check costs: the method and
// its parameters, without salt and digest ("$2b$12$", "$6$rounds=9999$",
// "$y$j9T$").
std::string_view cost_setting(std::string_view hash)
{
    if (hash.substr(0, 2) == "$2")
        return hash.substr(0, 7);
    size_t digest = hash.rfind('$');
    size_t salt = digest == 0 || digest == std::string_view::npos ? std::string_view::npos
                                                                  : hash.rfind('$', digest - 1);
    return salt == std::string_view::npos ? hash : hash.substr(0, salt + 1);
}

long monotonic_us()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void* worker_main(void* arg)
{
    auto* area = static_cast<crypt_data*>(arg);
    pthread_mutex_lock(&lock);
    for (;;) {
        while (!stopping && waiting.count == 0)
            pthread_cond_wait(&work_ready, &lock);
        if (stopping)
            break;
        size_t slot = fifo_pop(&waiting);
        Job* job = &jobs[slot];
        job->state = JOB_RUNNING;
        running++;
        pthread_mutex_unlock(&lock);

        long start = monotonic_us();
        bool matched = verify(job->password, job->hash, area);
        long took_us = monotonic_us() - start;
        explicit_bzero(job->password, sizeof job->password);

        pthread_mutex_lock(&lock);
        job->matched = matched;
        job->took_us = took_us;
        job->state = JOB_FINISHED;
        running--;
        fifo_push(&finished, slot);
        pthread_mutex_unlock(&lock);
        // A full counter cannot happen (the loop reads it every pass), and
        // the loop drains the queue, not the count, so a lost write loses
        // nothing but a wake-up that an earlier one already gave.
        uint64_t one = 1;
        ssize_t ignored = write(event_fd, &one, sizeof one);
        (void)ignored;
        pthread_mutex_lock(&lock);
    }
    pthread_mutex_unlock(&lock);
    return nullptr;
}

void copy_client(const sockaddr* client, sockaddr_storage* out)
{
    *out = {};
    if (client == nullptr)
        return;
    if (client->sa_family == AF_INET)
        memcpy(out, client, sizeof(sockaddr_in));
    else if (client->sa_family == AF_INET6)
        memcpy(out, client, sizeof(sockaddr_in6));
}

void copy_text(std::string_view text, char* out, size_t size)
{
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

AuthAnswer refuse()
{
    AuthStats.failed++;
    return {AUTH_REFUSED, nullptr};
}

// Queues the check of creds; false when no place is left.
bool queue_check(const BasicCredentials& creds, const AuthUser* user, const Sha256Digest& key,
                 const sockaddr* client, uint64_t tag, long now_ms)
{
    pthread_mutex_lock(&lock);
    if (waiting.count >= AUTH_WAITING_MAX || free_count <= TIMING_SLOTS) {
        pthread_mutex_unlock(&lock);
        return false;
    }
    size_t slot = free_slots[--free_count];
    Job* job = &jobs[slot];
    // An unknown user is checked all the same, against a stored hash of
    // the same file and never granted, so the time of the answer does not
    // tell which user names exist.
    const AuthUser* against = user != nullptr ? user : &current.users[0];
    copy_text(against->hash, job->hash, sizeof job->hash);
    copy_text(creds.password, job->password, sizeof job->password);
    copy_text(creds.user, job->user, sizeof job->user);
    job->matched = false;
    job->cancelled = false;
    job->known_user = user != nullptr;
    job->generation = generation;
    job->tag = tag;
    job->submitted_ms = now_ms;
    job->key = key;
    copy_client(client, &job->client);
    job->state = JOB_WAITING;
    fifo_push(&waiting, slot);
    AuthStats.waiting = waiting.count;
    pthread_cond_signal(&work_ready);
    pthread_mutex_unlock(&lock);
    return true;
}

// Queues, ahead of every check waiting, one check of a wrong password for
// each setting of method and cost in current: when they have all been
// collected, the refusal floor is known.  The timings of an earlier file
// that have not begun, or have ended uncollected, are dropped first, so
// the slots kept back from credential checks always hold the new ones.
void queue_timings()
{
    std::array<std::string_view, COST_SETTINGS_MAX> seen;
    size_t n = 0;
    pthread_mutex_lock(&lock);
    auto stale = [](size_t slot) {
        if (!jobs[slot].timing)
            return false;
        release_slot(slot);
        return true;
    };
    fifo_take_out(&waiting, stale);
    fifo_take_out(&finished, stale);
    for (size_t i = 0; i < current.count && n < COST_SETTINGS_MAX && free_count > 0; i++) {
        std::string_view setting = cost_setting(current.users[i].hash);
        if (std::find(seen.begin(), seen.begin() + n, setting) != seen.begin() + n)
            continue;
        seen[n++] = setting;
        size_t slot = free_slots[--free_count];
        Job* job = &jobs[slot];
        copy_text(current.users[i].hash, job->hash, sizeof job->hash);
        copy_text("\x01 never a password", job->password, sizeof job->password);
        job->timing = true;
        job->generation = generation;
        job->state = JOB_WAITING;
        fifo_push_front(&waiting, slot);
        pthread_cond_signal(&work_ready);
    }
    timings_due = n;
    AuthStats.waiting = waiting.count;
    pthread_mutex_unlock(&lock);
}

bool same_client(const sockaddr_storage& a, const sockaddr* b)
{
    Network x;
    Network y;
    return host_network(reinterpret_cast<const sockaddr*>(&a), &x) == 0 &&
           host_network(b, &y) == 0 && x.family == y.family &&
           memcmp(x.addr, y.addr, sizeof x.addr) == 0;
}

// Hands a finished job's verdict to done unless its client has cancelled
// it, then frees its slot; returns whether done was called.  done may
// submit or cancel: the slot is still taken meanwhile, so a cancel of it
// only marks it.
bool hand_back(size_t slot, bool granted, AuthDone done, void* context)
{
    Job* job = &jobs[slot];
    bool handed = !job->cancelled;
    if (handed)
        done(job->tag, granted, job->user, context);
    pthread_mutex_lock(&lock);
    release_slot(slot);
    pthread_mutex_unlock(&lock);
    return handed;
}

void on_hold_done(Timer* timer)
{
    auto* job = static_cast<Job*>(timer->owner);
    hand_back(static_cast<size_t>(job - jobs), false, job->held_done, job->held_context);
}

// A refusal found sooner than the refusal floor waits for it on a timer;
// otherwise it goes to done at once.  While the floor of the file is still
// being timed, every refusal waits, unarmed, for the timings to end: only
// then is the floor the costliest check of the file, and not merely the
// costliest seen so far, which a cheap refusal found first would match.
// Returns whether done was called.
bool refuse_no_sooner(size_t slot, long now_ms, AuthDone done, void* context)
{
    Job* job = &jobs[slot];
    long due = job->submitted_ms + refusal_floor_ms;
    if (job->cancelled || (timings_due == 0 && due <= now_ms))
        return hand_back(slot, false, done, context);
    pthread_mutex_lock(&lock);
    job->state = JOB_HELD;
    pthread_mutex_unlock(&lock);
    job->held_done = done;
    job->held_context = context;
    if (timings_due == 0)
        timer_arm(&job->hold, due, on_hold_done, job);
    return false;
}

// Arms the refusals that waited for the floor, now that it is known: each
// is handed over at its time, by the next run of the timers if that has
// passed.
void arm_held_for_floor()
{
    pthread_mutex_lock(&lock);
    for (Job& job : jobs) {
        if (job.state == JOB_HELD && !timer_armed(&job.hold))
            timer_arm(&job.hold, job.submitted_ms + refusal_floor_ms, on_hold_done, &job);
    }
    pthread_mutex_unlock(&lock);
}

// A client just throttled has its checks that still wait refused as the
// throttle refuses new ones: a flood of guesses queued before it began
// would otherwise keep every other client's first check waiting behind
// it.  Returns how many were handed to done.
size_t refuse_waiting_checks_of(const sockaddr* client, AuthDone done, void* context)
{
    size_t refused[JOB_SLOTS];
    size_t n = 0;
    pthread_mutex_lock(&lock);
    fifo_take_out(&waiting, [&](size_t slot) {
        if (jobs[slot].timing || !same_client(jobs[slot].client, client))
            return false;
        jobs[slot].state = JOB_FINISHED;
        refused[n++] = slot;
        return true;
    });
    AuthStats.waiting = waiting.count;
    pthread_mutex_unlock(&lock);

    size_t handed = 0;
    for (size_t i = 0; i < n; i++) {
        AuthStats.throttled++;
        handed += hand_back(refused[i], false, done, context) ? 1 : 0;
    }
    return handed;
}

} // namespace

int auth_check_start()
{
    if (event_fd >= 0)
        return 0;
    unsigned char drawn[32];
    if (getrandom(drawn, sizeof drawn, 0) != static_cast<ssize_t>(sizeof drawn))
        return -1;
    hmac_key_prepare(&secret, drawn, sizeof drawn);
    explicit_bzero(drawn, sizeof drawn);
    event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event_fd < 0)
        return -1;
    waiting = {};
    finished = {};
    running = 0;
    stopping = false;
    free_count = 0;
    for (size_t i = JOB_SLOTS; i > 0; i--)
        release_slot(i - 1);

    // The workers start with every signal blocked: a signal meant for the
    // loop's descriptor must never be taken by a worker.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int failure = 0;
    for (started_workers = 0; started_workers < AUTH_WORKERS; started_workers++) {
        crypt_data*& area = work_areas[started_workers];
        area = static_cast<crypt_data*>(xmalloc(sizeof(crypt_data)));
        failure = pthread_create(&workers[started_workers], nullptr, worker_main, area);
        if (failure != 0) {
            free(area);
            area = nullptr;
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (failure != 0) {
        auth_check_stop();
        errno = failure;
        return -1;
    }
    // The file installed before the start is timed now.
    queue_timings();
    return 0;
}

void auth_check_stop()
{
    pthread_mutex_lock(&lock);
    stopping = true;
    pthread_cond_broadcast(&work_ready);
    pthread_mutex_unlock(&lock);
    for (int i = 0; i < started_workers; i++) {
        pthread_join(workers[i], nullptr);
        free(work_areas[i]);
        work_areas[i] = nullptr;
    }
    started_workers = 0;
    if (event_fd >= 0)
        close(event_fd);
    event_fd = -1;
    for (Job& job : jobs)
        timer_cancel(&job.hold);
    free_count = 0;
    for (size_t i = JOB_SLOTS; i > 0; i--)
        release_slot(i - 1);
    waiting = {};
    finished = {};
    running = 0;
    AuthStats.waiting = 0;
    auth_cache_clear();
    auth_file_free(&current);
    generation++;
    timings_due = 0;
    explicit_bzero(&secret, sizeof secret);
}

int auth_check_fd()
{
    return event_fd;
}

void auth_install_file(AuthFile* file)
{
    auth_cache_clear();
    auth_file_free(&current);
    current = *file;
    *file = {};
    generation++;
    refusal_floor_ms = 0;
    timings_due = 0;
    // Before the start there are no slots yet: auth_check_start queues them.
    if (event_fd >= 0)
        queue_timings();
    // Refusals that waited for the last file's timings wait no longer for
    // a file with nothing to time.
    if (timings_due == 0)
        arm_held_for_floor();
}

long auth_refusal_floor_ms()
{
    return timings_due == 0 ? refusal_floor_ms : -1;
}

AuthAnswer auth_submit(std::string_view value, const sockaddr* client, uint64_t tag, long now_ms)
{
    BasicCredentials creds;
    BasicResult parsed = parse_basic_credentials(value, &creds);
    if (parsed != BASIC_OK) {
        explicit_bzero(creds.decoded.data(), creds.decoded.size());
        return refuse();
    }
    Sha256Digest key = hmac_sha256_prepared(secret, creds.token.data(), creds.token.size());
    AuthAnswer answer;
    if (const char* user = auth_cache_find(key, now_ms); user != nullptr) {
        AuthStats.ok++;
        answer = {AUTH_GRANTED, user};
    } else if (auth_throttled(client, now_ms)) {
        AuthStats.throttled++;
        answer = {AUTH_THROTTLED, nullptr};
    } else if (current.count == 0 || event_fd < 0) {
        answer = refuse();
    } else if (queue_check(creds, auth_file_find(current, creds.user), key, client, tag, now_ms)) {
        answer = {AUTH_QUEUED, nullptr};
    } else {
        answer = {AUTH_BUSY, nullptr};
    }
    explicit_bzero(creds.decoded.data(), creds.decoded.size());
    return answer;
}

void auth_cancel(uint64_t tag)
{
    pthread_mutex_lock(&lock);
    for (size_t slot = 0; slot < JOB_SLOTS; slot++) {
        Job* job = &jobs[slot];
        if (job->state == JOB_FREE || job->timing || job->tag != tag)
            continue;
        if (job->state == JOB_WAITING) {
            fifo_take_out(&waiting, [slot](size_t s) { return s == slot; });
            release_slot(slot);
        } else if (job->state == JOB_HELD) {
            timer_cancel(&job->hold);
            release_slot(slot);
        } else {
            job->cancelled = true;
        }
    }
    AuthStats.waiting = waiting.count;
    pthread_mutex_unlock(&lock);
}

size_t auth_collect(AuthDone done, void* context, long now_ms)
{
    if (event_fd < 0)
        return 0;
    uint64_t count;
    ssize_t ignored = read(event_fd, &count, sizeof count);
    (void)ignored;
    size_t taken[JOB_SLOTS];
    size_t n = 0;
    pthread_mutex_lock(&lock);
    while (finished.count > 0)
        taken[n++] = fifo_pop(&finished);
    AuthStats.waiting = waiting.count;
    pthread_mutex_unlock(&lock);

    size_t handed = 0;
    for (size_t i = 0; i < n; i++) {
        Job* job = &jobs[taken[i]];
        bool granted = job->matched && job->known_user;
        // The timings of this file make its floor, and a later check of it
        // that took longer (a busier machine) raises the floor to match.
        if (job->generation == generation)
            refusal_floor_ms = std::max(refusal_floor_ms, (job->took_us + 999) / 1000);
        if (job->timing) {
            bool last = job->generation == generation && --timings_due == 0;
            pthread_mutex_lock(&lock);
            release_slot(taken[i]);
            pthread_mutex_unlock(&lock);
            if (last)
                arm_held_for_floor();
        } else if (granted) {
            AuthStats.ok++;
            // A check begun before a reload is judged by the file it began
            // with, but the new file may have changed the password: its
            // success is not remembered.
            const AuthUser* user = auth_file_find(current, job->user);
            if (job->generation == generation && user != nullptr)
                auth_cache_add(job->key, user->name, now_ms);
            handed += hand_back(taken[i], true, done, context) ? 1 : 0;
        } else {
            AuthStats.failed++;
            const auto* client = reinterpret_cast<const sockaddr*>(&job->client);
            bool was_throttled = auth_throttled(client, now_ms);
            auth_note_failure(client, now_ms);
            if (!was_throttled && auth_throttled(client, now_ms))
                handed += refuse_waiting_checks_of(client, done, context);
            handed += refuse_no_sooner(taken[i], now_ms, done, context) ? 1 : 0;
        }
    }
    return handed;
}

size_t auth_checks_waiting()
{
    pthread_mutex_lock(&lock);
    size_t n = waiting.count;
    pthread_mutex_unlock(&lock);
    return n;
}

size_t auth_checks_running()
{
    pthread_mutex_lock(&lock);
    size_t n = running;
    pthread_mutex_unlock(&lock);
    return n;
}
