// The timer heap: an array of pointers to armed timers, ordered as a
// binary min-heap by deadline, each timer knowing its slot so that moving
// or cancelling it is O(log n).  Grows by doubling through xmalloc and
// never shrinks.
//
// Every arming takes the next number of a count, so a run knows which
// timers came after it began: those it meets due are set aside in a second
// array (armed still, cancellable in O(1)) and go back into the heap as the
// run ends.  The count is 32 bits and compared modulo 2^32, which holds as
// long as one run sees fewer than 2^31 armings.
#include "conn/timers.hpp"

#include <cstdlib>
#include <cstring>

#include "log/clock.hpp"
#include "log/xmalloc.hpp"

namespace {

Timer** heap = nullptr;
size_t count = 0;
size_t capacity = 0;
uint32_t arm_count = 0;
// The timers a run has set aside; their slot is LATER plus their index.
constexpr uint32_t LATER = uint32_t{1} << 31;
Timer** later = nullptr;
size_t later_count = 0;
size_t later_capacity = 0;

void place(Timer* timer, size_t index)
{
    heap[index] = timer;
    timer->slot = static_cast<uint32_t>(index + 1);
}

// Expects order to be broken only between the timer at index and those above it. The timer is held
// aside while later parents move down one level, and is written once, where it stops.
void sift_up(size_t index)
{
    Timer* timer = heap[index];
    while (index > 0) {
        size_t parent = (index - 1) / 2;
        if (heap[parent]->deadline_ms <= timer->deadline_ms)
            break;
        place(heap[parent], index);
        index = parent;
    }
    place(timer, index);
}

void sift_down(size_t index)
{
    Timer* timer = heap[index];
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= count)
            break;
        // The earlier of the two children has to move up; the other would end up above a sibling
        // due before it.
        if (child + 1 < count && heap[child + 1]->deadline_ms < heap[child]->deadline_ms)
            child++;
        if (timer->deadline_ms <= heap[child]->deadline_ms)
            break;
        place(heap[child], index);
        index = child;
    }
    place(timer, index);
}

// Doubles the array of timer pointers at *items (holding used of them),
// or makes one of first places.
void grow(Timer*** items, size_t used, size_t* cap, size_t first)
{
    size_t grown_cap = *cap == 0 ? first : *cap * 2;
    auto* grown = static_cast<Timer**>(xmalloc(grown_cap * sizeof(Timer*)));
    if (used > 0)
        memcpy(grown, *items, used * sizeof(Timer*));
    free(*items);
    *items = grown;
    *cap = grown_cap;
}

// Takes the timer at index out, filling its slot with the last one.
void remove_at(size_t index)
{
    Timer* gone = heap[index];
    gone->slot = 0;
    count--;
    // The last entry leaves no hole. Going on would put the removed timer back into the heap.
    if (index == count)
        return;
    Timer* last = heap[count];
    place(last, index);
    // The last timer may come from another branch and be due before its new parent. In the heap 1,
    // 10, 2, 11, 12, 3, removing 11 puts 3 under 10, so it must rise.
    if (index > 0 && heap[(index - 1) / 2]->deadline_ms > last->deadline_ms)
        sift_up(index);
    else
        sift_down(index);
}

void set_aside(Timer* timer)
{
    if (later_count == later_capacity)
        grow(&later, later_count, &later_capacity, 16);
    later[later_count] = timer;
    timer->slot = LATER | static_cast<uint32_t>(later_count);
    later_count++;
}

bool set_aside_now(const Timer* timer)
{
    return (timer->slot & LATER) != 0;
}

void take_back(Timer* timer)
{
    size_t index = timer->slot & ~LATER;
    later_count--;
    if (index != later_count) {
        later[index] = later[later_count];
        later[index]->slot = LATER | static_cast<uint32_t>(index);
    }
    timer->slot = 0;
}

// Into the heap, unarmed before.
void insert(Timer* timer)
{
    if (count == capacity)
        grow(&heap, count, &capacity, 64);
    heap[count] = timer;
    count++;
    sift_up(count - 1);
}

} // namespace

void timer_arm(Timer* timer, long deadline_ms, TimerFire fire, void* owner)
{
    timer->fire = fire;
    timer->owner = owner;
    timer->armed_seq = ++arm_count;
    if (set_aside_now(timer))
        take_back(timer);
    if (timer->slot != 0) {
        size_t index = timer->slot - 1;
        long before = timer->deadline_ms;
        timer->deadline_ms = deadline_ms;
        if (deadline_ms < before)
            sift_up(index);
        else
            sift_down(index);
        return;
    }
    timer->deadline_ms = deadline_ms;
    insert(timer);
}

void timer_arm_in(Timer* timer, long ms, TimerFire fire, void* owner)
{
    timer_arm(timer, monotonic_ms() + ms, fire, owner);
}

void timer_cancel(Timer* timer)
{
    if (set_aside_now(timer))
        take_back(timer);
    if (timer->slot == 0)
        return;
    remove_at(timer->slot - 1);
}

long timers_next_deadline()
{
    return count == 0 ? -1 : heap[0]->deadline_ms;
}

long timers_wait_ms(long now_ms, long cap_ms)
{
    if (count == 0)
        return cap_ms < 0 ? -1 : cap_ms;
    long left = heap[0]->deadline_ms - now_ms;
    if (left < 0)
        left = 0;
    return cap_ms >= 0 && cap_ms < left ? cap_ms : left;
}

size_t timers_run(long now_ms)
{
    uint32_t began = arm_count;
    size_t fired = 0;
    while (count > 0 && heap[0]->deadline_ms <= now_ms) {
        Timer* due = heap[0];
        remove_at(0);
        if (static_cast<int32_t>(due->armed_seq - began) > 0) {
            set_aside(due);
            continue;
        }
        fired++;
        due->fire(due);
    }
    while (later_count > 0) {
        Timer* timer = later[later_count - 1];
        take_back(timer);
        insert(timer);
    }
    return fired;
}

size_t timers_armed()
{
    return count + later_count;
}

void timers_clear()
{
    while (later_count > 0)
        take_back(later[later_count - 1]);
    while (count > 0)
        remove_at(count - 1);
}
