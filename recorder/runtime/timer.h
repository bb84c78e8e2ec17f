// Timer thread ("qm:timer", thread id 24): the one-second housekeeping clock, the memory
// management thread it starts, and the small time-printing helpers of the same module.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <atomic>

// Activity counters raised by their threads in every round and reset by the timer thread every
// 100 s (a reset may lose an increment).
extern std::atomic<unsigned> g_cnt_main;
extern std::atomic<unsigned> g_cnt_display;
extern std::atomic<unsigned> g_cnt_encoder;
extern std::atomic<unsigned> g_cnt_micom;
extern std::atomic<unsigned> g_cnt_record;
extern std::atomic<unsigned> g_cnt_drive_write;
extern std::atomic<unsigned> g_cnt_video;
extern std::atomic<unsigned> g_cnt_gnsr;
extern std::atomic<unsigned> g_cnt_drive;
extern std::atomic<unsigned> g_cnt_event;
extern std::atomic<unsigned> g_cnt_timer;
extern std::atomic<unsigned> g_cnt_btn;
// 1 while a memory-management thread runs.
extern std::atomic<int> g_mem_manage_step;

void* TimerThread(void* arg);
// Per-second work for the second t that has just ended (full 0: nothing).
void TimerSecond(int full, time_t t);
// Seconds counter of the timer and the keepalive schedule back to their start values.
void timer_clear();
// Starts the memory-management thread when DBG_DEV_USE_DROPCACHES is on.
// The keeper's forced sync() on a detached thread of its own (one at a time): 1 started, 0 one
// still running, -1 the thread could not be made.
int timer_sync_detached();
bool timer_sync_running();
void memory_management_thread();
// The memory-management step itself (the thread body without the thread).
void MemoryManagementStep();
// Logs the local date and time.
void print_time();
// Logs the time with a label and the step since the previous call.
void check_current_time(const char* label);
void TimerMinute(time_t t);
void TimerHour(time_t t);
// Milliseconds from b to a, clamped to +-2147483000 beyond about 24.8 days.
int DiffMs(struct timeval a, struct timeval b);
// Flushes the file systems and logs how long it took.
void dbg_sync(const char* name, int line);
