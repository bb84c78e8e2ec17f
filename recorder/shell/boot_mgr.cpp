/*
 * Works out from the system uptime when buffering and writing may begin, and moves boot_status
 * from 0 to 1 to 2 as those moments pass. kv_get_app_start_time sets the times and must run before
 * boot_mgr_check_write_mode: with write_on still 0, the first check would go straight to the write
 * phase.
 */
#include "boot_mgr.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "sys_log.h"

namespace {
struct BootMgr {
    std::atomic<time_t> power_on{0}, app_start{0}, buffer_on{0}, write_on{0};
    // Holds the second last handled, not a remainder; it limits the countdown to one pass per
    // second.
    time_t last_left = 0;
    bool write_done = false;
} g_boot;

int read_uptime_sec() {
    // Four tries 100 ms apart, then 0 if the file never opens.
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

void clear_boot_mgr() {
    g_boot.power_on = g_boot.app_start = g_boot.buffer_on = g_boot.write_on = 0;
    g_boot.last_left = 0;
    g_boot.write_done = false;
}

time_t kv_get_app_start_time() {
    time_t now = time(nullptr);
    int boot = read_uptime_sec() + 4;
    // A clock still near 1970 would put power-on below zero, so now is used instead. With an
    // uptime of 20, power-on is now - 24, buffering starts at now + 6 and writing at now + 66,
    // which is the value returned.
    time_t power_on = now - boot < 0 ? now : now - boot;
    g_boot.power_on = power_on;
    g_boot.app_start = now;
    g_boot.buffer_on = power_on + 30;
    g_boot.write_on = power_on + 90;
    const char* env = getenv("BUF_TIME");
    if (env) {
        int x = atoi(env);
        g_boot.power_on = now - 9;
        g_boot.buffer_on = now + 12;
        // BUF_TIME=20 gives now + 32; text that is no number counts as 0, so both moments fall
        // together.
        g_boot.write_on = g_boot.buffer_on + x;
        LOG_D("BUF_TIME detect(%d sec)\n", x);
    }
    LOG_D("BOOT TIME %d sec\n", (int)(g_boot.app_start - g_boot.power_on));
    log_moment("POWER-ON  TIME", g_boot.power_on);
    log_moment("APP START TIME", g_boot.app_start);
    log_moment("BUFFER-ON TIME", g_boot.buffer_on);
    log_moment("WRITE-ON  TIME", g_boot.write_on);
    return g_boot.write_on;
}

int boot_mgr_get_on_time() {
    return (int)(time(nullptr) - g_boot.power_on);
}
// Negative until write_on is reached.
int boot_mgr_get_write_ongoing_time() {
    return (int)(time(nullptr) - g_boot.write_on);
}

// TODO(build-order): the write-on actions (chime, card format, overwrite manager, network
// folder, NAND and card backups, notification queue, LED alerts) are not built yet; the phases
// advance and the logs are opened.
void boot_mgr_check_write_mode() {
    boot_mgr_check_write_mode(time(nullptr));
}

void boot_mgr_check_write_mode(time_t now) {
    if (g_boot.write_done) return;
    GlobalRegister* reg = GetGlobalRegister();
    if (now < g_boot.write_on) {
        if (now == g_boot.last_left) return;
        g_boot.last_left = now;
        if (reg->boot_status == 0 && now >= g_boot.buffer_on) {
            reg->boot_status = 1;
            LOG_D("STATUS CHANGE : BOOT_UNSAFE -> BOOT_UNSAFE_BUFFER\n");
        }
        LOG_D("BACKUP left %d sec...\n", (int)(g_boot.write_on - now));
        return;
    }
    LOG_D("NOW START BACKUP!!!!\n");
    log_init();
    // Latched so that later passes return early and log_init is not repeated.
    g_boot.write_done = true;
    reg->boot_status = 2;
}
