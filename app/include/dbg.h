// Debug and statistics functions: thread names for log prefixes, backtraces and stack use,
// the process's mapped memory, CPU use, load averages and the memory snapshot.
#pragma once

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Memory figures in kB, in the order of /proc/meminfo.
struct memStat {
    int32_t mem_total;
    int32_t mem_free;
    int32_t inactive;
    int32_t dirty;
    int32_t writeback;
};
static_assert(sizeof(memStat) == 20, "memStat is five 32-bit values");

// The 1-, 5- and 15-minute load averages.
struct loadavgStat {
    float load1;
    float load5;
    float load15;
};
static_assert(sizeof(loadavgStat) == 12, "loadavgStat is three 32-bit floats");

// Kinds for get_meminfo.
enum {
    MEMINFO_DIRTY = 0,
    MEMINFO_WRITEBACK = 1,
    MEMINFO_TOTAL = 2,
    MEMINFO_FREE = 3,  // any kind not listed reads MemFree
    MEMINFO_INACTIVE = 4,
};

// The calling thread's name in a buffer of that thread (valid until its next call).
const char* GetThreadName2();

// Backtrace of the calling thread to standard error.
void dbg_print_trace();
// The same for signal handlers, with async-signal-safe calls only: "Obtained N stack frames."
// and the frames, written straight to standard error (the unwinder is loaded at start).
void dbg_write_backtrace_safe();
// Writes "Stack used N %" and a backtrace when the calling thread has used half its stack.
void check_stack();
// Sums the process's mapped ranges and reports a change; returns 0.
int check_vm_size();

// The semaphore that guards the memory snapshot. It starts at 1 when the program loads, so
// the statistics work before (and without) the start-up's own initialisation.
sem_t* get_sem_dbg();

// Seconds since the epoch, with microseconds.
double time_so_far();
// CPU figures since the previous call; returns usage per tick rate, -1 when /proc/stat
// cannot be read.
double CpuRate(double* seconds, double* usage, double* user, double* system);
// Forgets CpuRate's previous reading: the next call is a first one again, all figures 0
// (tests: the reading is kept for the whole process).
void cpu_rate_reset();
// Reads /proc/loadavg; 0, also when it cannot be read (the record is then unchanged).
int get_loadavg(loadavgStat* stat);
// Reads /proc/meminfo into `stat`; 0, or -1 when the file or its Writeback line is missing.
int get_memory(memStat* stat);
// Logs the dirty-page settings of /proc/sys/vm; 0.
int get_dirty_info();
// Refreshes the snapshot under the semaphore and reports grown dirty or write-back memory to
// the system log; returns get_memory's result.
int monitor_meminfo();
// The snapshot refreshed at most once a second of the caller's clock: each refresh writes a
// system-log line while memory is short, and its callers (the card writers' throttles, the
// network programs' picture handlers) pass many times a second.
struct st_MEMINFO_REFRESH {
    bool done = false;  // refreshed at least once
    long long last_ms = 0;
};
// Refreshes the snapshot (monitor_meminfo) when a second has passed since the last refresh, or
// the clock went back; true when it did.
bool meminfo_refresh_step(st_MEMINFO_REFRESH* r, long long now_ms);
// One value of the snapshot (MEMINFO_*), under the semaphore.
int get_meminfo(int kind);
// The whole snapshot, under the semaphore.
void get_meminfo2(memStat* stat);

// ---- steps behind the functions above, fed with text or a stream (also used by tests) ----

// Previous /proc/stat counters of CpuRate.
struct cpu_rate_t {
    int valid;  // 0 until the first sample
    unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
    double time;
};
// One CpuRate step on the first line of /proc/stat, taken at `now` seconds, with
// `ticks_per_second` clock ticks. -1 (outputs untouched) when the line does not parse.
double cpu_rate_step(cpu_rate_t* state, const char* stat_line, double now, long ticks_per_second,
                     double* seconds, double* usage, double* user, double* system);
// Sums the ranges of a /proc/self/maps listing. `last_kb` holds the previous total between
// calls; `limit_kb` above 0 warns when the total exceeds it. Returns the total in kB.
long long dbg_check_vm_maps(FILE* maps, long long* last_kb, long long limit_kb);
// Percentage of a stack [low, low + size) in use when the stack pointer is at `sp`.
int dbg_stack_used_percent(uintptr_t low, size_t size, uintptr_t sp);
