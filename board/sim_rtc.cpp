/*
 * Simulates a clock chip as an offset from the host's time: a set stores the difference in
 * seconds, and a read adds it to the present host time. The offset is also kept in a file that is
 * loaded again before each running read, so a change made there by another process is seen. A test
 * can switch to raw fields instead, which are returned as they are until the next accepted set or
 * a reset.
 */
#include "sim_rtc.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "board.h"

namespace {
std::mutex g_mutex;
bool g_running = true;  // running: host time + offset; otherwise the raw fields
time_t g_offset = 0;
struct rtc_time g_raw = {};
int g_writes = 0;
int g_fail_reads = 0;

// The chip runs on its battery across boots: its offset from the host's clock lives in the board
// root, where the next boot (and board-sim's "rtc set") finds it.
const char kRtcFile[] = "/sim/rtc_offset";

// A missing, empty or non-numeric file leaves the offset in memory as it was. Called with g_mutex
// held.
void load_offset_locked() {
    const std::string path = board_path(kRtcFile);
    if (board_root().empty() || path.empty()) return;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[32] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return;
    char* end = nullptr;
    long long v = strtoll(buf, &end, 10);
    if (end != buf) g_offset = (time_t)v;
}

void save_offset_locked() {
    const std::string path = board_path(kRtcFile);
    if (board_root().empty() || path.empty()) return;
    mkdir(board_path("/sim").c_str(), 0755);
    const std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char buf[32];
    int len = snprintf(buf, sizeof buf, "%lld\n", (long long)g_offset);
    // The rename follows only a full write, so a reader finds the old offset or the new one, not a
    // cut-off number.
    bool ok = write(fd, buf, (size_t)len) == len;
    close(fd);
    if (ok)
        rename(tmp.c_str(), path.c_str());
    else
        unlink(tmp.c_str());
}

struct rtc_time read_locked() {
    if (!g_running) return g_raw;
    load_offset_locked();
    time_t t = time(nullptr) + g_offset;
    struct tm tm;
    // UTC here matches timegm in the set path; local time would shift what is read back.
    gmtime_r(&t, &tm);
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
    return r;
}

class CSimRtc : public CBspDevice {
public:
    explicit CSimRtc(int fd) { m_fd = fd; }
    int Ioctl(unsigned long request, void* arg) override {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        if (request == RTC_RD_TIME) {
            // Affects only this request; sim_rtc_read still works.
            if (g_fail_reads) {
                errno = EIO;
                return -1;
            }
            struct rtc_time r = read_locked();
            memcpy(arg, &r, sizeof r);
            return 0;
        }
        if (request == RTC_SET_TIME) {
            struct rtc_time r;
            memcpy(&r, arg, sizeof r);
            // The chip refuses fields it cannot hold, as a real RTC driver does.
            if (r.tm_mon < 0 || r.tm_mon > 11 || r.tm_mday < 1 || r.tm_mday > 31 || r.tm_hour < 0 ||
                r.tm_hour > 23 || r.tm_min < 0 || r.tm_min > 59 || r.tm_sec < 0 || r.tm_sec > 59 ||
                r.tm_year < 70) {
                errno = EINVAL;
                return -1;
            }
            // The weekday and day of the year given by the caller are dropped; a running read
            // works them out from the date.
            struct tm tm;
            memset(&tm, 0, sizeof tm);
            tm.tm_sec = r.tm_sec;
            tm.tm_min = r.tm_min;
            tm.tm_hour = r.tm_hour;
            tm.tm_mday = r.tm_mday;
            tm.tm_mon = r.tm_mon;
            tm.tm_year = r.tm_year;
            // If the fields mean 1000600 seconds since 1970 and the host is at 1000000, the offset
            // is 600.
            g_offset = timegm(&tm) - time(nullptr);
            save_offset_locked();
            g_running = true;
            g_writes++;
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }
};
}  // namespace

void sim_rtc_register() {
    bsp_register_device("/dev/rtc0", [](const char*, int) -> std::unique_ptr<CBspDevice> {
        int fd = eventfd(0, EFD_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::unique_ptr<CBspDevice>(new CSimRtc(fd));
    });
}

// Takes the fields unchecked, so tests can present values that RTC_SET_TIME would refuse.
void sim_rtc_set_raw(const struct rtc_time& tm) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_raw = tm;
    g_running = false;
}

struct rtc_time sim_rtc_read() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return read_locked();
}

int sim_rtc_writes() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_writes;
}

void sim_rtc_fail_reads(int on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fail_reads = on;
}

void sim_rtc_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_running = true;
    g_offset = 0;
    g_writes = 0;
    g_fail_reads = 0;
    // The file must go too, or the next read would load the old offset over the zero.
    const std::string path = board_path(kRtcFile);
    if (!board_root().empty() && !path.empty()) unlink(path.c_str());
}
