// Test data of every byte value, and comparing byte strings too large to
// print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

// Equality of got and want; on a difference, the sizes, the offset of the
// first differing byte and up to 200 bytes of each from 80 before it.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want);

// size bytes of every value, from a fixed seed, so that LF, CR, NUL and
// CR LF CR LF all occur; the last 1000 bytes hold no LF, so a body of them
// ends in a chunk that no LF completes.
std::string binary_blob(size_t size, uint32_t seed);

// text with every from replaced by to, left to right; what a replacement
// puts in is not searched again.
std::string replace_all(std::string text, const std::string& from, const std::string& to);
