// The parent counters.  Looked up by label on every use: a settings file
// names a handful of parents, so a walk is cheaper than keeping an index
// in step with reloads.
#include "log/parent_stats.hpp"

#include <cstdlib>
#include <cstring>

#include "log/xmalloc.hpp"

ParentStatsRecord ParentStats;

ParentCounters* parent_counters(std::string_view label)
{
    for (size_t i = 0; i < ParentStats.count; i++) {
        ParentCounters& c = ParentStats.items[i];
        if (strlen(c.label) == label.size() && memcmp(c.label, label.data(), label.size()) == 0)
            return &c;
    }
    ParentStats.items = static_cast<ParentCounters*>(
        grow_array(ParentStats.items, ParentStats.count, &ParentStats.cap, sizeof(ParentCounters)));
    auto* text = static_cast<char*>(xmalloc(label.size() + 1));
    memcpy(text, label.data(), label.size());
    text[label.size()] = '\0';
    ParentStats.items[ParentStats.count] = ParentCounters{text, 0, 0};
    return &ParentStats.items[ParentStats.count++];
}
