// The one home of every time bound the loop keeps: a binary heap of
// timers keyed by their deadline on the monotonic clock (ms).  A timer is
// a small record embedded in whatever it bounds (a connection record, a
// lookup, a file's own static), so arming and cancelling allocate nothing;
// the heap holds pointers to them.  The loop waits until the earliest
// deadline and then runs what is due; a new bound is one timer_arm in the
// file that needs it.
#pragma once

#include <cstddef>
#include <cstdint>

struct Timer;
using TimerFire = void (*)(Timer* timer);

struct Timer {
    long deadline_ms;   // when it is due, monotonic
    TimerFire fire;     // called once when due; may arm or cancel any timer
    void* owner;        // for fire: what the timer belongs to
    uint32_t slot;      // where the heap (or a run of it) keeps it; 0 while not armed
    uint32_t armed_seq; // when it was last armed, in arming order
};

// Arms the timer for deadline_ms (monotonic), or moves it there if it is
// armed already.  fire and owner are kept for its call.
void timer_arm(Timer* timer, long deadline_ms, TimerFire fire, void* owner);

// Arms the timer for ms from now.
void timer_arm_in(Timer* timer, long ms, TimerFire fire, void* owner);

// Disarms the timer; one that is not armed is left alone.
void timer_cancel(Timer* timer);

inline bool timer_armed(const Timer* timer)
{
    return timer->slot != 0;
}

// The earliest deadline armed, or -1 when no timer is.
long timers_next_deadline();

// How long a wait may last at now_ms: until the earliest deadline (0 once
// it has passed), at most cap_ms; cap_ms when no timer is armed (a
// negative cap: no bound, then -1).
long timers_wait_ms(long now_ms, long cap_ms);

// Disarms and fires, in deadline order, every timer due at now_ms that was
// armed before the run began.  One armed (or moved) by those calls waits
// for the next run whatever its deadline, so a timer that re-arms itself
// cannot keep one run going.  Returns how many fired.
size_t timers_run(long now_ms);

// The number of armed timers.
size_t timers_armed();

// Disarms every timer (for a fresh start).
void timers_clear();
