// Loop counters of the threads, cleared by the timer thread.
#pragma once

#include <atomic>

// TODO(build-order): owned by the timer thread's module (timer.h); see timer_pending.cpp.
extern std::atomic<unsigned> g_cnt_gnsr;
