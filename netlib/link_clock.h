// Time of the link layer: the link manager counts its waits in one-second steps and the
// controllers sleep between retries. One clock for the whole link, so a test can run the state
// machine on a clock of its own (each sleep only moves that clock) without waiting.
#pragma once

#include <time.h>

#include <atomic>

class ILinkClock {
public:
    virtual ~ILinkClock() = default;
    // Current time, seconds since 1970-01-01 UTC: for stamps only.
    virtual time_t Now() = 0;
    // Seconds of the monotonic clock: every length of time and every interval, so that a clock
    // set back or forward (a time fix, a setting) neither stretches nor cuts one.
    virtual time_t Monotonic() = 0;
    virtual void SleepMs(int ms) = 0;
};

// The clock in use (the real one unless a test set another).
ILinkClock* link_clock();
// Installs a clock; nullptr restores the real one. Not owned.
void link_set_clock(ILinkClock* clock);

// The program's stop flag, watched by the link's long waits (sleeps between retries, module
// restarts, AT exchanges): once it is set they end early, so a stop is not held for seconds.
// nullptr: none. Not owned; the flag must outlive its use.
void link_set_abort(std::atomic<int>* flag);
// True once the flag in use is set.
bool link_aborted();
// While one lives, link_aborted() is false on this thread: the orderly stop's own exchanges
// (data disconnect, unregister, module shutdown) still run when the stop was asked for.
class CLinkStopExchanges {
public:
    CLinkStopExchanges();
    ~CLinkStopExchanges();
};
