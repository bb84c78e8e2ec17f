// Boot phases: unsafe, unsafe with buffering, write (register word boot_status 0, 1, 2).
#pragma once

#include <time.h>

#include <atomic>

// The boot record: a status word and the four moments that divide the phases (seconds since
// the epoch), plus the phase step's own progress.
struct st_BOOT_RECORD {
    std::atomic<int> status{0};
    std::atomic<time_t> power_on{0}, app_start{0}, buffer_on{0}, write_on{0};
    time_t last_left = 0;     // second of the last "BACKUP left" line
    bool write_done = false;  // the write-on actions ran
};
st_BOOT_RECORD* boot_mgr_record();

void clear_boot_mgr();
void boot_mgr_set_status(int s);
// Computes the boot record at start-up; returns the write-on time.
time_t kv_get_app_start_time();
// Recomputes it with a buffer time of x seconds (DBG_DEV_BUFFER_TIME); 0 does nothing.
void kv_set_app_start_time(int x);
// Recomputes it with a buffer-on delay of x seconds (DBG_DEV_BUFFER_ON_TIME); 0 does nothing.
void kv_set_buf_on_time(int x);
// The same computations at a given time with a given uptime (tests).
time_t boot_mgr_compute_at(time_t now, int uptime_sec, int mode, int x);
// Seconds since power-on.
int boot_mgr_get_on_time();
time_t boot_mgr_get_buffer_on_time();
// Seconds since the write-on time (negative before it).
int boot_mgr_get_write_ongoing_time();
// Phase step, once per supervision-loop pass.
void boot_mgr_check_write_mode();
// The same step at the given time (tests drive the phases without waiting); an overload, so
// its log lines keep the step's name.
void boot_mgr_check_write_mode(time_t now);
// Starts the overwrite manager's delete thread "qm:delete".
void thread_luanch_slow_overwrite();
// Ends a delete thread started above and waits until it has (for a restart of its state).
void thread_stop_slow_overwrite();
