/*
 * Runs the page formatters on a buffer of PAGE_BUFFER_SIZE and returns as many bytes as they
 * report; a negative length fails the test without stopping it and gives empty text.
 */
#include "support/page_text.hpp"

#include <gtest/gtest.h>
#include <vector>

#include "http/pages.hpp"

std::string error_page(int code, const std::string& message)
{
    std::vector<char> buf(PAGE_BUFFER_SIZE);
    int len = format_error_page(buf.data(), buf.size(), code, message.c_str());
    EXPECT_GE(len, 0);
    return std::string(buf.data(), static_cast<size_t>(len < 0 ? 0 : len));
}

std::string stats_page(const StatsRecord& stats)
{
    std::vector<char> buf(PAGE_BUFFER_SIZE);
    int len = format_stats_page(buf.data(), buf.size(), stats);
    EXPECT_GE(len, 0);
    return std::string(buf.data(), static_cast<size_t>(len < 0 ? 0 : len));
}
