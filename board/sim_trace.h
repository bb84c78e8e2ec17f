// What a simulated device was asked, kept for the tests that read it back. A recorder runs for
// hours against these devices, so only the newest entries are kept: once a trace holds twice
// `keep`, the older part goes.
#pragma once

#include <stddef.h>

#include <utility>

template <typename Vector, typename Item>
void sim_trace_add(Vector& trace, Item&& item, size_t keep = 4096) {
    if (trace.size() >= 2 * keep) trace.erase(trace.begin(), trace.end() - keep);
    trace.push_back(std::forward<Item>(item));
}
