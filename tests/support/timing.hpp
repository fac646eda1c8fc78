// Bounded waiting for tests: a deadline's remaining time and a predicate
// polled until it holds or the time is up.
#pragma once

#include <chrono>
#include <thread>

// The milliseconds left until deadline; 0 once it has passed.
inline int ms_left(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Polls pred every 10 ms until it holds or timeout_ms have passed; returns
// whether it held.
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Sleeps for ms milliseconds.
inline void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
