/*
 * Turns a 100 ms polling loop into one housekeeping call per change of the clock second, which
 * feeds the hardware watchdog and looks for hung threads. TimerThread hands the second just ended
 * to TimerSecond, whose counters stay in file-level variables between calls. A hang is answered by
 * raising the terminate status in the global register; the loop itself runs on until its own quit
 * is requested. The other functions only log times and durations.
 */
#include "timer.h"

#include <sys/time.h>
#include <unistd.h>

#include "dr_log.h"
#include "global_data.h"
#include "log_records.h"
#include "thread_table.h"
#include "watchdog.h"

std::atomic<unsigned> g_cnt_main{0};
std::atomic<unsigned> g_cnt_timer{0};
std::atomic<unsigned> g_cnt_btn{0};

namespace {
unsigned g_timer_sec = 0;
time_t g_keepalive_due = 0;
struct timeval g_prev_check = {0, 0};
}  // namespace

// TODO(build-order): the clock-tick check, the performance report, the record-progress check,
// the activity-counter reset and the memory-management thread are not built yet. The keepalive
// and the watchdog checks run so that the software watchdog is live.
void TimerSecond(int full, time_t t) {
    if (!full) return;
    unsigned n = g_timer_sec;
    // Over consecutive seconds this kicks on every third one: a kick at t = 100 sets the due time
    // to 102, so 101 and 102 are skipped and 103 kicks again.
    if (!(g_keepalive_due && g_keepalive_due >= t)) {
        g_keepalive_due = t + 2;
        if (hw_wdt_kick() == 0) hw_wdt_set_keepalive_time(t);
    }
    GlobalRegister* reg = GetGlobalRegister();
    // n counts calls, not clock seconds, so the check runs on the first call and on every tenth
    // after it. While the terminate bit is set it is skipped, which keeps one hang from being
    // logged again.
    if (n % 10 == 0 && !(reg->sys_status & SYS_STATUS_TERMINATE)) {
        unsigned mask = thread_wdt_check_update_count(n, t);
        if (mask) {
            LOG_D("thread hang! system reboot....\n");
            make_log_wdt_shutdown(LOG_WDT_THREAD_HANG, mask);
            reg->sys_status = SYS_STATUS_TERMINATE;
            reg->terminate_reason = 0;
        }
    }
    thread_wdt_check_idle_count(t);
    g_timer_sec = n + 1;
}

void* TimerThread(void* arg) {
    (void)arg;
    if (!thread_life_enter(THREAD_ID_TIMER)) return nullptr;
    time_t last = time(nullptr);
    for (;;) {
        usleep(100 * 1000);
        g_cnt_timer++;
        thread_life_round(THREAD_ID_TIMER);
        if (thread_life_quit_requested()) {
            thread_life_quit_ready(THREAD_ID_TIMER);
            thread_life_wait_end(THREAD_ID_TIMER);
            return nullptr;
        }
        time_t now = time(nullptr);
        // A jump of several seconds still gives a single call, for the old value of last.
        if (now != last) {
            TimerSecond(1, last);
            last = now;
        }
    }
}

void print_time() {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    LOG_D("(0)localtime : %04d/%02d/%02d[%d] %02d:%02d:%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
          tm.tm_wday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void check_current_time(const char* label) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    long ds = now.tv_sec - g_prev_check.tv_sec;
    long dus = now.tv_usec - g_prev_check.tv_usec;
    // Borrows one second: from 10.900 to 12.100 the raw parts are 2 and -800000, which become 1
    // and 200000 and print as 1.200.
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

void dbg_sync(const char* name, int line) {
    struct timeval a, b;
    dr_log_printf("sync func start.\n");
    gettimeofday(&a, nullptr);
    sync();
    gettimeofday(&b, nullptr);
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_usec - a.tv_usec) / 1000;
    dr_log_printf("[%s,%d] sync func end. process time %ld.%03ld sec\n", name, line, ms / 1000, ms % 1000);
}
