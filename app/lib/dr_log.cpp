#include "dr_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>

#include "redact.h"

namespace {
bool g_syslog = false;
std::mutex g_capture_mutex;
std::string* g_capture = nullptr;
int g_capture_users = 0;

// Where a line goes.
enum { kStderr = 1, kSyslog = 2 };
// Ordinary log lines also go to syslog in the network programs.
int ordinary_targets() {
    return g_syslog ? kStderr | kSyslog : kStderr;
}

void emit(const char* line, size_t len, int where) {
    // One write per line: concurrent threads never interleave inside a line.
    std::string masked = dr_redact(std::string(line, len));
    if (where & kStderr) {
        ssize_t r = write(STDERR_FILENO, masked.data(), masked.size());
        (void)r;
    }
    if (where & kSyslog) syslog(LOG_INFO, "%s", masked.c_str());
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    if (g_capture) g_capture->append(masked);
}

size_t format(char* buf, size_t cap, const char* fmt, va_list ap) {
    int n = vsnprintf(buf, cap, fmt, ap);
    if (n < 0) return 0;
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
    openlog(ident, LOG_PID, LOG_USER);
    g_syslog = true;
}

CLogCapture::CLogCapture() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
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
