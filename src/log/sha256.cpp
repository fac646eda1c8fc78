// SHA-256 as FIPS 180-4 gives it, HMAC as RFC 2104 builds it on top, and
// the comparison that takes the same time wherever two secrets differ.
#include "log/sha256.hpp"

#include <cstring>

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr size_t BLOCK = 64;

uint32_t rotr(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

void block(Sha256State* s, const unsigned char* p)
{
    uint32_t w[64];
    for (size_t i = 0; i < 16; i++)
        w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) |
               (uint32_t{p[4 * i + 2]} << 8) | uint32_t{p[4 * i + 3]};
    for (size_t i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3];
    uint32_t e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
    for (size_t i = 0; i < 64; i++) {
        uint32_t t1 =
            h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    s->h[0] += a;
    s->h[1] += b;
    s->h[2] += c;
    s->h[3] += d;
    s->h[4] += e;
    s->h[5] += f;
    s->h[6] += g;
    s->h[7] += h;
}

} // namespace

void sha256_start(Sha256State* s)
{
    static constexpr uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(s->h, initial, sizeof initial);
    s->pending_len = 0;
    s->total = 0;
}

void sha256_add(Sha256State* s, const void* data, size_t n)
{
    const auto* p = static_cast<const unsigned char*>(data);
    s->total += n;
    while (n > 0) {
        size_t take = BLOCK - s->pending_len;
        if (take > n)
            take = n;
        memcpy(s->pending + s->pending_len, p, take);
        s->pending_len += take;
        p += take;
        n -= take;
        if (s->pending_len == BLOCK) {
            block(s, s->pending);
            s->pending_len = 0;
        }
    }
}

void sha256_finish(Sha256State* s, Sha256Digest* out)
{
    uint64_t bits = s->total * 8;
    // 0x80, zeros up to 8 bytes short of a block end, the length in bits.
    unsigned char tail[2 * BLOCK] = {0x80};
    size_t pad = (s->pending_len < BLOCK - 8 ? BLOCK : 2 * BLOCK) - s->pending_len;
    for (size_t i = 0; i < 8; i++)
        tail[pad - 8 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    sha256_add(s, tail, pad);
    for (size_t i = 0; i < 8; i++) {
        (*out)[4 * i] = static_cast<unsigned char>(s->h[i] >> 24);
        (*out)[4 * i + 1] = static_cast<unsigned char>(s->h[i] >> 16);
        (*out)[4 * i + 2] = static_cast<unsigned char>(s->h[i] >> 8);
        (*out)[4 * i + 3] = static_cast<unsigned char>(s->h[i]);
    }
}

Sha256Digest sha256_digest(const void* data, size_t n)
{
    Sha256State s;
    sha256_start(&s);
    sha256_add(&s, data, n);
    Sha256Digest out;
    sha256_finish(&s, &out);
    return out;
}

void hmac_key_prepare(HmacKey* prepared, const void* key, size_t key_len)
{
    unsigned char padded[BLOCK] = {};
    if (key_len > BLOCK) {
        Sha256Digest short_key = sha256_digest(key, key_len);
        memcpy(padded, short_key.data(), short_key.size());
    } else if (key_len > 0) {
        memcpy(padded, key, key_len);
    }
    unsigned char pad[BLOCK];
    for (size_t i = 0; i < BLOCK; i++)
        pad[i] = static_cast<unsigned char>(padded[i] ^ 0x36);
    sha256_start(&prepared->inner);
    sha256_add(&prepared->inner, pad, BLOCK);
    for (size_t i = 0; i < BLOCK; i++)
        pad[i] = static_cast<unsigned char>(padded[i] ^ 0x5c);
    sha256_start(&prepared->outer);
    sha256_add(&prepared->outer, pad, BLOCK);
    explicit_bzero(padded, sizeof padded);
    explicit_bzero(pad, sizeof pad);
}

Sha256Digest hmac_sha256_prepared(const HmacKey& prepared, const void* data, size_t n)
{
    Sha256State s = prepared.inner;
    sha256_add(&s, data, n);
    Sha256Digest inner;
    sha256_finish(&s, &inner);
    s = prepared.outer;
    sha256_add(&s, inner.data(), inner.size());
    Sha256Digest out;
    sha256_finish(&s, &out);
    return out;
}

Sha256Digest hmac_sha256(const void* key, size_t key_len, const void* data, size_t n)
{
    HmacKey prepared;
    hmac_key_prepare(&prepared, key, key_len);
    Sha256Digest out = hmac_sha256_prepared(prepared, data, n);
    explicit_bzero(&prepared, sizeof prepared);
    return out;
}

bool equal_in_constant_time(const void* a, const void* b, size_t n)
{
    // volatile keeps the compiler from turning the loop back into an
    // early-exit comparison.
    const volatile auto* x = static_cast<const volatile unsigned char*>(a);
    const volatile auto* y = static_cast<const volatile unsigned char*>(b);
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++)
        diff = static_cast<unsigned char>(diff | (x[i] ^ y[i]));
    return diff == 0;
}
