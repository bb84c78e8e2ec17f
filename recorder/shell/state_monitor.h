// State monitor thread ("qm:monitor", thread id 28): runs the micro-controller link and, once a
// second, the slow checks (memory, idle threads, cards, write failures, fault events, LED
// alerts).
#pragma once

#include <time.h>

void* StateMonitorThread(void* arg);
// The checks of the second `now` (once per second; a repeated second does nothing). pause_ms is
// the pause between the steps (50 ms in the thread, 0 in tests). Returns 1 when it ran.
int state_monitor_second(time_t now, int pause_ms);
// Remembered values back to their start values.
void state_monitor_clear();
// Who raises the system-warning event (gblSetEventStatus_ex2; tests watch it). nullptr: back
// to the event thread's.
void state_monitor_set_event_raiser(int (*raise)(int id));
