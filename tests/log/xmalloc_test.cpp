// Allocation helpers: never null for the caller; exhaustion logs through
// log_message on log_file (standard error when null) and exits with 71.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <new>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.hpp"
#include "log/xmalloc.hpp"
#include "support/process.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_TEST_ASAN 1
#endif
#endif
#ifndef QM_TEST_ASAN
#define QM_TEST_ASAN 0
#endif

namespace {

// A size no allocator can satisfy; volatile so the compiler cannot reason
// about the call.
volatile size_t impossible_size = SIZE_MAX - 4096;

// Death-test children are re-executed rather than forked, with the
// sanitizer (when there is one) told to hand a failed malloc back as null,
// so xmalloc sees what a plain build sees.
class AllocFailureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char* old = getenv("ASAN_OPTIONS");
        if (old != nullptr)
            saved_asan_ = old;
        std::string opts = old != nullptr && *old != '\0' ? std::string(old) + ":" : "";
        opts += "allocator_may_return_null=1:detect_leaks=0";
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
        log_file = nullptr;
    }
    void TearDown() override
    {
        if (saved_asan_)
            setenv("ASAN_OPTIONS", saved_asan_->c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
        if (log_file != nullptr)
            fclose(log_file);
        log_file = nullptr;
    }

private:
    std::optional<std::string> saved_asan_;
};

} // namespace

TEST(Xmalloc, ZeroBytesGivesUsablePointer)
{
    void* a = xmalloc(0);
    void* b = xmalloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    free(a);
    free(b);
}

TEST(Xmalloc, BlockHoldsTheRequestedBytes)
{
    char* block = static_cast<char*>(xmalloc(4096));
    ASSERT_NE(block, nullptr);
    memset(block, 'x', 4096);
    EXPECT_EQ(block[0], 'x');
    EXPECT_EQ(block[4095], 'x');
    free(block);
}

TEST(Xstrdup, ReturnsAnIndependentCopy)
{
    for (const char* text : {"", "quillmere.stats", "a\tb c"}) {
        SCOPED_TRACE(text);
        char* copy = xstrdup(text);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, text);
        EXPECT_STREQ(copy, text);
        free(copy);
    }
}

TEST_F(AllocFailureTest, XmallocExhaustionExits71OnStandardError)
{
    EXPECT_EXIT(
        {
            void* p = xmalloc(impossible_size);
            free(p);
            _exit(0);
        },
        ::testing::ExitedWithCode(71),
        "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9][0-9][0-9][0-9]: xmalloc: out of memory!\n");
}

TEST_F(AllocFailureTest, XmallocExhaustionLogsToTheOpenLogFile)
{
    // The path is fixed so that a re-executed child opens the same file.
    std::string dir = std::string(QUILLMERE_BUILD_DIR) + "/test-tmp";
    mkdir(dir.c_str(), 0777);
    std::string path = dir + "/xmalloc-log-file-" + std::to_string(getpid()) + ".log";
    // The child re-runs this body with its own pid; give it the parent's.
    if (const char* parent = getenv("QM_XMALLOC_LOG"))
        path = parent;
    setenv("QM_XMALLOC_LOG", path.c_str(), 1);
    log_file = fopen(path.c_str(), "w");
    ASSERT_NE(log_file, nullptr);
    EXPECT_EXIT(
        {
            void* p = xmalloc(impossible_size);
            free(p);
            _exit(0);
        },
        ::testing::ExitedWithCode(71), "");
    unsetenv("QM_XMALLOC_LOG");
    std::string text = read_file(path);
    unlink(path.c_str());
    EXPECT_NE(text.find(": xmalloc: out of memory!\n"), std::string::npos) << "log: " << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "log: " << text;
}

TEST_F(AllocFailureTest, XstrdupExhaustionExits71)
{
    if (QM_TEST_ASAN)
        GTEST_SKIP() << "an address-space limit cannot be combined with the sanitizer's shadow";
    EXPECT_EXIT(
        {
            // A 256 MiB text, then an address-space limit that leaves 64 MiB,
            // so its copy cannot be made while small allocations still can.
            const size_t big = size_t{256} << 20;
            char* text = static_cast<char*>(malloc(big + 1));
            if (text == nullptr)
                _exit(90);
            memset(text, 'q', big);
            text[big] = '\0';
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
            rlimit limit;
            limit.rlim_cur = used + (rlim_t{64} << 20);
            limit.rlim_max = limit.rlim_cur;
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(91);
            char* copy = xstrdup(text);
            free(copy);
            _exit(0);
        },
        ::testing::ExitedWithCode(71), "[0-9]{4}: xstrdup: out of memory!\n");
}

TEST_F(AllocFailureTest, FailedOperatorNewExits71InsteadOfThrowing)
{
    if (QM_TEST_ASAN)
        GTEST_SKIP() << "the sanitizer's operator new reports exhaustion itself";
    EXPECT_EXIT(
        {
            install_alloc_failure_handler();
            try {
                void* p = ::operator new(impossible_size);
                ::operator delete(p);
                _exit(0);
            } catch (const std::bad_alloc&) {
                _exit(98); // threw instead of ending the process
            }
        },
        ::testing::ExitedWithCode(71), "[0-9]{4}: [^\n]*out of memory!\n");
}
