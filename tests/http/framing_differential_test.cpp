// The framing compared with h11's on a corpus of requests and responses
// (framing_differential.py holds the corpus and the differences on
// purpose).  Skipped when h11 is not installed, failed then under CI.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/programs.hpp"

TEST(FramingDifferential, AgreesWithH11)
{
    std::string python = system_python();
    REQUIRE_PROGRAM(python, "python3", "python3");
    ProgramRun run = run_program(
        {python, QUILLMERE_SOURCE_DIR "/tests/http/framing_differential.py", FRAME_CLI}, {}, 120);
    if (run.status == 77) {
        if (getenv("CI") != nullptr)
            FAIL() << "CI is set but h11 is not installed (python3-h11)";
        GTEST_SKIP() << "h11 not installed; install the Debian package python3-h11";
    }
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
}
