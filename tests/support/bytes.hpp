// Comparing byte strings too large to print.
#pragma once

#include <gtest/gtest.h>
#include <string>

// Equality of got and want; on a difference, the sizes, the offset of the
// first differing byte and up to 200 bytes of each from 80 before it.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want);
