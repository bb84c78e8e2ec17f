// Boot phases: unsafe, unsafe with buffering, write (register word boot_status 0, 1, 2).
#pragma once

#include <time.h>

void clear_boot_mgr();
// Computes the boot record at start-up; returns the write-on time.
time_t kv_get_app_start_time();
// Seconds since power-on.
int boot_mgr_get_on_time();
// Seconds since the write-on time (negative before it).
int boot_mgr_get_write_ongoing_time();
// Phase step, once per supervision-loop pass.
void boot_mgr_check_write_mode();
// The same step at the given time (tests drive the phases without waiting); an overload, so
// its log lines keep the step's name.
void boot_mgr_check_write_mode(time_t now);
