#include "user_count.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(users.WaitUnused(300, [] {
        usleep(100000);
        return false;
    }));
    auto took = std::chrono::steady_clock::now() - start;
    // Bounded by its own 300 ms (a bound of polls would take 30 s here); the margin is one only
    // a hang, never a busy host, exceeds.
    EXPECT_LT(took, std::chrono::milliseconds(300 + 10000));
    // The tick runs while it waits: here the wait ends at the first one (a host that stalls
    // the test past a short wait's end would skip them all).
    std::atomic<int> ticks{0};
    EXPECT_TRUE(users.WaitUnused(
        30000, [&] { return ticks.load() > 0; }, [&] { ticks++; }));
    EXPECT_GE(ticks.load(), 1);
}

}  // namespace
