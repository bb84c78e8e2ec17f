// Real-time clock (UTC) and the process's time zone.
#pragma once

#include <time.h>

#include "system_config.h"

// Writes UTC time t to "/dev/rtc0": 0, -1 when the device cannot be opened, -3 when the write
// fails.
int RtcSetTime(time_t t);
// Reads and validates the clock; nonsense is replaced by 2013-01-02 12:00:00 UTC (written back).
// 0 with *t set, -1 open failure, -2 read failure.
int rtc_read_valid(time_t* t);
// rtc_read_valid under the I2C semaphore: the time, or 0 on failure.
time_t kelmar_gettime();
// RtcSetTime under the I2C semaphore.
int kelmar_settime(time_t t);
// Pause between read attempts (200 ms; tests shorten it).
void rtc_set_retry_pause_ms(int ms);
// True for a calendar reading the clock may hold (year after 2012, fields in range, the month's
// length with Gregorian leap years). Fields as struct tm: years since 1900, month 0-11.
bool rtc_time_is_valid(int year, int mon, int mday, int hour, int min, int sec);

// Builds the TZ text for `offset` minutes east of UTC with the daylight-saving rules (each:
// month, week, weekday, hour) into out; returns its length.
int timezone_text(int offset, int on, const int start[4], const int end[4], char* out, int size);
// Sets TZ from the offset and the rules and applies it: 0, or -1 when putenv fails.
int SetupTimezone(int offset, int on, const int start[4], const int end[4]);
// The time zone from the offset and the daylight-saving record of the settings.
int kv_setup_timezone(int offset, const DST_Data* dst);
