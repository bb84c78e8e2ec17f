// Start-up of the recorder: global state and semaphores, settings, cards, logs, record queues,
// the worker threads and the network program, in one fixed order.
#pragma once

#include <pthread.h>

#include "serial_env.h"
#include "shutdown.h"

// Thread handles of the plain threads that main starts.
extern pthread_t thread_timer, thread_state_monitor, thread_alarm, thread_led, thread_gps, thread_gyro,
    thread_encoder, thread_record, thread_drive_write;

// Global state set-up: creates GlobalData (gbl), zeroes SYS, creates the semaphores, clears
// the start-up contexts and stores the start values.
void global_state_setup();
// Second-stage settings set-up (service type, time zone, event table, video standard, GPS
// time sync, driving-data limits).
void system_init_2SD();
void init_run_option();
void init_static_param();
void init_config_param();
// Starts the network program for the register's service type unless it is 0 or a stop is
// requested; returns the message endpoint to poll (-1: none).
int start_network_program();
// Joins the plain threads that start-up created, waiting at most `wait_ms` in all (they have
// passed the thread-end wait); one still running then is detached. True when all were joined.
bool startup_threads_join(int wait_ms);
// Releases the record queues, closes the hardware watchdog and ends the process with status 0.
[[noreturn]] void app_exit();

// The whole start-up up to the supervision loop. Returns 0, or -1 when the program must end
// (app_exit has then run in main).
int recorder_startup(st_MAIN_CTX* ctx);
