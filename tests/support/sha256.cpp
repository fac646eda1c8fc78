/*
 * Wraps the core's SHA-256 functions in an object that is fed piece by piece and read once as hex.
 */
#include "support/sha256.hpp"

Sha256::Sha256()
{
    sha256_start(&state_);
}

void Sha256::add(const char* data, size_t n)
{
    sha256_add(&state_, data, n);
}

std::string Sha256::hex()
{
    Sha256Digest digest;
    sha256_finish(&state_, &digest);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        // High half first: 0x3f gives "3", then "f".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string sha256_hex(const std::string& data)
{
    Sha256 sha;
    sha.add(data);
    return sha.hex();
}
