/*
 * Formats log lines, masks them through dr_redact and sends them to stderr, syslog or both, with a
 * copy to an in-memory capture while one is open. Each printing function ends in emit, which also
 * consumes a one-shot suffix that the same thread may have left with dr_log_next_suffix.
 * CLogRepeat writes nothing itself: it tells its caller whether a recurring line is due and fills
 * in a suffix with the count, which can then be handed to dr_log_next_suffix before the line is
 * printed.
 */
#include "dr_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "board.h"
#include "redact.h"

namespace {
bool g_syslog = false;
std::mutex g_capture_mutex;
std::string* g_capture = nullptr;
// Number of live CLogCapture objects; guarded, like g_capture, by g_capture_mutex.
int g_capture_users = 0;

// Where a line goes.
enum { kStderr = 1, kSyslog = 2 };
// Ordinary log lines also go to syslog in the network programs.
int ordinary_targets() {
    return g_syslog ? kStderr | kSyslog : kStderr;
}

thread_local char t_suffix[96];

// Puts this thread's pending suffix before the line's last newline (a coloured line ends with
// its colour reset after the newline).
std::string with_suffix(const char* line, size_t len) {
    std::string text(line, len);
    if (t_suffix[0] == 0) return text;
    size_t at = text.rfind('\n');
    if (at == std::string::npos) at = text.size();
    text.insert(at, t_suffix);
    // One use only: the thread's next line goes out plain unless a new suffix is set.
    t_suffix[0] = 0;
    return text;
}

void emit(const char* line, size_t len, int where) {
    // One write per line: concurrent threads never interleave inside a line.
    std::string masked = dr_redact(with_suffix(line, len));
    if (where & kStderr) {
        ssize_t r = write(STDERR_FILENO, masked.data(), masked.size());
        (void)r;
    }
    if (where & kSyslog) bsp_syslog(masked.c_str(), !(where & kStderr));
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    if (g_capture) g_capture->append(masked);
}

size_t format(char* buf, size_t cap, const char* fmt, va_list ap) {
    int n = vsnprintf(buf, cap, fmt, ap);
    if (n < 0) return 0;
    // vsnprintf returns the length it wanted, not what it stored: 3000 characters into 2048 bytes
    // gives 2047 here, so callers never read past the buffer.
    return (size_t)n < cap ? (size_t)n : cap - 1;
}

void emit_v(int where, const char* fmt, va_list ap) {
    char buf[2048];
    emit(buf, format(buf, sizeof buf, fmt, ap), where);
}
}  // namespace

void dr_log_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit_v(ordinary_targets(), fmt, ap);
    va_end(ap);
}

void dr_log_red(const char* fmt, ...) {
    char buf[2048];
    memcpy(buf, "\33[41m", 5);
    va_list ap;
    va_start(ap, fmt);
    // The 16 spare bytes cover the 5-byte colour start and the 5-byte ending: n is at most 5 +
    // 2031 = 2036, so the line ends by 2041 of 2048.
    size_t n = 5 + format(buf + 5, sizeof buf - 16, fmt, ap);
    va_end(ap);
    while (n > 5 && buf[n - 1] == '\n') n--;
    memcpy(buf + n, "\33[0m\n", 5);
    emit(buf, n + 5, ordinary_targets());
}

void dr_syslog_info(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit_v(kSyslog, fmt, ap);
    va_end(ap);
}

void dr_log_use_syslog(const char* ident) {
    bsp_openlog(ident);
    g_syslog = true;
}

void dr_log_next_suffix(const char* suffix) {
    snprintf(t_suffix, sizeof t_suffix, "%s", suffix ? suffix : "");
}

namespace {
std::atomic<long long (*)()> g_repeat_clock{nullptr};

long long repeat_now_ms() {
    // A clock set through SetClockForTest replaces the monotonic one; storing nullptr restores it.
    if (auto fake = g_repeat_clock.load()) return fake();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// 1234567 -> "1,234,567"
void group_thousands(long n, char* out, size_t cap) {
    char digits[32];
    int len = snprintf(digits, sizeof digits, "%ld", n < 0 ? -n : n);
    char buf[48];
    size_t o = 0;
    if (n < 0) buf[o++] = '-';
    for (int i = 0; i < len; i++) {
        // A comma goes wherever a multiple of three digits remains: with 7 digits, before index 1
        // and index 4.
        if (i > 0 && (len - i) % 3 == 0) buf[o++] = ',';
        buf[o++] = digits[i];
    }
    buf[o] = 0;
    snprintf(out, cap, "%s", buf);
}

struct spin_guard {
    explicit spin_guard(int* flag) : m_flag(flag) {
        // Busy-waits without sleeping, so keep the guarded sections short. Acquire here pairs with
        // the release in the destructor, making the previous holder's counter changes visible.
        while (__atomic_exchange_n(m_flag, 1, __ATOMIC_ACQUIRE)) {
        }
    }
    ~spin_guard() { __atomic_store_n(m_flag, 0, __ATOMIC_RELEASE); }
    int* m_flag;
};
}  // namespace

void CLogRepeat::SetClockForTest(long long (*now_ms)()) {
    g_repeat_clock.store(now_ms);
}

bool CLogRepeat::Hit(char* suffix, size_t cap) {
    long long now = repeat_now_ms();
    spin_guard guard(&m_lock);
    suffix[0] = 0;
    m_total++;
    // The first hit of a run is reported at once with an empty suffix and starts the interval.
    if (!m_active) {
        m_active = true;
        m_last_line_ms = now;
        m_unreported = 0;
        return true;
    }
    m_unreported++;
    // With an interval of 10000 ms and a first hit at 0, hits at 4000 and 8000 stay silent; one at
    // 12000 returns true with "repeated 3 times in 12 s", itself included. The added 500 rounds to
    // the nearest second.
    if (now - m_last_line_ms < m_interval_ms) return false;
    char count[48];
    group_thousands(m_unreported, count, sizeof count);
    snprintf(suffix, cap, " (repeated %s times in %lld s)", count, (now - m_last_line_ms + 500) / 1000);
    m_last_line_ms = now;
    m_unreported = 0;
    return true;
}

bool CLogRepeat::End(char* suffix, size_t cap) {
    spin_guard guard(&m_lock);
    suffix[0] = 0;
    if (!m_active) return false;
    char count[48];
    // m_total covers the whole run, including the first hit and those already reported. Without an
    // active run End returns false, so a second call reports nothing.
    group_thousands(m_total, count, sizeof count);
    snprintf(suffix, cap, " (ended after %s times)", count);
    m_active = false;
    m_total = 0;
    m_unreported = 0;
    return true;
}

CLogCapture::CLogCapture() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    // Overlapping captures share one string: a later one also sees earlier text, Clear empties it
    // for all, and the last destructor frees it.
    if (g_capture_users++ == 0) g_capture = new std::string;
}
CLogCapture::~CLogCapture() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    if (--g_capture_users == 0) {
        delete g_capture;
        g_capture = nullptr;
    }
}
std::string CLogCapture::Text() const {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    return g_capture ? *g_capture : std::string();
}
void CLogCapture::Clear() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    if (g_capture) g_capture->clear();
}
