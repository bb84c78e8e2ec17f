// The power-off milestones bound the shutdown's waits (the network program's card step): they
// are taken on the steady clock, which a time set during the shutdown does not move.
#include <gtest/gtest.h>
#include <time.h>

#include "power_off.h"

namespace {
TEST(PowerOffClock, MilestonesAreTakenOnTheSteadyClock) {
    power_off_time_clear();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // DC went off two seconds ago on the steady clock.
    struct timeval dc_off = {ts.tv_sec - 2, (suseconds_t)(ts.tv_nsec / 1000)};
    check_power_off_time_at(POWER_OFF_DC_OFF, dc_off, (long)ts.tv_sec);
    const int ms = check_power_off_time(POWER_OFF_QUERY);
    EXPECT_GE(ms, 2000);
    EXPECT_LT(ms, 2000 + 60000) << "a bound only a hang reaches";
    power_off_time_clear();
}
}  // namespace
