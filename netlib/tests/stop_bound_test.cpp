// The bound of a stop's card work: a job that ends in time gives its result; one past the
// deadline is left running, keeps what it captured, blocks any job beside it, and is taken back
// once it ends. The deadline runs from the first stop request.
#include "stop_bound.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "net_app.h"
#include "thread.h"

namespace {

bool stop_wait(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) usleep(10000);  // 30 s: a bound only a hang reaches
    return done();
}

// A stop that reaches its card work with its time spent (the loop held by the card) starts none:
// begun then, it would be left at once with its file half-written.
TEST(StopBound, NoJobStartsOnceTheBoundHasPassed) {
    std::atomic<int> ran{0};
    EXPECT_EQ(-1, net_run_bounded(
                      "late",
                      [&ran] {
                          ran = 1;
                          return 0;
                      },
                      thread_monotonic_ms() - 1));
    usleep(50 * 1000);
    EXPECT_EQ(0, ran.load());
    EXPECT_EQ(0, CThread::LeftCount());
}

TEST(StopBound, AJobPastItsDeadlineIsLeftAloneUntilItEnds) {
    int result = 0;
    EXPECT_EQ(0, net_run_bounded(
                     "quick", [] { return 7; }, thread_monotonic_ms() + 5000, &result));
    EXPECT_EQ(7, result);
    EXPECT_EQ(0, CThread::LeftCount());

    // The job holds only what it captured: shared state here, released by the test.
    auto release = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<int>>(0);
    const long long begun = thread_monotonic_ms();
    result = -5;
    EXPECT_EQ(-1, net_run_bounded(
                      "held",
                      [release, finished] {
                          while (!release->load()) usleep(1000);
                          finished->store(1);
                          return 1;
                      },
                      begun + 200, &result));
    EXPECT_LT(thread_monotonic_ms() - begun, 2000);
    EXPECT_EQ(-5, result);
    EXPECT_EQ(1, CThread::LeftCount());

    // Nothing starts beside it.
    auto ran = std::make_shared<std::atomic<int>>(0);
    EXPECT_EQ(-1, net_run_bounded(
                      "beside", [ran] { return ran->store(1), 0; }, thread_monotonic_ms() + 5000));
    EXPECT_EQ(0, ran->load());
    EXPECT_EQ(1, net_bounded_reclaim());

    release->store(1);
    ASSERT_TRUE(stop_wait([] { return net_bounded_reclaim() == 0; }));
    EXPECT_EQ(1, finished->load());
    EXPECT_EQ(0, CThread::LeftCount());
    EXPECT_EQ(0, net_run_bounded(
                     "after", [ran] { return ran->store(1), 0; }, thread_monotonic_ms() + 5000));
    EXPECT_EQ(1, ran->load());
}

long long g_stop_now_ms = 0;
int stop_fake_clock(clockid_t, struct timespec* ts) {
    ts->tv_sec = (time_t)(g_stop_now_ms / 1000);
    ts->tv_nsec = (long)(g_stop_now_ms % 1000) * 1000000L;
    return 0;
}

// The stop's time starts at the first stop request (the signal), not when the loop gets to the
// stop's work, and a second request does not move it; a loop that ended without one starts it
// at its end.
TEST(StopBound, TheDeadlineRunsFromTheFirstStopRequest) {
    CThread::SetClockForTest(stop_fake_clock);
    g_stop_now_ms = 100000;
    CNetApp app;
    app.Exit();
    g_stop_now_ms = 102500;
    app.Exit();
    EXPECT_EQ(100000 + NET_STOP_BOUND_MS, app.StopDeadlineMs());
    CNetApp other;
    EXPECT_EQ(102500 + NET_STOP_BOUND_MS, other.StopDeadlineMs());
    CThread::SetClockForTest(nullptr);
}

}  // namespace
