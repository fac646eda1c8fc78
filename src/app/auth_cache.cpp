// The success cache and the throttle table, both fixed arrays in static
// storage.  The cache is set-associative (a digest is spread evenly, so
// its first bytes pick the set): a lookup compares four entries at most,
// and the bound of AUTH_CACHE_MAX holds by construction.  The throttle
// keeps the times of each client's last AUTH_THROTTLE_FAILURES failures,
// so "that many within the window" is judged on a sliding window.
#include "app/auth_cache.hpp"

#include <cstring>

#include "net/networks.hpp"

namespace {

constexpr size_t WAYS = 4;
constexpr size_t SETS = AUTH_CACHE_MAX / WAYS;

struct CacheEntry {
    Sha256Digest key;
    const char* user; // null: the entry is free
    long expires_ms;
};

CacheEntry cache[SETS][WAYS];

CacheEntry* cache_set(const Sha256Digest& key)
{
    uint32_t index = (uint32_t{key[0]} << 24) | (uint32_t{key[1]} << 16) | (uint32_t{key[2]} << 8) |
                     uint32_t{key[3]};
    return cache[index % SETS];
}

bool live(const CacheEntry& e, long now_ms)
{
    return e.user != nullptr && e.expires_ms > now_ms;
}

struct ClientRecord {
    Network address;
    bool used;
    unsigned count;                     // failures in times, up to its size
    unsigned next;                      // where the next failure goes
    long times[AUTH_THROTTLE_FAILURES]; // when the last failures came
    long until_ms;                      // throttled before this time
    long last_ms;                       // the last failure
};

ClientRecord clients[AUTH_THROTTLE_CLIENTS];

bool same_address(const Network& a, const Network& b)
{
    return a.family == b.family && memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

ClientRecord* find_client(const Network& address)
{
    for (ClientRecord& c : clients) {
        if (c.used && same_address(c.address, address))
            return &c;
    }
    return nullptr;
}

// A free record, or the one whose last failure is the oldest, for a client
// not followed yet.
ClientRecord* take_client(const Network& address)
{
    ClientRecord* oldest = &clients[0];
    for (ClientRecord& c : clients) {
        if (!c.used) {
            oldest = &c;
            break;
        }
        if (c.last_ms < oldest->last_ms)
            oldest = &c;
    }
    *oldest = {};
    oldest->address = address;
    oldest->used = true;
    return oldest;
}

} // namespace

const char* auth_cache_find(const Sha256Digest& key, long now_ms)
{
    const char* found = nullptr;
    // Every way is compared, in constant time, so the time of a lookup
    // says nothing about how much of a key matched.
    for (size_t i = 0; i < WAYS; i++) {
        const CacheEntry& e = cache_set(key)[i];
        if (live(e, now_ms) && equal_in_constant_time(e.key.data(), key.data(), key.size()))
            found = e.user;
    }
    return found;
}

void auth_cache_add(const Sha256Digest& key, const char* user, long now_ms)
{
    CacheEntry* set = cache_set(key);
    CacheEntry* slot = nullptr;
    for (size_t i = 0; i < WAYS && slot == nullptr; i++) {
        if (set[i].user != nullptr && set[i].key == key)
            slot = &set[i];
    }
    for (size_t i = 0; i < WAYS && slot == nullptr; i++) {
        if (!live(set[i], now_ms))
            slot = &set[i];
    }
    if (slot == nullptr) {
        slot = &set[0];
        for (size_t i = 1; i < WAYS; i++) {
            if (set[i].expires_ms < slot->expires_ms)
                slot = &set[i];
        }
    }
    *slot = {key, user, now_ms + AUTH_CACHE_TTL_MS};
}

void auth_cache_clear()
{
    memset(cache, 0, sizeof cache);
}

size_t auth_cache_count(long now_ms)
{
    size_t n = 0;
    for (const auto& set : cache) {
        for (const CacheEntry& e : set)
            n += live(e, now_ms) ? 1 : 0;
    }
    return n;
}

bool auth_throttled(const sockaddr* client, long now_ms)
{
    return auth_throttled_for_ms(client, now_ms) > 0;
}

long auth_throttled_for_ms(const sockaddr* client, long now_ms)
{
    Network address;
    if (host_network(client, &address) != 0)
        return 0;
    const ClientRecord* c = find_client(address);
    return c != nullptr && c->until_ms > now_ms ? c->until_ms - now_ms : 0;
}

void auth_note_failure(const sockaddr* client, long now_ms)
{
    Network address;
    if (host_network(client, &address) != 0)
        return;
    ClientRecord* c = find_client(address);
    if (c == nullptr)
        c = take_client(address);
    c->last_ms = now_ms;
    // Checks that were under way when the throttle began end meanwhile:
    // they neither lengthen it nor count toward the next.
    if (c->until_ms > now_ms)
        return;
    c->times[c->next] = now_ms;
    c->next = (c->next + 1) % AUTH_THROTTLE_FAILURES;
    if (c->count < AUTH_THROTTLE_FAILURES)
        c->count++;
    // With the ring full, c->next is the oldest of the last failures.
    if (c->count == AUTH_THROTTLE_FAILURES &&
        now_ms - c->times[c->next] <= AUTH_THROTTLE_WINDOW_MS) {
        c->until_ms = now_ms + AUTH_THROTTLE_WINDOW_MS;
        c->count = 0;
        c->next = 0;
    }
}

void auth_throttle_clear()
{
    memset(clients, 0, sizeof clients);
}
