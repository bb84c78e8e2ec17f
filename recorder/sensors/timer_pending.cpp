#include "timer_pending.h"

// TODO(build-order): the timer thread defines this counter with the others and clears it every
// 100 ticks; until then it only counts.
std::atomic<unsigned> g_cnt_gnsr{0};
