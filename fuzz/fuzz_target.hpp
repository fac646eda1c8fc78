// What every fuzz target and the corpus replay driver share: the entry
// point libFuzzer calls, and a check that stops the run on a broken
// invariant whatever the build type (assert would vanish under NDEBUG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The first max bytes of the input (all of it when shorter) and a NUL, in
// a heap block of exactly that size, so that a read past the NUL is caught.
inline std::vector<char> fuzz_line(const uint8_t* data, size_t size, size_t max)
{
    size_t take = size < max ? size : max;
    std::vector<char> line(take + 1);
    if (take > 0)
        memcpy(line.data(), data, take);
    line[take] = '\0';
    return line;
}

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond);           \
            abort();                                                                               \
        }                                                                                          \
    } while (0)
