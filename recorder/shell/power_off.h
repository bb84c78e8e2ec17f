// Power-off milestones and the DC-in check.
#pragma once

#include <sys/time.h>

enum {
    POWER_OFF_DC_OFF = 0,
    POWER_OFF_TERMINATE_START = 1,
    POWER_OFF_REMOUNT_END = 2,
    POWER_OFF_UNMOUNT_START = 3,
    POWER_OFF_UNMOUNT_END = 4,
    POWER_OFF_EXIT = 5,
    POWER_OFF_CURRENT = 6,
    POWER_OFF_QUERY = 7,
    // DC came back before any terminate start: the DC-off stamp no longer marks the start of a
    // power-off, so a later shutdown counts its limits from its own start.
    POWER_OFF_DC_ON = 8,
};

// Stamps a milestone; steps 6 and 7 return the milliseconds since DC-off (or terminate start).
int check_power_off_time(int step);
// The same step at a given time of day and system uptime (seconds, for the line prefix).
int check_power_off_time_at(int step, struct timeval now, long uptime_sec);
// Forgets every stamp (start values).
void power_off_time_clear();
// 1 when the DC-in signal is down, 0 when up, -1 when the input device cannot be opened.
int check_SystemPowerDown();
