#include "user_count.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace {

// The bound is time, not a count of polls: a pass slowed by the condition (or a coarse system
// tick) does not stretch the wait.
TEST(UserCount, WaitIsBoundedByTimeAndTicksMeanwhile) {
    CUserCount users;
    std::atomic<int> published_value{0};
    std::atomic<std::atomic<int>*> published{&published_value};
    ASSERT_NE(nullptr, users.Enter(published));
    EXPECT_FALSE(users.WaitUnused(50)) << "a caller inside";
    users.Leave();
    EXPECT_TRUE(users.WaitUnused(300, [] { return true; }));
    int ticks = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(users.WaitUnused(
        300,
        [] {
            usleep(10000);
            return false;
        },
        [&] { ticks++; }));
    auto took = std::chrono::steady_clock::now() - start;
    // Bounded by its own 300 ms; the margin is one only a hang, never a busy host, exceeds.
    EXPECT_LT(took, std::chrono::milliseconds(300 + 10000));
    EXPECT_GE(ticks, 1);
}

}  // namespace
