/*
 * Builds repeatable test data and compares or edits byte strings held in std::string, NUL bytes
 * included.
 */
#include "support/bytes.hpp"

::testing::AssertionResult same_bytes(const std::string& got, const std::string& want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    // A difference at offset 200 shows bytes from 120, one at 30 from 0; when one string is a
    // prefix of the other, at is the shorter length, which substr still accepts.
    size_t from = at > 80 ? at - 80 : 0;
    return ::testing::AssertionFailure()
           << "got " << got.size() << " bytes, want " << want.size()
           << "; first difference at offset " << at
           << "\ngot from there: " << ::testing::PrintToString(got.substr(from, 200))
           << "\nwant from there: " << ::testing::PrintToString(want.substr(from, 200));
}

std::string binary_blob(size_t size, uint32_t seed)
{
    std::string blob(size, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        blob[i] = static_cast<char>(x & 0xff);
    }
    for (size_t i = 0; i + 4 < size; i += 4099)
        blob.replace(i, 4, "\r\n\r\n");
    // This runs after the CR LF CR LF runs are planted, as those may fall in the tail.
    for (size_t i = size > 1000 ? size - 1000 : 0; i < size; i++)
        if (blob[i] == '\n')
            blob[i] = 'x';
    return blob;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}
