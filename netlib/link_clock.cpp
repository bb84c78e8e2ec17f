/*
 * Gives the link layer one replaceable clock and one stop flag. The real clock's sleep checks the
 * flag between pieces, and a per-thread counter hides the flag from code that must still run
 * during a stop.
 */
#include "link_clock.h"

#include <errno.h>

#include "thread.h"

namespace {
class CRealClock : public ILinkClock {
public:
    time_t Now() override { return time(nullptr); }
    time_t Monotonic() override { return (time_t)(thread_monotonic_ms() / 1000); }
    void SleepMs(int ms) override {
        // In pieces, so that a stop ends a long wait early.
        while (ms > 0 && !link_aborted()) {
            const int part = ms < 100 ? ms : 100;
            struct timespec ts = {0, (long)part * 1000000L};
            // nanosleep writes the unslept rest back into ts, so a signal resumes the piece
            // instead of restarting it.
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
            ms -= part;
        }
    }
};
CRealClock g_real;
ILinkClock* g_clock = &g_real;
std::atomic<std::atomic<int>*> g_abort{nullptr};
}  // namespace

void link_set_abort(std::atomic<int>* flag) {
    g_abort.store(flag);
}

namespace {
// A counter, not a bool, so that nested CLinkStopExchanges objects work.
thread_local int t_stop_exchanges = 0;
}

CLinkStopExchanges::CLinkStopExchanges() { t_stop_exchanges++; }
CLinkStopExchanges::~CLinkStopExchanges() { t_stop_exchanges--; }

bool link_aborted() {
    if (t_stop_exchanges > 0) return false;
    std::atomic<int>* flag = g_abort.load();
    return flag && flag->load() != 0;
}

ILinkClock* link_clock() { return g_clock; }

void link_set_clock(ILinkClock* clock) { g_clock = clock ? clock : &g_real; }
