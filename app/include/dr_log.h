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
#define LOG_E(fmt, ...)                                                                           \
    dr_log_printf("\33[32mErr (%s/%s:%d) " fmt "\33[39m", GetThreadName2(), dr_basename(__FILE__), \
                  __LINE__, ##__VA_ARGS__)
// "Trs (thread/file/func:line) " in cyan
#define LOG_T(fmt, ...)                                                                     \
    dr_log_printf("\33[36mTrs (%s/%s/%s:%d) " fmt "\33[39m", GetThreadName2(),              \
                  dr_basename(__FILE__), __func__, __LINE__, ##__VA_ARGS__)
// "Dbg (func:line) " in cyan
#define LOG_DBG(fmt, ...) dr_log_printf("\33[36mDbg (%s:%d) " fmt "\33[39m", __func__, __LINE__, ##__VA_ARGS__)

// Test side: collects every line written while it lives (lines still go to standard error).
class CLogCapture {
public:
    CLogCapture();
    ~CLogCapture();
    std::string Text() const;
    bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
    void Clear();
};
