/*
 * Drives the recorder's periodic work from one thread that polls the wall clock every 100 ms. A
 * change of second leads to TimerSecond(), which kicks the hardware watchdog, checks the other
 * threads for hangs and, at every hundredth full call, looks at the recording counters and starts
 * memory upkeep. Syncing and cache dropping run on detached threads, so that slow storage does not
 * hold up the keepalive. Atomic counters and flags link these threads.
 */
#include "timer.h"

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "board.h"
#include "dbg.h"
#include "dr_log.h"
#include "global_data.h"
#include "log_records.h"
#include "stopwatch.h"
#include "system_config.h"
#include "thread.h"
#include "thread_table.h"
#include "watchdog.h"

// Activity counts since the last reset. TimerSecond() takes a zero in the record or drive-write
// count as a sign that recording has stopped.
std::atomic<unsigned> g_cnt_main{0};
std::atomic<unsigned> g_cnt_display{0};
std::atomic<unsigned> g_cnt_encoder{0};
std::atomic<unsigned> g_cnt_micom{0};
std::atomic<unsigned> g_cnt_record{0};
std::atomic<unsigned> g_cnt_drive_write{0};
std::atomic<unsigned> g_cnt_video{0};
std::atomic<unsigned> g_cnt_gnsr{0};
std::atomic<unsigned> g_cnt_drive{0};
std::atomic<unsigned> g_cnt_event{0};
std::atomic<unsigned> g_cnt_timer{0};
std::atomic<unsigned> g_cnt_btn{0};
// 1 while a MemoryManagementStep() is at work, 0 otherwise.
std::atomic<int> g_mem_manage_step{0};

namespace {
// Counts full TimerSecond() calls, not elapsed seconds: a clock jump of an hour adds just one.
unsigned g_timer_sec = 0;
// Last monotonic second in which the keepalive is held back; 0 means none is scheduled, so the
// next full call kicks.
time_t g_keepalive_due = 0;
struct timeval g_prev_check = {0, 0};

// g_mem_manage_step is left out because it is a state, not a count: zeroing it here would hide a
// step still in progress.
void reset_activity_counters() {
    std::atomic<unsigned>* all[] = {&g_cnt_main,  &g_cnt_display, &g_cnt_encoder, &g_cnt_micom,
                                    &g_cnt_record, &g_cnt_drive_write, &g_cnt_video, &g_cnt_gnsr,
                                    &g_cnt_drive,  &g_cnt_event,   &g_cnt_timer,   &g_cnt_btn};
    for (auto* c : all) *c = 0;
}

// "sync && echo N > /proc/sys/vm/drop_caches" without a shell.
void drop_caches(int level) {
    LOG_T("sync && echo %d > /proc/sys/vm/drop_caches\n", level);
    // Dropping caches frees only clean pages, so dirty ones are written out first.
    sync();
    int fd = bsp_open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    // A single digit is enough because callers pass levels 1 to 3; level 3 gives "3" and a
    // newline.
    char c[2] = {(char)('0' + level), '\n'};
    (void)!bsp_write(fd, c, sizeof c);
    bsp_close(fd);
}

// The settings are read only once loaded: this thread starts while start-up still parses them.
bool settings_loaded() {
    return gbl && GetGlobalRegister()->config_source.load() != 0;
}

void* MemoryManagementThread(void*) {
    MemoryManagementStep();
    return nullptr;
}

}  // namespace

// After this the next full TimerSecond() sees n = 0, so its ten-call and hundred-call work both
// run at once.
void timer_clear() {
    g_timer_sec = 0;
    g_keepalive_due = 0;
    g_prev_check = {0, 0};
    g_mem_manage_step = 0;
    reset_activity_counters();
}

// `full` is 0 for the half-second call, which does nothing here; `t` is the wall-clock second that
// has just ended.
void TimerSecond(int full, time_t t) {
    if (!full) return;
    unsigned n = g_timer_sec;
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks != 100) LOG_D("No. of clock ticks per sec : %ld\n", ticks);
    if (n % 10 == 0 && settings_loaded() && SYS.usr_cfg.dbg_dev_print_performance == 1) print_system_status(0);
    // Keepalive at most every third second (m, m + 3, m + 6, ...), scheduled on the monotonic
    // clock so that a wall-clock step back does not stop it.
    const time_t m = wdt_monotonic_now();
    // A kick at m = 100 sets the due time to 102, so 101 and 102 are skipped and 103 kicks again.
    if (!(g_keepalive_due && g_keepalive_due >= m)) {
        g_keepalive_due = m + 2;
        // The time is noted only for a successful kick, but the due time has already moved, so a
        // failed kick also waits for the next turn.
        if (hw_wdt_kick() == 0) hw_wdt_set_keepalive_time(m);
    }
    GlobalRegister* reg = GetGlobalRegister();
    // Skipped once a stop is under way, when threads are leaving their loops.
    if (n % 10 == 0 && !(reg->sys_status & SYS_STATUS_TERMINATE)) {
        unsigned mask = thread_wdt_check_update_count(n, t);
        // The reboot is requested before the record is handed on: a stalled card may be what
        // hangs the threads.
        if (mask && reg_request_stop(0)) {
            LOG_D("thread hang! system reboot....\n");
            make_log_wdt_shutdown(LOG_WDT_THREAD_HANG, mask);
        } else if (mask) {
            reg_log_stop_refused("thread hang reboot");
        }
    }
    thread_wdt_check_idle_count(t);
    if (n % 100 == 0) {
        // Has to run before the reset below, or both counts would read zero every time. One idle
        // counter is enough, provided recording is meant to be on.
        if ((g_cnt_record == 0 || g_cnt_drive_write == 0) && GetGlobalSystem()->GetRecordStatus()) {
            LOG_D("force sync by recoder is stoped\n");
            // Off this thread: a stalled card holds sync() for as long as it stalls, and this
            // thread keeps the hardware watchdog alive.
            timer_sync_detached();
        }
        reset_activity_counters();
        memory_management_thread();
    }
    g_timer_sec = n + 1;
}

void* TimerThread(void* arg) {
    (void)arg;
    if (!thread_life_enter(THREAD_ID_TIMER)) return nullptr;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t last = tv.tv_sec;
    bool half_done = false;
    for (;;) {
        usleep(100 * 1000);
        g_cnt_timer++;
        thread_life_round(THREAD_ID_TIMER);
        // Ready comes before the wait: it withdraws this thread from the software watchdog and
        // marks it for shutdown. TimerSecond() is not called from here on, so this loop's hardware
        // keepalive ends too.
        if (thread_life_quit_requested()) {
            thread_life_quit_ready(THREAD_ID_TIMER);
            thread_life_wait_end(THREAD_ID_TIMER);
            return nullptr;
        }
        gettimeofday(&tv, nullptr);
        // Tests for a difference, not an increase, so a clock set backwards still triggers a call.
        // A jump of five seconds gives one call, not five.
        if (tv.tv_sec != last) {
            TimerSecond(1, last);
            last = tv.tv_sec;
            half_done = false;
        } else if (!half_done && tv.tv_usec >= 500000) {
            // Limits the half-second call to one per second: with polls at .53 and .63, only the
            // first makes it.
            half_done = true;
            TimerSecond(0, tv.tv_sec);
        }
    }
}

namespace {
// Taken by timer_sync_detached() and released by SyncThread(), so a stalled sync cannot pile up
// further threads.
std::atomic<bool> g_sync_running{false};

void* SyncThread(void*) {
    dbg_sync("TimerSecond", __LINE__);
    // Cleared only after the sync has returned; until then new requests are turned away.
    g_sync_running = false;
    return nullptr;
}
}  // namespace

// Returns 1 when a sync thread was started, 0 when one is still running and -1 when creation
// failed.
int timer_sync_detached() {
    bool expected = false;
    // Test and set in one atomic step, so of two simultaneous callers only one starts a thread.
    if (!g_sync_running.compare_exchange_strong(expected, true)) {
        LOG_D("force sync still running\n");
        return 0;
    }
    pthread_t th;
    int rc = recorder_thread_create(&th, SyncThread, nullptr, "qm:sync", true);
    if (rc != 0) {
        // No thread exists to clear the flag, and leaving it set would block every later sync.
        g_sync_running = false;
        dr_log_printf("Failed to pthread_create()... sync, %d\n", rc);
        return -1;
    }
    return 1;
}

bool timer_sync_running() {
    return g_sync_running.load();
}

void memory_management_thread() {
    if (!settings_loaded() || SYS.usr_cfg.dbg_dev_use_dropcaches == 0) return;
    pthread_t th;
    // Not waited for: it ends on its own.
    int rc = recorder_thread_create(&th, MemoryManagementThread, nullptr, "qm:mem_manage", true);
    if (rc != 0) dr_log_printf("Failed to pthread_create()... memory_management_thread, %d\n", rc);
}

// Modes 1 to 3 are used directly as the drop level. Mode 4 drops at level 3 only when memory is
// short, and other values just print the status.
void MemoryManagementStep() {
    if (g_mem_manage_step == 1) {
        LOG_T("Not Finished prev MemoryManagementThread[%d]\n", g_mem_manage_step.load());
        return;
    }
    LOG_T("MemoryManagementThread()\n");
    g_mem_manage_step = 1;
    int mode = SYS.usr_cfg.dbg_dev_use_dropcaches;
    if (mode >= 1 && mode <= 3) {
        drop_caches(mode);
    } else if (mode == 4) {
        CMeasureTime watch;
        memStat mem;
        memset(&mem, 0, sizeof mem);
        get_meminfo2(&mem);
        // 10 MB is 10240 kB, so 10239 still triggers a drop and 10240 does not.
        if (mem.mem_free <= 10239) {
            LOG_T("Free Memory %dKb( < 10MB)\n", mem.mem_free);
            drop_caches(3);
        }
        watch.Check("Use drop_caches ", 100);
    }
    print_system_status(4);
    // Without this, every later step would return early as unfinished.
    g_mem_manage_step = 0;
}

void print_time() {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    LOG_D("(0)localtime : %04d/%02d/%02d[%d] %02d:%02d:%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
          tm.tm_wday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The step is measured from the previous call whatever its label, as all callers share
// g_prev_check. The first call after timer_clear() therefore shows the whole time since 1970.
void check_current_time(const char* label) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    long ds = now.tv_sec - g_prev_check.tv_sec;
    long dus = now.tv_usec - g_prev_check.tv_usec;
    // Borrows a second when the microseconds go negative: from 10.900000 to 12.100000 gives 2 and
    // -800000, which becomes 1 and 200000, printed as 1.200.
    if (dus < 0) {
        ds -= 1;
        dus += 1000000;
    }
    struct tm tm;
    localtime_r(&now.tv_sec, &tm);
    LOG_D("%s TIME : %02d:%02d:%02d.%03ld,   step diff %ld.%03ld\n", label ? label : "current", tm.tm_hour,
          tm.tm_min, tm.tm_sec, (long)now.tv_usec / 1000, ds, dus / 1000);
    g_prev_check = now;
}

void TimerMinute(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    LOG_D("Timer[min] : %04d:%02d:%02d %02d:%02d:%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
          tm.tm_min, tm.tm_sec);
}
void TimerHour(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    LOG_D("Timer[hour] : %04d:%02d:%02d %02d:%02d:%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
          tm.tm_min, tm.tm_sec);
}

int DiffMs(struct timeval a, struct timeval b) {
    return CMeasureTime::DiffMs(&b, &a);
}

// Blocks the caller for as long as sync() takes, which is why the timer reaches it through
// SyncThread(). A duration of 2345 ms is logged as 2.345.
void dbg_sync(const char* name, int line) {
    dr_log_printf("sync func start.\n");
    const long long a = thread_monotonic_ms();  // a length of time
    sync();
    const long ms = (long)(thread_monotonic_ms() - a);
    dr_log_printf("[%s,%d] sync func end. process time %ld.%03ld sec\n", name, line, ms / 1000, ms % 1000);
}
