/*
 * Measures elapsed time and logs it in milliseconds. CMeasureTime takes the start time when built;
 * Check and Print end one lap and begin the next, and the destructor logs the whole life of a
 * named object. The time_check functions keep start, end and difference in a plain record. Both
 * read the time through now(), where a clock set by stopwatch_set_clock replaces the system's.
 */
#include "stopwatch.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "dr_log.h"

namespace {

std::atomic<stopwatch_clock_t> g_clock{nullptr};

void now(struct timeval* tv) {
    stopwatch_clock_t clock = g_clock.load();
    if (clock)
        clock(tv);
    else
        gettimeofday(tv, nullptr);
}

}  // namespace

void stopwatch_set_clock(stopwatch_clock_t clock) {
    g_clock.store(clock);
}

CMeasureTime::CMeasureTime(char const* name) {
    now(&m_start);
    m_lap = m_last_check = m_end = m_start;
    if (name) m_name = strdup(name);
}

CMeasureTime::~CMeasureTime() {
    // An object built without a name ends silently and has nothing to free.
    if (!m_name) return;
    now(&m_end);
    LOG_I("%s : %d ms\n", m_name, DiffMs(&m_start, &m_end));
    free(m_name);
}

void CMeasureTime::Check() {
    now(&m_last_check);
    m_lap = m_last_check;
}

void CMeasureTime::Check(char const* text, int limitMs) {
    now(&m_last_check);
    int lap = DiffMs(&m_lap, &m_last_check);
    if (text && lap > limitMs) LOG_I("%s %d ms\n", text, lap);
    m_lap = m_last_check;
}

void CMeasureTime::Print(char const* format, ...) {
    now(&m_last_check);
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    LOG_I("%s : %d ms\n", text, DiffMs(&m_lap, &m_last_check));
    m_lap = m_last_check;
}

int CMeasureTime::DiffMs(const struct timeval* from, const struct timeval* to) {
    long long d = (long long)to->tv_sec - (long long)from->tv_sec;
    // Beyond this many seconds the milliseconds would not fit in an int.
    if (d > 2147482) return 2147483000;
    if (d < -2147482) return -2147483000;
    // At the limit 2147482 * 1000 + 999 is 2147482999, still below the int maximum of 2147483647.
    return (int)(d * 1000 + ((long long)to->tv_usec - (long long)from->tv_usec) / 1000);
}

void time_check_init(time_check_t* check, char const* name) {
    memset(check, 0, sizeof *check);
    if (name) snprintf(check->name, sizeof check->name, "%s", name);
}

void time_check_start(time_check_t* check) {
    now(&check->start);
}

void time_check_end(time_check_t* check) {
    now(&check->end);
    int32_t sec = (int32_t)(check->end.tv_sec - check->start.tv_sec);
    int32_t ms = (int32_t)(check->end.tv_usec / 1000 - check->start.tv_usec / 1000);
    // From 10.900 s to 12.100 s the parts are 2 s and 100 - 900 = -800 ms; the borrow turns this
    // into 1 s and 200 ms.
    if (ms < 0) {
        ms += 1000;
        sec -= 1;
    }
    check->elapsed_sec = sec;
    check->elapsed_ms = ms;
}

void time_check_show(time_check_t* check) {
    (void)check;
}
