// The monotonic clock in milliseconds, for the waits and bounds the loop
// keeps; it does not jump when the system clock is set.
#pragma once

#include <ctime>

inline long monotonic_ms()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
