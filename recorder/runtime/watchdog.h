// Software watchdogs: one entry per thread id (hang check every 10 s, idle check every second)
// and one per media stream (data hang check), plus the hardware watchdog device that the
// recorder opens only when QUICK_UMOUNT is set. The checks take the time as input.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "thread_table.h"

// The table has no lock: each thread raises only its own count and the checks read and clear
// whole words, so every field is an atomic word (a lost increment only delays a trip).
struct st_WDT_ENTRY {
    std::atomic<uint32_t> registered;    // 0 or 1
    std::atomic<uint32_t> update_count;  // raised by the owner, cleared by the check
    std::atomic<uint32_t> hang_sec;      // seconds without an update
    std::atomic<uint32_t> last_count;    // update count seen by the previous idle check
    std::atomic<uint32_t> idle_count;    // idle checks in a row without a change
};
static_assert(sizeof(st_WDT_ENTRY) == 20, "watchdog entry is five words");

void thread_wdt_ctx_clear();
void data_wdt_ctx_clear();
void thread_wdt_register(int id, int on);
void data_wdt_register(int id, int on);
void thread_wdt_update(int id);
int data_wdt_update(int id);
unsigned get_data_wdt_ref_video_channel();
int get_data_wdt_ref_audio_channel();
// Read-only view of an entry (tests and reports); nullptr for a bad id.
const st_WDT_ENTRY* thread_wdt_entry(int id);
const st_WDT_ENTRY* data_wdt_entry(int id);

void print_thread_wdt_update_count(time_t t);
// 10-second hang check (timer thread, seconds counter n, time t): mask of threads to reboot for.
unsigned thread_wdt_check_update_count(unsigned n, time_t t);
// 1-second idle check and hardware-watchdog lag check; a mask when it requested a reboot.
unsigned thread_wdt_check_idle_count(time_t t);
// Data hang check; each call counts as two seconds. Mask of stalled data ids or 0.
unsigned data_wdt_check_update_count();

// ---- hardware watchdog ----------------------------------------------------------------------
// Opens "/dev/watchdog" (enable card, first keepalive). Returns the descriptor or -1.
int hw_wdt_open();
// True while the device is open.
bool hw_wdt_is_open();
// One keepalive when open; returns 0 when sent, -1 otherwise.
int hw_wdt_kick();
// Closes the device when open (descriptor back to -1).
void hw_wdt_close();
// Time of the last keepalive on the monotonic clock (0 until the first), kept by the keepalive
// schedule.
void hw_wdt_set_keepalive_time(time_t k);
time_t hw_wdt_get_keepalive_time();
// Seconds of the monotonic clock, the clock of the keepalive schedule and of the lag check.
time_t wdt_monotonic_now();
// Test side: the clock wdt_monotonic_now reads; nullptr restores CLOCK_MONOTONIC.
void wdt_set_clock_for_test(time_t (*now)());
