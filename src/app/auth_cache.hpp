// What the credential checks remember between requests: the successes
// (so that a client's later requests cost no hash) and the failures of
// each client address (so that one guessing passwords is throttled).
// Both live on the loop thread, in fixed tables: nothing here allocates
// after start-up, and nothing holds a password.  Times are monotonic
// milliseconds, passed in, so the tables are tested without waiting.
#pragma once

#include <cstddef>
#include <sys/socket.h>

#include "log/sha256.hpp"

inline constexpr size_t AUTH_CACHE_MAX = 4096;
inline constexpr long AUTH_CACHE_TTL_MS = 10 * 60 * 1000;

inline constexpr unsigned AUTH_THROTTLE_FAILURES = 20;
inline constexpr long AUTH_THROTTLE_WINDOW_MS = 60 * 1000;
// Client addresses followed at once; past it the quietest is forgotten.
inline constexpr size_t AUTH_THROTTLE_CLIENTS = 4096;

// The success cache, keyed by a keyed digest of the credentials.  An entry
// is forgotten AUTH_CACHE_TTL_MS after it was added, whatever its use;
// when its place is taken, the oldest of its set goes.  user must outlive
// the entry: the password file it points into is replaced only together
// with auth_cache_clear.
const char* auth_cache_find(const Sha256Digest& key, long now_ms);
void auth_cache_add(const Sha256Digest& key, const char* user, long now_ms);
void auth_cache_clear();
// Entries still valid at now_ms.
size_t auth_cache_count(long now_ms);

// The throttle.  A client with AUTH_THROTTLE_FAILURES failures within
// AUTH_THROTTLE_WINDOW_MS of its first is throttled for the
// AUTH_THROTTLE_WINDOW_MS after the last of them.  An IPv4-mapped address
// counts as its IPv4 address; a family other than AF_INET or AF_INET6 is
// never throttled.
bool auth_throttled(const sockaddr* client, long now_ms);

// How long client stays throttled from now_ms; 0 when it is not.
long auth_throttled_for_ms(const sockaddr* client, long now_ms);

void auth_note_failure(const sockaddr* client, long now_ms);
void auth_throttle_clear();
