/*
 * Keeps the timeline of a power-off: callers report milestones one by one, and the gaps between
 * them are logged and, on request, returned as milliseconds since the origin. check_power_off_time
 * reads the monotonic clock and hands the reading to check_power_off_time_at, which does the work
 * under one mutex on one shared set of stamps. The milestones are expected in numeric order up to
 * the exit step, because a gap is worked out from stamps that earlier steps left behind. The DC-in
 * check at the end is separate: it reads the input device afresh and touches no stamp.
 */
#include "power_off.h"

#include <fcntl.h>
#include <linux/input.h>
#include <time.h>

#include <mutex>

#include "board.h"
#include "dr_log.h"

namespace {
// Seconds and milliseconds of a difference, one second borrowed when the milliseconds are
// negative (2 s and -300 ms is 1.700).
struct st_DUR {
    long sec = 0;
    long ms = 0;
};

std::mutex g_mutex;
// t0 is the origin, t1 the terminate start, t2 the remount end, t3 and t4 the start and end of the
// unmount. The durations are kept as well, because the exit step prints them all again in one
// line.
struct st_STAMPS {
    struct timeval t0 = {0, 0}, t1 = {0, 0}, t2 = {0, 0}, t3 = {0, 0}, t4 = {0, 0};
    bool t0_set = false;
    bool t1_set = false;  // a terminate start was stamped: the shutdown is under way
    st_DUR terminate, remount, unmount, exit, total;
} g_st;

// Microseconds are cut to milliseconds before the subtraction, so the result can be up to 1 ms
// off: 10.000900 minus 9.999100 gives 1 s and -999 ms, hence 0.001 for a gap of 1.8 ms. When a is
// earlier than b the seconds go negative and ms stays within 0-999: -0.2 s becomes -1 s and 800
// ms.
st_DUR diff(const struct timeval& a, const struct timeval& b) {
    st_DUR d;
    d.sec = (long)(a.tv_sec - b.tv_sec);
    d.ms = (long)(a.tv_usec / 1000 - b.tv_usec / 1000);
    if (d.ms < 0) {
        d.sec -= 1;
        d.ms += 1000;
    }
    return d;
}

// Holds for negative gaps too: -1 s and 800 ms is -200.
long ms_of(const st_DUR& d) {
    return d.sec * 1000 + d.ms;
}

long uptime_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec;
}
}  // namespace

int check_power_off_time(int step) {
    // The milestones bound the shutdown's waits: a time set during it must not stretch or cut
    // them, so they are taken on the steady clock.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The timeval carries monotonic time, not the time of day, so stamps given directly to
    // check_power_off_time_at must come from the same clock to be comparable.
    struct timeval now = {ts.tv_sec, (suseconds_t)(ts.tv_nsec / 1000)};
    return check_power_off_time_at(step, now, uptime_now());
}

int check_power_off_time_at(int step, struct timeval now, long up) {
    std::lock_guard<std::mutex> lock(g_mutex);
    st_STAMPS& s = g_st;
    switch (step) {
        case POWER_OFF_DC_OFF:
            // A repeated DC-off moves the origin to the newer time.
            s.t0 = now;
            s.t0_set = true;
            dr_log_printf("[%5ld][POWER OFF duration] DC.off detect\n", up);
            dr_syslog_info("[%5ld][POWER OFF duration] DC.off detect\n", up);
            return 0;
        case POWER_OFF_TERMINATE_START:
            s.t1 = now;
            s.t1_set = true;
            if (s.t0_set) {
                s.terminate = diff(s.t1, s.t0);
                dr_log_printf("[%5ld][POWER OFF duration] DC.off ~ terminate start %ld.%03ld sec\n", up,
                              s.terminate.sec, s.terminate.ms);
                dr_syslog_info("[%5ld][POWER OFF duration] DC.off ~ terminate start %ld.%03ld sec\n", up,
                               s.terminate.sec, s.terminate.ms);
            } else {
                // Without a DC-off the terminate start serves as the origin, so later durations,
                // and the limits built on them, count from here and T1 is zero.
                s.t0 = s.t1;
                s.t0_set = true;
                s.terminate = st_DUR();
            }
            return 0;
        case POWER_OFF_REMOUNT_END: {
            s.t2 = now;
            s.remount = diff(s.t2, s.t1);
            st_DUR from0 = diff(s.t2, s.t0);
            dr_log_printf("[%5ld][POWER OFF duration] DC.off ~ remount end %ld.%03ld sec\n", up, from0.sec, from0.ms);
            dr_log_printf("[%5ld][POWER OFF duration]\t\t\t terminate ~ remount end %ld.%03ld sec\n", up,
                          s.remount.sec, s.remount.ms);
            return 0;
        }
        case POWER_OFF_UNMOUNT_START: {
            s.t3 = now;
            st_DUR from0 = diff(s.t3, s.t0), from2 = diff(s.t3, s.t2);
            dr_log_printf("[%5ld][POWER OFF duration] DC.off ~ un-mount-start %ld.%03ld sec\n", up, from0.sec,
                          from0.ms);
            dr_log_printf("[%5ld][POWER OFF duration]\t\t\t remount end ~ umount start %ld.%03ld sec\n", up,
                          from2.sec, from2.ms);
            return 0;
        }
        case POWER_OFF_UNMOUNT_END: {
            s.t4 = now;
            // Counted from the remount end, not from the unmount start, so that the three parts
            // join without a gap: with t0 10.0, t1 10.5, t2 11.2 and t4 12.0 they are 500, 700 and
            // 800 ms, and their sum of 2000 equals t4 - t0.
            s.unmount = diff(s.t4, s.t2);
            st_DUR from0 = diff(s.t4, s.t0), from3 = diff(s.t4, s.t3);
            long sum = ms_of(s.terminate) + ms_of(s.remount) + ms_of(s.unmount);
            dr_log_printf("[%5ld][POWER OFF duration] DC.off ~ un-mount complete %ld.%03ld sec\n", up, from0.sec,
                          from0.ms);
            dr_log_printf("[%5ld][POWER OFF duration]\t\t\t un-mount duration %ld.%03ld sec\n", up, from3.sec,
                          from3.ms);
            dr_log_printf(
                "[%5ld][POWER OFF duration]\t\t\t remount end ~ un-mount end %ld.%03ld sec (umount time : %d.%03d "
                "sec)\n",
                up, s.unmount.sec, s.unmount.ms, (int)(sum / 1000), (int)(sum % 1000));
            return 0;
        }
        case POWER_OFF_EXIT: {
            s.total = diff(now, s.t0);
            s.exit = diff(now, s.t4);
            long sum = ms_of(s.terminate) + ms_of(s.remount) + ms_of(s.unmount);
            dr_log_printf("[%5ld][POWER OFF duration]\t\t\t un-mount end ~ app EXIT duration %ld.%03ld sec\n", up,
                          s.exit.sec, s.exit.ms);
            dr_log_printf(
                "[%5ld][POWER OFF info] total %ld.%03ld sec, T1 %ld.%03ld sec, T2 %ld.%03ld sec, T3 %ld.%03ld sec, "
                "T4 %ld.%03ld sec\n",
                up, s.total.sec, s.total.ms, s.terminate.sec, s.terminate.ms, s.remount.sec, s.remount.ms,
                s.unmount.sec, s.unmount.ms, s.exit.sec, s.exit.ms);
            dr_log_printf("[POWER_OFF_info] T1+T2+T3 %d.%03d sec, total %ld.%03ld sec\n", (int)(sum / 1000),
                          (int)(sum % 1000), s.total.sec, s.total.ms);
            return 0;
        }
        // Logs the figure as well as returning it; POWER_OFF_QUERY gives the same number without a
        // line, which suits a polling loop.
        case POWER_OFF_CURRENT: {
            st_DUR d = s.t0_set ? diff(now, s.t0) : st_DUR();
            dr_log_printf("[%5ld][POWER OFF duration] DC.off ~ current duration %ld.%03ld sec\n", up, d.sec, d.ms);
            return (int)ms_of(d);
        }
        case POWER_OFF_QUERY:
            return s.t0_set ? (int)ms_of(diff(now, s.t0)) : 0;
        case POWER_OFF_DC_ON:
            // A short DC dip long before a shutdown must not count as its DC-off: the network
            // program would be killed and the thread-end wait skipped at once. Once the shutdown
            // has begun its origin stays, or its limits would never be reached.
            if (!s.t1_set) s.t0_set = false;
            return 0;
        default:
            return 0;
    }
}

void power_off_time_clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_st = st_STAMPS();
}

int check_SystemPowerDown() {
    const char* path = "/dev/input/event0";
    int fd = bsp_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_D("\n\ndevice open fail!!(%s)\n", path);
        return -1;
    }
    // EVIOCGKEY fills a bitmap of the keys now held, one bit for each key code; two bytes cover
    // codes 0 to 15, and code 4 is bit 4 of the first byte.
    unsigned char keys[2] = {0, 0};
    int r = bsp_ioctl(fd, EVIOCGKEY(sizeof keys), keys);
    bsp_close(fd);
    // A failed query counts as DC present, unlike a failed open, so a caller waiting for 1 goes on
    // waiting.
    if (r < 0) return 0;
    // Key 4 is the DC-in signal: pressed while DC is down.
    return (keys[0] >> 4) & 1 ? 1 : 0;
}
