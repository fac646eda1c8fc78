// SHA-256 for comparing streams too large to keep, fed piece by piece.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
public:
    Sha256();
    void add(const char* data, size_t n);
    void add(const std::string& data) { add(data.data(), data.size()); }
    // The digest in lower-case hex; the object is spent afterwards.
    std::string hex();

private:
    void block(const unsigned char* p);

    std::array<uint32_t, 8> h_;
    std::array<unsigned char, 64> pending_;
    size_t pending_len_ = 0;
    uint64_t total_ = 0;
};

// The digest of data in lower-case hex.
std::string sha256_hex(const std::string& data);
