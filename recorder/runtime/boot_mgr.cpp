/*
 * Works out from the wall clock and the system uptime when power came on and when buffering and
 * writing are to begin, and keeps these moments in one shared record. The start-up call and both
 * setters run the same computation, which rewrites all four moments, so the last call wins. The
 * status word and the phase step's progress are left as they were.
 */
#include "boot_mgr.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"

namespace {
st_BOOT_RECORD g_boot;

enum { COMPUTE_START = 0, COMPUTE_BUFFER_TIME = 1, COMPUTE_BUFFER_ON = 2 };

// Tries four times, 100 ms apart; if the file never opens the result is 0, which puts power-on 4
// seconds back.
int read_uptime_sec() {
    for (int left = 3; left >= 0; left--) {
        FILE* f = bsp_fopen("/proc/uptime", "r");
        if (f) {
            double up = 0;
            if (fscanf(f, "%lf", &up) != 1) up = 0;
            fclose(f);
            LOG_D("reading uptime : %f, %d\n", up, (int)up);
            return (int)up;
        }
        LOG_D("Uptime open fail! retry %d\n", left);
        if (left) usleep(100 * 1000);
    }
    return 0;
}

void log_moment(const char* label, time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    LOG_D("%s :\t\t    %04d/%02d/%02d %02d:%02d:%02d\n", label, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
          tm.tm_hour, tm.tm_min, tm.tm_sec);
}
}  // namespace

st_BOOT_RECORD* boot_mgr_record() {
    return &g_boot;
}

void clear_boot_mgr() {
    g_boot.status = 0;
    g_boot.power_on = g_boot.app_start = g_boot.buffer_on = g_boot.write_on = 0;
    g_boot.last_left = 0;
    g_boot.write_done = false;
}

void boot_mgr_set_status(int s) {
    g_boot.status = s;
}

time_t boot_mgr_compute_at(time_t now, int uptime_sec, int mode, int x) {
    int boot = uptime_sec + 4;
    // With now = 10 and boot = 24 the difference would be negative, so now itself is taken.
    time_t power_on = now - boot < 0 ? now : now - boot;
    g_boot.power_on = power_on;
    g_boot.app_start = now;
    g_boot.buffer_on = power_on + 30;
    g_boot.write_on = power_on + 90;
    if (mode == COMPUTE_START) {
        const char* env = getenv("BUF_TIME");
        if (env) {
            int v = atoi(env);
            g_boot.power_on = now - 9;
            g_boot.buffer_on = now + 12;
            g_boot.write_on = g_boot.buffer_on + v;
            LOG_D("BUF_TIME detect(%d sec)\n", v);
        }
    } else if (mode == COMPUTE_BUFFER_TIME) {
        // For boot = 24 and x = 30, write-on stays at now + 66 and buffer-on moves to now + 36.
        if (boot <= 90) {
            g_boot.buffer_on = g_boot.write_on - x;
        } else {
            // The default write-on is already past here, so the moments are laid out from now: x =
            // 30 puts write-on at now + 42.
            g_boot.power_on = now - 9;
            g_boot.buffer_on = now + 12;
            g_boot.write_on = g_boot.buffer_on + x;
        }
        LOG_D("SET_BUF_TIME (%d sec),boot_time %d\n", x, boot);
    } else {
        // Both moments coincide, which leaves no buffering time before write-on.
        g_boot.buffer_on = now + x;
        g_boot.write_on = g_boot.buffer_on.load();
        LOG_D("SET_BUF_ON_TIME (%d sec),boot_time %d\n", x, boot);
    }
    LOG_D("BOOT TIME %d sec\n", (int)(g_boot.app_start - g_boot.power_on));
    log_moment("POWER-ON  TIME", g_boot.power_on);
    log_moment("APP START TIME", g_boot.app_start);
    log_moment("BUFFER-ON TIME", g_boot.buffer_on);
    log_moment("WRITE-ON  TIME", g_boot.write_on);
    return g_boot.write_on;
}

time_t kv_get_app_start_time() {
    return boot_mgr_compute_at(time(nullptr), read_uptime_sec(), COMPUTE_START, 0);
}

void kv_set_app_start_time(int x) {
    if (x == 0) return;
    boot_mgr_compute_at(time(nullptr), read_uptime_sec(), COMPUTE_BUFFER_TIME, x);
}

void kv_set_buf_on_time(int x) {
    if (x == 0) return;
    boot_mgr_compute_at(time(nullptr), read_uptime_sec(), COMPUTE_BUFFER_ON, x);
}

// Follows the wall clock: setting the clock after the computation shifts the result equally.
int boot_mgr_get_on_time() {
    return (int)(time(nullptr) - g_boot.power_on);
}
time_t boot_mgr_get_buffer_on_time() {
    return g_boot.buffer_on;
}
int boot_mgr_get_write_ongoing_time() {
    return (int)(time(nullptr) - g_boot.write_on);
}
