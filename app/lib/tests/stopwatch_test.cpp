/*
 * Checks the elapsed-time helpers with a clock that moves only when a test calls At, so the
 * expected milliseconds are exact. The fixture installs FakeClock before each test, and the
 * helpers then read g_now through it. Results are checked as return values, as fields of
 * time_check_t or as captured log lines.
 */
#include "stopwatch.h"

#include <gtest/gtest.h>

#include <string>

#include "dr_log.h"

namespace {

struct timeval g_now;
void FakeClock(struct timeval* tv) {
    *tv = g_now;
}

class StopwatchTest : public testing::Test {
protected:
    // Each test starts at second 1000, so the times passed to At are relative to that for watches
    // built before the first At.
    void SetUp() override {
        g_now = {1000, 0};
        stopwatch_set_clock(FakeClock);
    }
    void TearDown() override { stopwatch_set_clock(nullptr); }
    static void At(long sec, long usec) { g_now = {sec, usec}; }
    // The prefix carries the name of the calling thread, so it is built at run time instead of
    // being fixed in the expected text.
    std::string Info(const std::string& rest) {
        return std::string("Info(") + GetThreadName2() + ") " + rest;
    }
};

// Seconds and microseconds are converted separately: from 10.9 to 12.1 gives 2000 - 800 = 1200.
// The result is held at 2147483000 in both directions, since more whole seconds would not fit in
// an int.
TEST_F(StopwatchTest, DiffMsTable) {
    struct Case {
        struct timeval from, to;
        int ms;
    } cases[] = {
        {{10, 900000}, {12, 100000}, 1200},
        {{12, 100000}, {10, 900000}, -1200},
        {{10, 999999}, {11, 0}, 1},  // whole seconds first, then truncated microseconds
        {{0, 0}, {2147482, 999999}, 2147482999},
        {{0, 0}, {2147483, 0}, 2147483000},
        {{0, 0}, {3000000, 0}, 2147483000},
        {{3000000, 0}, {0, 0}, -2147483000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CMeasureTime::DiffMs(&c.from, &c.to), c.ms) << c.from.tv_sec << " -> " << c.to.tv_sec;
    EXPECT_EQ(CMeasureTime::abs(-5), 5);
}

TEST_F(StopwatchTest, CheckLogsOnlyLapsAboveTheLimit) {
    CLogCapture log;
    // The watch is named, so its destructor logs too, but only at the end of the test, after the
    // last comparison.
    CMeasureTime watch("whole");
    At(1000, 100000);
    watch.Check("slow step", 100);  // 100 ms: not above the limit
    EXPECT_FALSE(log.Contains("slow step"));
    At(1000, 201000);
    watch.Check("slow step", 100);  // the lap restarted at 100 ms: 101 ms
    EXPECT_TRUE(log.Contains(Info("slow step 101 ms\n")));
    log.Clear();
    At(1000, 500000);
    watch.Check(nullptr, 0);  // no text: a new lap, no line
    watch.Check();            // a new lap without a check
    At(1000, 600000);
    watch.Print("step %d of %s", 3, "write");
    EXPECT_EQ(log.Text(), Info("step 3 of write : 100 ms\n"));
}

TEST_F(StopwatchTest, DestructorLogsTheWholeTimeOnlyWhenNamed) {
    CLogCapture log;
    {
        CMeasureTime watch("record_wait");
        At(1002, 345000);
        // The limit keeps this lap silent, and the new lap it starts does not shorten the total:
        // 1002.345 - 1000 is still 2345 ms.
        watch.Check("lap", 100000);
    }
    EXPECT_EQ(log.Text(), Info("record_wait : 2345 ms\n"));
    log.Clear();
    {
        CMeasureTime unnamed(nullptr);
        At(5000, 0);
    }
    EXPECT_EQ(log.Text(), "");
}

// From 10.900 to 12.100 the parts differ by 2 s and -800 ms; one second is borrowed, giving 1 s
// and 200 ms.
TEST_F(StopwatchTest, TimeCheckBorrowsASecond) {
    time_check_t check;
    time_check_init(&check, "parse list");
    EXPECT_STREQ(check.name, "parse list");
    At(10, 900000);
    time_check_start(&check);
    At(12, 100000);
    time_check_end(&check);
    time_check_show(&check);
    EXPECT_EQ(check.elapsed_sec, 1);
    EXPECT_EQ(check.elapsed_ms, 200);
    EXPECT_EQ(CMeasureTime::DiffMs(&check.start, &check.end), 1200);

    At(20, 123999);
    time_check_start(&check);
    At(20, 124000);
    time_check_end(&check);
    EXPECT_EQ(check.elapsed_sec, 0);
    EXPECT_EQ(check.elapsed_ms, 1);  // millisecond parts are compared, not microseconds

    // The name is cut to 63 characters.
    std::string long_name(100, 'x');
    time_check_init(&check, long_name.c_str());
    EXPECT_EQ(std::string(check.name), long_name.substr(0, 63));
    EXPECT_EQ(check.elapsed_sec, 0);
}

}  // namespace
