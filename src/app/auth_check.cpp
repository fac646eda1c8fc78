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
// check of the file would have ended (timed when the file is installed,
// and raised by any later check of it that took longer), so how long a
// refusal takes says nothing of which user names exist or what kind of
// hash a user has.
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

// Waiting and running checks, and finished ones the loop has not taken
// yet; a request finds no free slot only when the loop has fallen far
// behind, and is then answered as when the queue is full.
constexpr size_t JOB_SLOTS = 2 * AUTH_WAITING_MAX;

enum JobState : uint8_t {
    JOB_FREE,
    JOB_WAITING,
    JOB_RUNNING,
    JOB_FINISHED,
    JOB_HELD // refused, its answer held until the refusal floor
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
HmacKey secret;        // drawn at start, prepared once for every key made

void fifo_push(Fifo* f, size_t slot)
{
    f->items[(f->head + f->count) % JOB_SLOTS] = slot;
    f->count++;
}

size_t fifo_pop(Fifo* f)
{
    size_t slot = f->items[f->head];
    f->head = (f->head + 1) % JOB_SLOTS;
    f->count--;
    return slot;
}

// Takes slot out of the middle of f, keeping the order of the rest.
void fifo_remove(Fifo* f, size_t slot)
{
    size_t kept = 0;
    for (size_t i = 0; i < f->count; i++) {
        size_t s = f->items[(f->head + i) % JOB_SLOTS];
        if (s != slot)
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

// How long the costliest check of file takes, in ms rounded up: one check
// of a wrong password for each setting of method and cost in it (the
// first COST_SETTINGS_MAX of them; files hold a few).  Runs on the loop
// thread, once per file installed.
long costliest_check_ms(const AuthFile& file)
{
    constexpr size_t COST_SETTINGS_MAX = 16;
    std::array<std::string_view, COST_SETTINGS_MAX> seen;
    size_t n = 0;
    long longest_us = 0;
    auto* area = static_cast<crypt_data*>(xmalloc(sizeof(crypt_data)));
    for (size_t i = 0; i < file.count && n < COST_SETTINGS_MAX; i++) {
        std::string_view setting = cost_setting(file.users[i].hash);
        if (std::find(seen.begin(), seen.begin() + n, setting) != seen.begin() + n)
            continue;
        seen[n++] = setting;
        long start = monotonic_us();
        verify("\x01 never a password", file.users[i].hash, area);
        longest_us = std::max(longest_us, monotonic_us() - start);
    }
    free(area);
    return (longest_us + 999) / 1000;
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
    if (waiting.count >= AUTH_WAITING_MAX || free_count == 0) {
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
// otherwise it goes to done at once.  Returns whether done was called.
bool refuse_no_sooner(size_t slot, long now_ms, AuthDone done, void* context)
{
    Job* job = &jobs[slot];
    long due = job->submitted_ms + refusal_floor_ms;
    if (due <= now_ms || job->cancelled)
        return hand_back(slot, false, done, context);
    pthread_mutex_lock(&lock);
    job->state = JOB_HELD;
    pthread_mutex_unlock(&lock);
    job->held_done = done;
    job->held_context = context;
    timer_arm(&job->hold, due, on_hold_done, job);
    return false;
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
    size_t kept = 0;
    for (size_t i = 0; i < waiting.count; i++) {
        size_t slot = waiting.items[(waiting.head + i) % JOB_SLOTS];
        if (same_client(jobs[slot].client, client)) {
            jobs[slot].state = JOB_FINISHED;
            refused[n++] = slot;
        } else {
            waiting.items[(waiting.head + kept++) % JOB_SLOTS] = slot;
        }
    }
    waiting.count = kept;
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
    refusal_floor_ms = costliest_check_ms(current);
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
        if (job->state == JOB_FREE || job->tag != tag)
            continue;
        if (job->state == JOB_WAITING) {
            fifo_remove(&waiting, slot);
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
        // A check of this file that took longer than the one timed at its
        // install (a busier machine) raises the floor to match.
        if (job->generation == generation)
            refusal_floor_ms = std::max(refusal_floor_ms, (job->took_us + 999) / 1000);
        if (granted) {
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
