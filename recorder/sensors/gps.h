// GPS receiver thread ("qm:gps", thread id 18): sets the receiver up (and again after a power
// loss), reads its NMEA output line by line, publishes a GPS record for every new RMC sentence
// and corrects the board's real-time clock from GPS time at start-up and once a day.
#pragma once

#include <stdint.h>
#include <time.h>

#include "dr_log.h"

class CSerial;

constexpr int GPS_BLOCK_SIZE = 4096;

// Thread-local state of GpsThread, one pass at a time (tests drive the passes).
struct st_GPS_THREAD {
    CSerial* port = nullptr;
    int setup = 0;      // 0 set-up pending, 1 just finished, 2 reading
    int agps_fail = 0;  // UBX set-up failures (kept for the whole run)
    int empty = 0;      // passes without a line
    CLogRepeat empty_rep;  // the no-data line, counted rather than repeated 20 times a second
    int dbg = 0;        // 1 when a debug dump is on
    int test_mode = 0;  // DBG_DEV_GPS_INIT_MODE
    // Line assembly over the port's reads.
    char pending[GPS_BLOCK_SIZE];
    int pending_len = 0;
};

// Thread entry; the argument points to the GPS port's SERIALEnv record.
void* GpsThread(void* arg);
// Publishes "no receiver data" (status 255) and clears the module's static state.
void gps_load_StaticParam();
// Dump switches and the AGPS-disable flag from the settings; returns that flag.
int gps_load_ConfigParam();
// The debug dumps the settings ask for, opened on the primary card (the thread's start): 1 when
// one is on. gps_dbg_close closes them.
int gps_dbg_open();
void gps_dbg_close();
// Key thread: a DC power loss was detected (1).
void gps_notify_powerloss_detect(int request);

// One pass of the loop after the quit check: power loss, set-up, one line. 0.
int gps_thread_pass(st_GPS_THREAD* t);
// One line from the port (at most size-1 bytes, NUL-terminated): its length, or -1 when nothing
// arrived within the port's read timeout. A line cut by the timeout is returned as far as it came.
int gps_read_line(st_GPS_THREAD* t, char* out, int size);

// Clock from GPS, as step functions of the time. `on_time` seconds since power-on, `now` the
// system time. do_set_time: 1 clock right or set, 0 not yet, -1 clock write failed.
void gps_time_sync_check_at(int on_time, time_t now);
void UpdateSystemTimebyGPS_at(time_t now);
int do_set_time_byGPS_at(time_t now);
void gps_time_sync_check();

// Sorts `count` values in place, largest first.
void SortSatInfo(int* values, int count);
