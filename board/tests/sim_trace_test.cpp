#include "sim_trace.h"

#include <gtest/gtest.h>

#include <vector>

// A long run keeps a bounded trace whose tail is exactly the newest requests, in order.
TEST(SimTrace, LongRunKeepsTheNewestInOrder) {
    std::vector<int> trace;
    for (int i = 0; i < 100000; i++) {
        sim_trace_add(trace, i, 16);
        ASSERT_LE(trace.size(), 32u);
    }
    ASSERT_GE(trace.size(), 16u);
    for (size_t k = 0; k < trace.size(); k++) EXPECT_EQ(trace[k], 100000 - (int)trace.size() + (int)k);
}
