// Timer thread ("qm:timer", thread id 24): the one-second housekeeping clock, and the small
// time-printing helpers of the same module.
#pragma once

#include <time.h>

#include <atomic>

// Activity counters raised by their threads and reset by the timer thread.
extern std::atomic<unsigned> g_cnt_main;
extern std::atomic<unsigned> g_cnt_timer;
extern std::atomic<unsigned> g_cnt_btn;

void* TimerThread(void* arg);
// Per-second work for the second t that has just ended (full 0: nothing).
void TimerSecond(int full, time_t t);
// Logs the local date and time.
void print_time();
// Logs the time with a label and the step since the previous call.
void check_current_time(const char* label);
// Flushes the file systems and logs how long it took.
void dbg_sync(const char* name, int line);
