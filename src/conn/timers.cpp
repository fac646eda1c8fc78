// The timer heap: an array of pointers to armed timers, ordered as a
// binary min-heap by deadline, each timer knowing its slot so that moving
// or cancelling it is O(log n).  Grows by doubling through xmalloc and
// never shrinks.
//
// Every arming takes the next number of a count, so a run knows which
// timers came after it began: those it meets due are set aside on a list
// (armed still, cancellable in O(1)) and go back into the heap as the run
// ends.
#include "conn/timers.hpp"

#include <cstdlib>
#include <cstring>

#include "log/clock.hpp"
#include "log/xmalloc.hpp"

namespace {

Timer** heap = nullptr;
size_t count = 0;
size_t capacity = 0;
unsigned long arm_count = 0;
// The timers a run has set aside, in slot LATER.
constexpr size_t LATER = static_cast<size_t>(-1);
Timer* later = nullptr;
size_t later_count = 0;

void place(Timer* timer, size_t index)
{
    heap[index] = timer;
    timer->slot = index + 1;
}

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
        if (child + 1 < count && heap[child + 1]->deadline_ms < heap[child]->deadline_ms)
            child++;
        if (timer->deadline_ms <= heap[child]->deadline_ms)
            break;
        place(heap[child], index);
        index = child;
    }
    place(timer, index);
}

void grow()
{
    size_t cap = capacity == 0 ? 64 : capacity * 2;
    auto* grown = static_cast<Timer**>(xmalloc(cap * sizeof(Timer*)));
    if (count > 0)
        memcpy(grown, heap, count * sizeof(Timer*));
    free(heap);
    heap = grown;
    capacity = cap;
}

// Takes the timer at index out, filling its slot with the last one.
void remove_at(size_t index)
{
    Timer* gone = heap[index];
    gone->slot = 0;
    count--;
    if (index == count)
        return;
    Timer* last = heap[count];
    place(last, index);
    if (index > 0 && heap[(index - 1) / 2]->deadline_ms > last->deadline_ms)
        sift_up(index);
    else
        sift_down(index);
}

void set_aside(Timer* timer)
{
    timer->slot = LATER;
    timer->later_prev = nullptr;
    timer->later_next = later;
    if (later != nullptr)
        later->later_prev = timer;
    later = timer;
    later_count++;
}

void take_back(Timer* timer)
{
    if (timer->later_prev != nullptr)
        timer->later_prev->later_next = timer->later_next;
    else
        later = timer->later_next;
    if (timer->later_next != nullptr)
        timer->later_next->later_prev = timer->later_prev;
    timer->slot = 0;
    later_count--;
}

// Into the heap, unarmed before.
void insert(Timer* timer)
{
    if (count == capacity)
        grow();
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
    if (timer->slot == LATER)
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
    if (timer->slot == LATER)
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
    unsigned long began = arm_count;
    size_t fired = 0;
    while (count > 0 && heap[0]->deadline_ms <= now_ms) {
        Timer* due = heap[0];
        remove_at(0);
        if (due->armed_seq > began) {
            set_aside(due);
            continue;
        }
        fired++;
        due->fire(due);
    }
    while (later != nullptr) {
        Timer* timer = later;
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
    while (later != nullptr)
        take_back(later);
    while (count > 0)
        remove_at(count - 1);
}
