/*
 * Reads and writes the hardware clock in UTC and sets the time zone of the process. The kelmar_
 * functions hold the I2C semaphore around the plain read and write, which take no lock themselves;
 * the read may call the write to replace a nonsense time, so a lock inside both would block on
 * itself. The time zone takes its own path: the settings record is flattened into two rule arrays,
 * turned into a POSIX TZ text, put into the environment and applied with tzset.
 */
#include "rtc.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "board.h"
#include "dr_log.h"
#include "process_sem.h"

namespace {
const char* const kRtcPath = "/dev/rtc0";
std::atomic<int> g_retry_pause_ms{200};
// putenv keeps the pointer: the text lives for the whole run.
char g_tz[128];

// A signal can break off sem_wait with EINTR; the wait is then taken up again, or the caller would
// use the clock without holding the semaphore.
void lock_i2c() {
    while (sem_wait(&sem_gbl_i2c) != 0 && errno == EINTR) {
    }
}
void unlock_i2c() {
    sem_post(&sem_gbl_i2c);
}

// mon indexes the table, so it must already be known to lie within 0-11. Year 100 (2000) divides
// by 400 and gives February 29 days; year 200 (2100) does not and gives 28.
int month_days(int year_since_1900, int mon) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mon != 1) return kDays[mon];
    int y = year_since_1900 + 1900;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return leap ? 29 : 28;
}
}  // namespace

void rtc_set_retry_pause_ms(int ms) {
    g_retry_pause_ms = ms;
}

bool rtc_time_is_valid(int year, int mon, int mday, int hour, int min, int sec) {
    // The month is checked before month_days uses it as an index. The first year accepted is 113,
    // which is 2013.
    if (year <= 112 || mon < 0 || mon > 11) return false;
    if (mday < 1 || mday > month_days(year, mon)) return false;
    return hour >= 0 && hour <= 23 && min >= 0 && min <= 59 && sec >= 0 && sec <= 59;
}

int RtcSetTime(time_t t) {
    int fd = bsp_open(kRtcPath, O_RDWR | O_CLOEXEC);
    LOG_D("RtcSetTime(%lu)\n", (unsigned long)t);
    if (fd < 0) {
        LOG_D("failed to RtcGetTime()\n");
        return -1;
    }
    struct tm tm;
    gmtime_r(&t, &tm);
    LOG_D("RTC Write : %04d/%02d/%02d %02d:%02d:%02d....\n", tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour,
          tm.tm_min, tm.tm_sec);
    // struct rtc_time uses the same units as struct tm (years since 1900, months from 0), so the
    // fields are copied without conversion.
    struct rtc_time r;
    memset(&r, 0, sizeof r);
    r.tm_sec = tm.tm_sec;
    r.tm_min = tm.tm_min;
    r.tm_hour = tm.tm_hour;
    r.tm_mday = tm.tm_mday;
    r.tm_mon = tm.tm_mon;
    r.tm_year = tm.tm_year;
    r.tm_wday = tm.tm_wday;
    r.tm_yday = tm.tm_yday;
    int rc = bsp_ioctl(fd, RTC_SET_TIME, &r);
    bsp_close(fd);
    if (rc < 0) {
        LOG_D("failed to set rtc\n");
        return -3;
    }
    LOG_D("Ok");
    return 0;
}

int rtc_read_valid(time_t* t) {
    int fd = bsp_open(kRtcPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_D("RTC(%s): ERROR_RTC_OPEN_FAIL\n", kRtcPath);
        return -1;
    }
    struct rtc_time r;
    memset(&r, 0, sizeof r);
    int rc = -1;
    for (int attempt = 0; attempt < 3; attempt++) {
        rc = bsp_ioctl(fd, RTC_RD_TIME, &r);
        if (rc >= 0) break;
        int err = errno;
        LOG_D("RTC: failed to ioctl(RTC_RD_TIME)...%d, %s\n", err, strerror(err));
        // No pause follows the last attempt. With the default of 200 ms a dead clock costs 400 ms
        // of pauses, during which kelmar_gettime keeps the I2C semaphore.
        if (attempt < 2) usleep((useconds_t)g_retry_pause_ms.load() * 1000);
    }
    // Closed before the reading is checked: the Linux RTC device admits one opener at a time, and
    // RtcSetTime may have to open it again below.
    bsp_close(fd);
    if (rc < 0) return -2;
    LOG_D("RTC read time : %04d/%02d/%02d[%d] %02d:%02d:%02d\n", r.tm_year + 1900, r.tm_mon + 1, r.tm_mday,
          r.tm_wday, r.tm_hour, r.tm_min, r.tm_sec);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (rtc_time_is_valid(r.tm_year, r.tm_mon, r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec)) {
        tm.tm_year = r.tm_year;
        tm.tm_mon = r.tm_mon;
        tm.tm_mday = r.tm_mday;
        tm.tm_hour = r.tm_hour;
        tm.tm_min = r.tm_min;
        tm.tm_sec = r.tm_sec;
        tm.tm_wday = r.tm_wday;
    } else {
        LOG_D("RTC is not correct!. now set default rtc time. UTC 2013.1.2.12:00:00\n");
        tm.tm_year = 113;
        tm.tm_mon = 0;
        tm.tm_mday = 2;
        tm.tm_hour = 12;
        time_t def = timegm(&tm);
        // The result is not looked at: the caller gets the default time and 0 even when the clock
        // could not be set.
        RtcSetTime(def);
    }
    LOG_D("rtc_tm : %04d/%02d/%02d[%d] %02d:%02d:%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday,
          tm.tm_hour, tm.tm_min, tm.tm_sec);
    time_t v = timegm(&tm);
    LOG_D("timegm(&rtc_tm) = %lu\n", (unsigned long)v);
    *t = v;
    return 0;
}

time_t kelmar_gettime() {
    time_t t = 0;
    lock_i2c();
    int rc = rtc_read_valid(&t);
    unlock_i2c();
    LOG_D("ret_val(%d)\n", rc);
    // 0 cannot be mistaken for a reading, since an accepted time and the default both lie after
    // 2012.
    return rc == 0 ? t : 0;
}

int kelmar_settime(time_t t) {
    lock_i2c();
    int rc = RtcSetTime(t);
    unlock_i2c();
    return rc;
}

// The return follows snprintf: it is the length the text needs, so a value of size or more means
// that out was cut.
int timezone_text(int offset, int on, const int start[4], const int end[4], char* out, int size) {
    // POSIX TZ counts hours west of UTC. The sign goes on its own, so offsets that are not whole
    // hours keep positive minutes (-570 is "LTC9:30", 30 is "LTC-0:30").
    int a = offset < 0 ? -offset : offset;
    int n = snprintf(out, (size_t)size, "LTC%s%d:%02d", offset > 0 ? "-" : "", a / 60, a % 60);
    // The rules are added only when the first part fitted. An offset of -300 with rules 3,2,0,2
    // and 11,1,0,2 gives "LTC5:00DST,M3.2.0/2,M11.1.0/2"; as no summer offset is written, POSIX
    // takes one hour ahead.
    if (on && n >= 0 && n < size)
        n += snprintf(out + n, (size_t)(size - n), "DST,M%d.%d.%d/%d,M%d.%d.%d/%d", start[0], start[1], start[2],
                      start[3], end[0], end[1], end[2], end[3]);
    return n;
}

int SetupTimezone(int offset, int on, const int start[4], const int end[4]) {
    LOG_D("%s(%d, %d, M%d.%d.%d/%d,M%d.%d.%d/%d)\n", __func__, offset, on, start[0], start[1], start[2], start[3],
          end[0], end[1], end[2], end[3]);
    char zone[96];
    timezone_text(offset, on, start, end, zone, sizeof zone);
    // A later call rewrites the very text the environment already points at. zone holds at most 95
    // characters, so with "TZ=" it fits.
    snprintf(g_tz, sizeof g_tz, "TZ=%s", zone);
    if (putenv(g_tz) != 0) {
        int err = errno;
        LOG_D("failed to putenv()...%d(%s)\n", err, strerror(err));
        return -1;
    }
    LOG_D("getenv(TZ=%s)\n", getenv("TZ"));
    // localtime_r need not look at TZ again by itself, so the new zone is applied here.
    tzset();
    return 0;
}

int kv_setup_timezone(int offset, const DST_Data* dst) {
    // Without a record the rules stay zero and switched off, so the zone is the bare offset. The
    // order month, week, weekday, hour is the one timezone_text prints.
    int start[4] = {0, 0, 0, 0}, end[4] = {0, 0, 0, 0};
    int on = 0;
    if (dst) {
        on = dst->enable != 0;
        start[0] = dst->start.month;
        start[1] = dst->start.week;
        start[2] = dst->start.weekday;
        start[3] = dst->start.hour;
        end[0] = dst->end.month;
        end[1] = dst->end.week;
        end[2] = dst->end.weekday;
        end[3] = dst->end.hour;
    }
    return SetupTimezone(offset, on, start, end);
}
