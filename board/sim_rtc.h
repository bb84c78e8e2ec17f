// Simulated real-time clock "/dev/rtc0" (RTC_RD_TIME, RTC_SET_TIME of <linux/rtc.h>). It keeps
// UTC and runs with the host's clock from the last time written; the host's clock is never set.
// Test side: store any raw calendar fields (also nonsense), read the clock back, count writes,
// make reads fail.
#pragma once

#include <linux/rtc.h>

void sim_rtc_register();

// Test side.
// The clock holds exactly these fields (not running) until the next write.
void sim_rtc_set_raw(const struct rtc_time& tm);
// What a read would return now.
struct rtc_time sim_rtc_read();
// RTC_SET_TIME requests since the last reset.
int sim_rtc_writes();
// While on, every RTC_RD_TIME fails (EIO).
void sim_rtc_fail_reads(int on);
// Back to the host's UTC time, no writes counted.
void sim_rtc_reset();
