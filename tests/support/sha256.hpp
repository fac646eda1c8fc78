// SHA-256 for comparing streams too large to keep, fed piece by piece: the
// proxy's own digest, with the hex form tests compare.
#pragma once

#include <cstddef>
#include <string>

#include "log/sha256.hpp"

class Sha256 {
public:
    Sha256();
    void add(const char* data, size_t n);
    void add(const std::string& data)
    {
        add(data.data(), data.size());
    }
    // The digest in lower-case hex; the object is spent afterwards.
    std::string hex();

private:
    Sha256State state_;
};

// The digest of data in lower-case hex.
std::string sha256_hex(const std::string& data);
