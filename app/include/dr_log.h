// The five log line shapes of the system, written to standard error with one write each.
#pragma once

#include <stddef.h>

#include <string>

#include "dbg.h"

constexpr const char* dr_basename(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

// Formats, masks credentials and writes one line to standard error (and syslog when enabled).
void dr_log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same line wrapped in the red alert colours: ESC[41m <line without newline> ESC[0m\n.
void dr_log_red(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Network programs also log through syslog.
void dr_log_use_syslog(const char* ident);
// A line for the system's syslog at the info level (status reports, memory warnings); it is
// masked like every log line and seen by CLogCapture, but not written to standard error.
void dr_syslog_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "D__func[line]: "
#define LOG_D(fmt, ...) dr_log_printf("D__%s[%04d]: " fmt, __func__, __LINE__, ##__VA_ARGS__)
// "D__func[line]: " in red
#define LOG_D_RED(fmt, ...) dr_log_red("D__%s[%04d]: " fmt, __func__, __LINE__, ##__VA_ARGS__)
// "Info(thread) "
#define LOG_I(fmt, ...) dr_log_printf("Info(%s) " fmt, GetThreadName2(), ##__VA_ARGS__)
// "Err (thread/file:line) " in green, as the system always had it
#define LOG_E(fmt, ...)                                                                                      \
    dr_log_printf("\33[32mErr (%s/%s:%d) " fmt "\33[39m", GetThreadName2(), dr_basename(__FILE__), __LINE__, \
                  ##__VA_ARGS__)
// "Trs (thread/file/func:line) " in cyan
#define LOG_T(fmt, ...)                                                                               \
    dr_log_printf("\33[36mTrs (%s/%s/%s:%d) " fmt "\33[39m", GetThreadName2(), dr_basename(__FILE__), \
                  __func__, __LINE__, ##__VA_ARGS__)
// "Dbg (func:line) " in cyan
#define LOG_DBG(fmt, ...) \
    dr_log_printf("\33[36mDbg (%s:%d) " fmt "\33[39m", __func__, __LINE__, ##__VA_ARGS__)

// A failure that repeats (a port that cannot be read, a peer that went away): the first
// occurrence is logged as it stands, then at most one line per interval carrying the count
// ("... (repeated 1,234 times in 60 s)"), and one line when it ends. One object per place,
// usually a function-local static; safe to share between threads.
class CLogRepeat {
public:
    explicit CLogRepeat(int interval_s = 60) : m_interval_ms((long long)interval_s * 1000) {}
    // Counts one occurrence; true when its line is to be written now. Then *suffix holds the
    // text to add to the line ("" for the first occurrence).
    bool Hit(char* suffix, size_t cap);
    // The failure stopped: true (with *suffix set) when occurrences were seen since the last
    // End, so one closing line is due.
    bool End(char* suffix, size_t cap);
    // Test side: the clock every CLogRepeat reads (milliseconds, monotonic); null restores it.
    static void SetClockForTest(long long (*now_ms)());

private:
    long long m_interval_ms;
    long long m_last_line_ms = 0;
    long m_total = 0;       // occurrences since the failure began
    long m_unreported = 0;  // occurrences since the last line written
    bool m_active = false;
    int m_lock = 0;  // a spin flag: no allocation, usable from any thread
};

// The next line this thread writes gets `suffix` before its line end.
void dr_log_next_suffix(const char* suffix);

// LOG_REPEAT(rep, LOG_E, "fmt", ...): LOG_E's line at the first occurrence, then one line per
// interval with the count.
#define LOG_REPEAT(rep, LOGMACRO, fmt, ...)                     \
    do {                                                        \
        char dr_rep_suffix_[96];                                \
        if ((rep).Hit(dr_rep_suffix_, sizeof dr_rep_suffix_)) { \
            dr_log_next_suffix(dr_rep_suffix_);                 \
            LOGMACRO(fmt, ##__VA_ARGS__);                       \
        }                                                       \
    } while (0)
// LOG_REPEAT_END(rep, LOG_I, "fmt", ...): after a repeating failure stopped, one line with
// its total ("(ended after N times)"); nothing when it never happened.
#define LOG_REPEAT_END(rep, LOGMACRO, fmt, ...)                 \
    do {                                                        \
        char dr_rep_suffix_[96];                                \
        if ((rep).End(dr_rep_suffix_, sizeof dr_rep_suffix_)) { \
            dr_log_next_suffix(dr_rep_suffix_);                 \
            LOGMACRO(fmt, ##__VA_ARGS__);                       \
        }                                                       \
    } while (0)

// Test side: collects every line written while it lives (lines still go to standard error).
class CLogCapture {
public:
    CLogCapture();
    ~CLogCapture();
    std::string Text() const;
    bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
    void Clear();
};
