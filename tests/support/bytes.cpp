#include "support/bytes.hpp"

::testing::AssertionResult same_bytes(const std::string& got, const std::string& want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    size_t from = at > 80 ? at - 80 : 0;
    return ::testing::AssertionFailure()
           << "got " << got.size() << " bytes, want " << want.size() << "; first difference at offset " << at
           << "\ngot from there: " << ::testing::PrintToString(got.substr(from, 200))
           << "\nwant from there: " << ::testing::PrintToString(want.substr(from, 200));
}
