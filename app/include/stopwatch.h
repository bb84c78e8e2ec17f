// Millisecond stopwatches for finding slow steps: a scoped one with laps, and a plain named
// timing record.
#pragma once

#include <stdint.h>
#include <sys/time.h>

class CMeasureTime {
public:
    // All marks start now; the name (may be null) is copied.
    explicit CMeasureTime(char const* name = nullptr);
    // A named stopwatch logs its whole time; an unnamed one logs nothing.
    ~CMeasureTime();
    CMeasureTime(const CMeasureTime&) = delete;
    CMeasureTime& operator=(const CMeasureTime&) = delete;

    // Starts a new lap.
    void Check();
    // Logs `text` with the lap when the lap took longer than `limitMs`; starts a new lap.
    void Check(char const* text, int limitMs);
    // Logs the formatted text (at most 1023 characters) with the lap; starts a new lap.
    void Print(char const* format, ...) __attribute__((format(printf, 2, 3)));

    // Milliseconds from `from` to `to`, clamped to about +-2^31 ms.
    static int DiffMs(const struct timeval* from, const struct timeval* to);
    static int abs(int value) { return value < 0 ? -value : value; }

private:
    char* m_name = nullptr;
    struct timeval m_lap;
    struct timeval m_last_check;
    struct timeval m_start;
    struct timeval m_end;
};

struct time_check_t {
    struct timeval start;
    struct timeval end;
    int32_t elapsed_sec;
    int32_t elapsed_ms;  // 0-999
    char name[64];
};

void time_check_init(time_check_t* check, char const* name);
void time_check_start(time_check_t* check);
// Takes the end time and the elapsed seconds and milliseconds.
void time_check_end(time_check_t* check);
// Shows nothing; kept for its callers.
void time_check_show(time_check_t* check);

// Test side: the clock both stopwatches read (nullptr: the system's time of day).
typedef void (*stopwatch_clock_t)(struct timeval* now);
void stopwatch_set_clock(stopwatch_clock_t clock);
