// SHA-256 and HMAC-SHA-256, for keys that must stand for a secret without
// holding it (the success cache of the credential checks keys its entries
// by a keyed digest of the credentials).  Pure: no globals, no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr size_t SHA256_SIZE = 32;

using Sha256Digest = std::array<unsigned char, SHA256_SIZE>;

// A digest being fed piece by piece: sha256_start, sha256_add any number of
// times, then sha256_finish once.
struct Sha256State {
    uint32_t h[8];
    unsigned char pending[64];
    size_t pending_len;
    uint64_t total;
};

void sha256_start(Sha256State* state);
void sha256_add(Sha256State* state, const void* data, size_t n);
// Writes the digest; the state is spent afterwards.
void sha256_finish(Sha256State* state, Sha256Digest* out);

// The digest of data.
Sha256Digest sha256_digest(const void* data, size_t n);

// HMAC-SHA-256 of data under key (any length).
Sha256Digest hmac_sha256(const void* key, size_t key_len, const void* data, size_t n);

// A key made ready once for many HMACs: the two padded key blocks already
// digested, so each message costs only its own blocks and the outer one.
struct HmacKey {
    Sha256State inner;
    Sha256State outer;
};

void hmac_key_prepare(HmacKey* prepared, const void* key, size_t key_len);
// The same digest as hmac_sha256 under the key prepared.
Sha256Digest hmac_sha256_prepared(const HmacKey& prepared, const void* data, size_t n);

// Whether the n bytes at a and b are equal, in a time that depends on n
// only, never on where they differ.
bool equal_in_constant_time(const void* a, const void* b, size_t n);
